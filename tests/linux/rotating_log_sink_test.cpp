// The log file's sink: spdlog's rotating behaviour (numbered older files, the
// oldest dropped, no rotation at open, appending), a rotation that cannot
// reopen the file, which leaves the sink without a file until it can, a
// rotation that cannot rename, which keeps the file, a file removed under the
// sink, and a path the system cannot take, which leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
    sink_ = sink.get();
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    logger->set_error_handler([this](const std::string&) { ++errors; });
    logger->flush_on(spdlog::level::info);
    return logger;
  }
  static std::string Record(char c) { return std::string(39, c); }  // 40 bytes with the line end
  static std::string Records(const std::string& letters) {
    std::string text;
    for (char c : letters) text += Record(c) + "\n";
    return text;
  }
  // The notes the sink has for the debug-output log that contain `text`.
  std::size_t NotesWith(const std::string& text) {
    std::vector<std::string> taken;
    sink_->TakeNotes(taken);
    notes.insert(notes.end(), taken.begin(), taken.end());
    std::size_t n = 0;
    for (const std::string& note : notes) n += note.find(text) != std::string::npos;
    return n;
  }

  RotatingLogSink* sink_ = nullptr;
  std::vector<std::string> notes;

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

// A rename that fails (a directory at the oldest name) keeps the file and its
// records: it grows on, said once, and rotates at the first record that finds
// it full once the rename can be done.
TEST_F(RotatingLogSinkTest, ARenameThatFailsKeepsTheFileAndRotatesLater) {
  auto logger = Open();
  for (char c : std::string("abc")) logger->info(Record(c));  // c rotated a and b away
  const fs::path blocker = dir.path() / "logs" / "run.2.log";
  fs::create_directories(blocker / "inside");
  for (char c : std::string("defg")) logger->info(Record(c));
  EXPECT_EQ(ReadAll(base), Records("cdefg"));
  EXPECT_EQ(ReadAll(dir.path() / "logs" / "run.1.log"), Records("ab"));
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(NotesWith("rotation failed"), 1u);
  fs::remove_all(blocker);
  logger->info(Record('h'));
  EXPECT_EQ(ReadAll(base), Records("h"));
  EXPECT_EQ(ReadAll(dir.path() / "logs" / "run.1.log"), Records("cdefg"));
  EXPECT_EQ(ReadAll(blocker), Records("ab"));
  EXPECT_EQ(NotesWith("rotation failed"), 1u);
}

// A file whose name was removed takes no more records: the log is opened
// again by its path, said once, and its directory is not made again.
TEST_F(RotatingLogSinkTest, ARemovedFileIsOpenedAgainByItsPath) {
  const struct {
    const char* name;
    bool whole_directory;
  } cases[] = {{"the file", false}, {"its directory", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notes.clear();
    errors = 0;
    auto logger = Open();
    logger->info(Record('a'));
    const fs::path logs = dir.path() / "logs";
    if (c.whole_directory) {
      fs::remove_all(logs);
      logger->info(Record('b'));  // lost: the directory is not made again
      logger->info(Record('c'));
      EXPECT_FALSE(fs::exists(logs));
      EXPECT_EQ(errors, 2);
      EXPECT_EQ(NotesWith("records are being lost"), 1u);  // taken as the collector takes them
      fs::create_directories(logs);
    } else {
      fs::remove(base);
    }
    logger->info(Record('d'));
    EXPECT_EQ(ReadAll(base), Records("d"));
    EXPECT_EQ(NotesWith("its file was removed; the log is opened again by its path"), 1u);
    EXPECT_EQ(NotesWith("records are being lost"), c.whole_directory ? 1u : 0u);
    EXPECT_EQ(NotesWith("records are written again (2 lost)"), c.whole_directory ? 1u : 0u);
    logger.reset();
    fs::remove_all(logs);
  }
}

// A path the system cannot take (too long as a whole, or a name in it too
// long) fails without making any of its directories.
TEST_F(RotatingLogSinkTest, APathTheSystemCannotTakeLeavesNoDirectory) {
  std::string deep = (dir.path() / "deep").string();
  while (deep.size() < 4200) deep += "/" + std::string(50, 'd');
  const std::string paths[] = {
      deep + "/run.log",
      (dir.path() / "made" / "b" / std::string(300, 'n') / "run.log").string(),
      (dir.path() / "made" / "b" / "c" / std::string(300, 'n')).string(),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path.substr(0, 120));
    EXPECT_THROW(RotatingLogSink(AnsiToWide(path), 100, 2), spdlog::spdlog_ex);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace zelkperf
