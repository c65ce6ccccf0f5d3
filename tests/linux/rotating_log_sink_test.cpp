// The log file's sink: spdlog's rotating behaviour (numbered older files, the
// oldest dropped, no rotation at open, appending), and a rotation that cannot
// reopen the file, which leaves the sink without a file until it can.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "base/text.h"
#include "zelkperf_collect/log/rotating_log_sink.h"
#include "temp_dir.h"

namespace zelkperf {
namespace {

namespace fs = std::filesystem;
using zelkbase::utils::AnsiToWide;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RotatingLogSinkTest : public ::testing::Test {
 protected:
  // 100 bytes per file, 2 older files; records are the message and "\n".
  std::shared_ptr<spdlog::logger> Open() {
    auto sink = std::make_shared<RotatingLogSink>(AnsiToWide(base.string()), 100, 2);
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    logger->set_error_handler([this](const std::string&) { ++errors; });
    logger->flush_on(spdlog::level::info);
    return logger;
  }
  static std::string Record(char c) { return std::string(39, c); }  // 40 bytes with the line end

  zelktest::TempDir dir;
  fs::path base = dir.path() / "logs" / "run.log";
  int errors = 0;
};

TEST_F(RotatingLogSinkTest, RotatesAsSpdlogDoes) {
  const struct {
    const char* base;
    std::size_t index;
    const char* name;
  } names[] = {
      {"a/run.log", 0, "a/run.log"}, {"a/run.log", 2, "a/run.2.log"}, {"a/run", 1, "a/run.1"},
      {"a.d/run", 1, "a.d/run.1"},   {"a/.hidden", 1, "a/.hidden.1"}, {"a/run.", 1, "a/run..1"},
  };
  for (const auto& n : names) {
    EXPECT_EQ(RotatingLogSink::FileName(AnsiToWide(n.base), n.index), AnsiToWide(n.name)) << n.base;
  }
  {
    auto logger = Open();  // creates the missing directory
    for (char c : std::string("abcdefgh")) logger->info(Record(c));
  }
  // Two records per file; the oldest pair was dropped.
  EXPECT_EQ(ReadAll(base), Record('g') + "\n" + Record('h') + "\n");
  EXPECT_EQ(ReadAll(dir.path() / "logs" / "run.1.log"), Record('e') + "\n" + Record('f') + "\n");
  EXPECT_EQ(ReadAll(dir.path() / "logs" / "run.2.log"), Record('c') + "\n" + Record('d') + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "logs" / "run.3.log"));
  {
    // No rotation at open: an existing file is appended to.
    auto logger = Open();
    EXPECT_EQ(ReadAll(base).size(), 80u);
    logger->info(Record('i'));
  }
  EXPECT_EQ(ReadAll(base), Record('i') + "\n");
  EXPECT_EQ(ReadAll(dir.path() / "logs" / "run.1.log"), Record('g') + "\n" + Record('h') + "\n");
  EXPECT_EQ(errors, 0);
}

TEST_F(RotatingLogSinkTest, AFileThatCannotBeOpenedThrowsFromTheConstructor) {
  std::ofstream((dir.path() / "plain").string()) << "x";
  EXPECT_THROW(RotatingLogSink(AnsiToWide((dir.path() / "plain" / "run.log").string()), 100, 2), spdlog::spdlog_ex);
}

TEST_F(RotatingLogSinkTest, ARotationThatCannotReopenWaitsForTheDirectory) {
  auto logger = Open();
  logger->info(Record('a'));
  logger->info(Record('b'));
  const fs::path logs = dir.path() / "logs";
  const fs::path moved = dir.path() / "moved";
  fs::rename(logs, moved);
  std::ofstream(logs.string()) << "not a directory";
  for (int i = 0; i < 3; ++i) logger->info(Record('x'));  // due for rotation: no file to write to
  EXPECT_EQ(errors, 3);
  fs::remove(logs);
  fs::rename(moved, logs);
  logger->info(Record('c'));
  EXPECT_EQ(ReadAll(base), Record('c') + "\n");
  EXPECT_EQ(ReadAll(logs / "run.1.log"), Record('a') + "\n" + Record('b') + "\n");
  EXPECT_EQ(errors, 3);
}

}  // namespace
}  // namespace zelkperf
