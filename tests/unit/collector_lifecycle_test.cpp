// The collector's lifecycle as the host sees it: every operation in every
// state, the settings, the log file and the worker's prompt stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "message_capture.h"
#include "temp_dir.h"

namespace zelkperf {
namespace {

using zelktest::Bodies;
using zelktest::MessageCapture;

// Drives a PerfCollector through its five operations and judges it by the messages it passes to
// its callback and by its state accessors. The messages collect in the process-wide
// MessageCapture; TakeBodies reads and empties it, so that a check sees what came since the last
// one. Most tests share the fixture's collector and begin with ToIdle or an Init of their own,
// while the table test makes a new collector for each row. The file test compares the log file
// with the captured messages, record by record.
zelkbase::utils::WString Wide(const std::string& s) { return zelkbase::utils::AnsiToWide(s); }

bool Contains(const std::vector<std::string>& bodies, const std::string& text) {
  for (const auto& b : bodies) {
    // Whole bodies are compared; a longer line that merely includes the text does not count.
    if (b == text) return true;
  }
  return false;
}

class LifecycleMachine : public ::testing::Test {
 protected:
  void SetUp() override { MessageCapture::Get().Clear(); }
  void TearDown() override {
    // Uninit comes before the clearing because ending a running collection logs a last message,
    // which must not be left for the next test.
    collector.Uninit();
    MessageCapture::Get().Clear();
  }
  // Short intervals and no report during the test.
  void Quick() {
    const CollectConfig config{1000, 100};
    collector.Configure(&config);
  }
  void ToIdle() { ASSERT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, false)); }
  void ToCollecting() {
    ToIdle();
    const std::uint32_t pid = GetCurrentProcessId();
    const char* name = "self";
    collector.Start(&pid, &name, 1);
    ASSERT_TRUE(collector.collecting_for_test());
  }
  std::vector<std::string> TakeBodies() {
    auto bodies = Bodies(MessageCapture::Get().Messages());
    MessageCapture::Get().Clear();
    return bodies;
  }

  PerfCollector collector;
};

enum class State { kUninitialised, kIdle, kCollecting };
enum class Op { kInit, kConfigure, kStart, kStop, kUninit };

TEST_F(LifecycleMachine, EveryOperationInEveryState) {
  struct Case {
    State from;
    Op op;
    State to;
    std::vector<std::string> messages;  // bodies, in order
  } cases[] = {
      {State::kUninitialised,
       Op::kInit,
       State::kIdle,
       {"GPU monitoring disabled", "Disks: ", "perfCollect init with kPrintPerTimes=1000, kPerCollectorMs=100"}},
      {State::kIdle, Op::kInit, State::kIdle, {}},
      {State::kCollecting, Op::kInit, State::kCollecting, {}},
      {State::kUninitialised, Op::kConfigure, State::kUninitialised, {}},
      {State::kIdle,
       Op::kConfigure,
       State::kIdle,
       {"PerfCollector configured: print_interval_times=1000, collection_interval_ms=100"}},
      {State::kCollecting,
       Op::kConfigure,
       State::kCollecting,
       {"PerfCollector configured: print_interval_times=1000, collection_interval_ms=100"}},
      {State::kUninitialised, Op::kStart, State::kUninitialised, {}},
      {State::kIdle, Op::kStart, State::kCollecting, {"PerfCollector Start"}},
      {State::kCollecting, Op::kStart, State::kCollecting, {}},
      {State::kUninitialised, Op::kStop, State::kUninitialised, {}},
      {State::kIdle, Op::kStop, State::kIdle, {}},
      {State::kCollecting, Op::kStop, State::kIdle, {"PerfCollector Stop"}},
      {State::kUninitialised, Op::kUninit, State::kUninitialised, {}},
      {State::kIdle, Op::kUninit, State::kUninitialised, {}},
      {State::kCollecting, Op::kUninit, State::kUninitialised, {"PerfCollector Stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from) * 10 + static_cast<int>(c.op));
    PerfCollector local;
    const CollectConfig quick{1000, 100};
    local.Configure(&quick);
    const std::uint32_t pid = GetCurrentProcessId();
    const char* name = "self";
    if (c.from != State::kUninitialised) {
      ASSERT_TRUE(local.Init(nullptr, &MessageCapture::Callback, false));
    }
    if (c.from == State::kCollecting) local.Start(&pid, &name, 1);
    MessageCapture::Get().Clear();

    switch (c.op) {
      case Op::kInit: EXPECT_TRUE(local.Init(nullptr, &MessageCapture::Callback, false)); break;
      case Op::kConfigure: local.Configure(&quick); break;
      case Op::kStart: local.Start(&pid, &name, 1); break;
      case Op::kStop: local.Stop(); break;
      case Op::kUninit: local.Uninit(); break;
    }
    std::vector<std::string> bodies = Bodies(MessageCapture::Get().Messages());
    // A worker that has completed a tick ends with a report of it; reports
    // are covered by the worker tests.
    bodies.erase(
        std::remove_if(bodies.begin(), bodies.end(), [](const std::string& b) { return b.rfind("\n", 0) == 0; }),
        bodies.end());
    // The drive list is this machine's; its text is covered by the drive tests.
    for (std::string& b : bodies) {
      if (b.rfind("Disks: ", 0) == 0) b = "Disks: ";
    }
    if (c.op == Op::kStart && c.to == State::kCollecting && c.from == State::kIdle) {
      // Start logs the processes it found before its own line.
      ASSERT_FALSE(bodies.empty());
      bodies.erase(bodies.begin(), bodies.end() - 1);
    }
    EXPECT_EQ(bodies, c.messages);
    EXPECT_EQ(local.initialized_for_test(), c.to != State::kUninitialised);
    EXPECT_EQ(local.collecting_for_test(), c.to == State::kCollecting);
    local.Uninit();
    MessageCapture::Get().Clear();
  }
}

TEST_F(LifecycleMachine, ConfigureKeepsNonPositiveValuesAndLogsTheSettingsInEffect) {
  ToIdle();
  TakeBodies();
  const struct {
    CollectConfig config;
    std::string message;
  } cases[] = {
      {{0, 0}, "PerfCollector configured: print_interval_times=30, collection_interval_ms=1000"},
      {{-5, 250}, "PerfCollector configured: print_interval_times=30, collection_interval_ms=250"},
      {{7, -1}, "PerfCollector configured: print_interval_times=7, collection_interval_ms=250"},
  };
  for (const auto& c : cases) {
    collector.Configure(&c.config);
    EXPECT_EQ(TakeBodies(), std::vector<std::string>{c.message});
  }
  collector.Configure(nullptr);
  EXPECT_TRUE(TakeBodies().empty());
  EXPECT_EQ(collector.print_interval_for_test(), 7);
  EXPECT_EQ(collector.collection_interval_for_test(), 250);
}

TEST_F(LifecycleMachine, SettingsStoredBeforeInitReachTheInitMessageAndSurviveUninit) {
  const CollectConfig config{10, 500};
  collector.Configure(&config);
  EXPECT_TRUE(TakeBodies().empty());
  ToIdle();
  EXPECT_TRUE(Contains(TakeBodies(), "perfCollect init with kPrintPerTimes=10, kPerCollectorMs=500"));
  collector.Uninit();
  const CollectConfig after{12, 0};
  collector.Configure(&after);
  EXPECT_TRUE(TakeBodies().empty());  // reaches neither file nor callback
  ToIdle();
  EXPECT_TRUE(Contains(TakeBodies(), "perfCollect init with kPrintPerTimes=12, kPerCollectorMs=500"));
}

TEST_F(LifecycleMachine, SecondInitKeepsTheFirstCallback) {
  ToIdle();
  TakeBodies();
  EXPECT_TRUE(collector.Init(nullptr, nullptr, true));
  const CollectConfig config{0, 0};
  collector.Configure(&config);
  EXPECT_EQ(TakeBodies().size(), 1u);
}

TEST_F(LifecycleMachine, MessagesReachFileAndCallbackWithThePrefix) {
  zelktest::TempDir dir;
  const std::string path = dir.File("collector.log");
  const auto wide = Wide(path);
  ASSERT_TRUE(collector.Init(wide.c_str(), &MessageCapture::Callback, false));
  collector.Uninit();  // flushes and closes the file

  const auto messages = MessageCapture::Get().Messages();
  ASSERT_EQ(messages.size(), 3u);
  const std::regex prefix(R"(^\[(\d+)\]\[(\d+)\]\[\d{2}:\d{2}:\d{2}\.\d{3}\]: )");
  std::smatch m;
  for (const auto& message : messages) {
    ASSERT_TRUE(std::regex_search(message, m, prefix)) << message;
    EXPECT_EQ(std::stoul(m[1].str()), GetCurrentProcessId());
    EXPECT_EQ(std::stoul(m[2].str()), GetCurrentThreadId());
  }

  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  const std::regex header(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[ZELKPERF_COLLECT\])");
  std::size_t pos = 0;
  for (const auto& message : messages) {
    const std::size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string record = text.substr(pos, end - pos);
    ASSERT_TRUE(std::regex_search(record, m, header)) << record;
    EXPECT_EQ(record.substr(m.length(0)), message);
    pos = end + 2;
  }
  EXPECT_EQ(pos, text.size());
}

TEST_F(LifecycleMachine, LogFileThatCannotBeOpenedFailsInitAndALaterInitWorks) {
  zelktest::TempDir dir;
  const std::string blocker = dir.File("plain-file");
  std::ofstream(blocker) << "x";
  const auto bad = Wide(blocker + "/sub/collector.log");  // below a regular file
  EXPECT_FALSE(collector.Init(bad.c_str(), &MessageCapture::Callback, false));
  EXPECT_FALSE(collector.initialized_for_test());
  const auto bodies = TakeBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("Failed to open log file " + blocker), std::string::npos) << bodies[0];

  // The failed Init left no callback behind.
  const CollectConfig config{0, 0};
  collector.Configure(&config);
  EXPECT_TRUE(TakeBodies().empty());

  const std::string good = dir.File("new-directory/collector.log");
  const auto wide = Wide(good);
  EXPECT_TRUE(collector.Init(wide.c_str(), &MessageCapture::Callback, false));
  EXPECT_TRUE(collector.initialized_for_test());
  collector.Uninit();
  EXPECT_TRUE(std::ifstream(good).good());
}

TEST_F(LifecycleMachine, StartStopAndUninitInAnyOrderManyTimes) {
  // A fixed pseudo-random walk over the operations; every state is reached
  // many times and nothing may hang, crash or leak.
  const CollectConfig fast{1000, 1};
  collector.Configure(&fast);
  std::uint32_t state = 12345;
  const std::uint32_t pid = GetCurrentProcessId();
  const char* name = "self";
  for (int i = 0; i < 5000; ++i) {
    state = state * 1103515245u + 12345u;
    switch ((state >> 16) % 5) {
      case 0: collector.Init(nullptr, &MessageCapture::Callback, false); break;
      case 1: collector.Configure(&fast); break;
      case 2: collector.Start(&pid, &name, 1); break;
      case 3: collector.Stop(); break;
      case 4: collector.Uninit(); break;
    }
    if (i % 100 == 0) MessageCapture::Get().Clear();
  }
  collector.Uninit();
  EXPECT_FALSE(collector.initialized_for_test());
  EXPECT_FALSE(collector.collecting_for_test());
}

}  // namespace
}  // namespace zelkperf
