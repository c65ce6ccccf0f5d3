// The worker thread: reports per window, the final report at Stop, a prompt
// stop during a long pause, and Stop/Uninit from the callback being ignored.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zelkperf_collect/core/perf_collector.h"
#include "message_capture.h"

namespace zelkperf {
namespace {

using zelktest::Body;
using zelktest::MessageCapture;

bool IsReport(const std::string& message) { return Body(message).rfind("\n", 0) == 0; }

// Tick lines of a report: the lines that begin with a tick time. The memory
// lists that follow when this machine's memory is under pressure are not ticks.
int TickLines(const std::string& message) {
  const std::string body = Body(message);
  int n = 0;
  for (std::size_t at = body.find('\n'); at != std::string::npos; at = body.find('\n', at + 1)) {
    const std::string line = body.substr(at + 1, 13);
    const bool timed = line.size() == 13 && line[2] == ':' && line[5] == ':' && line[8] == '.' && line[12] == ' ';
    n += timed ? 1 : 0;
  }
  return n;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageCapture::Get().Clear(); }
  void TearDown() override {
    MessageCapture::Get().SetHook(nullptr);
    collector.Uninit();
    MessageCapture::Get().Clear();
  }
  void StartWith(std::int32_t print_interval, std::int32_t interval_ms) {
    const CollectConfig config{print_interval, interval_ms};
    collector.Configure(&config);
    ASSERT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, false));
    const std::uint32_t pid = GetCurrentProcessId();
    const char* name = "self";
    collector.Start(&pid, &name, 1);
  }
  int WaitForReport(std::size_t from, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return MessageCapture::Get().WaitFor(IsReport, from, limit);
  }

  PerfCollector collector;
};

// Waits (bounded) until the worker has completed n ticks in all.
bool WaitForTicks(const PerfCollector& c, std::uint32_t n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (c.ticks_completed_for_test() < n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(WorkerTest, EveryWindowEndsInOneReportWithOneLinePerTick) {
  StartWith(2, 100);
  const int first = WaitForReport(0);
  ASSERT_GE(first, 0);
  const int second = WaitForReport(static_cast<std::size_t>(first) + 1);
  ASSERT_GE(second, 0);
  const auto messages = MessageCapture::Get().Messages();
  EXPECT_EQ(TickLines(messages[static_cast<std::size_t>(first)]), 2);
  EXPECT_EQ(TickLines(messages[static_cast<std::size_t>(second)]), 2);
}

TEST_F(WorkerTest, StopEmitsTheFinalReportOfAPartialWindowThenStops) {
  StartWith(30, 100);
  ASSERT_TRUE(WaitForTicks(collector, 7));
  const std::size_t before = MessageCapture::Get().Messages().size();
  collector.Stop();
  const auto ticks = collector.ticks_completed_for_test();  // 7, or 8 if one more ran meanwhile
  const auto messages = MessageCapture::Get().Messages();
  ASSERT_EQ(messages.size(), before + 2);
  const std::string& report = messages[before];
  ASSERT_TRUE(IsReport(report)) << report;
  EXPECT_EQ(TickLines(report), static_cast<int>(ticks));
  EXPECT_EQ(Body(messages.back()), "PerfCollector Stop");
}

TEST_F(WorkerTest, AnIntervalBelow100MsPausesForThatInterval) {
  StartWith(1000, 50);
  ASSERT_TRUE(WaitForTicks(collector, 1));
  const std::uint32_t first = collector.ticks_completed_for_test();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint32_t ticks = collector.ticks_completed_for_test() - first;
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  // Each tick pauses 50 ms, so at most elapsed / 50 + 1 ticks fit; twice that
  // is still far below the thousands that back-to-back sampling takes.
  EXPECT_LE(ticks, static_cast<std::uint32_t>(elapsed_ms / 25 + 2)) << "over " << elapsed_ms << " ms";
}

TEST_F(WorkerTest, StopDuringALongPauseReturnsPromptly) {
  StartWith(1000, 100);
  const CollectConfig slow{1000, 60000};
  collector.Configure(&slow);
  // The pause under way may be an old 100 ms one: wait for the first long one.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (collector.pause_ms_for_test() != 60000 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(collector.pause_ms_for_test(), 60000);
  const std::uint32_t ticks = collector.ticks_completed_for_test();
  const auto begin = std::chrono::steady_clock::now();
  collector.Stop();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::seconds(20));  // the 60 s pause was cut short
  EXPECT_FALSE(collector.collecting_for_test());
  EXPECT_EQ(collector.ticks_completed_for_test(), ticks);  // no tick after the cut pause
  EXPECT_EQ(collector.pause_ms_for_test(), 0);
}

TEST_F(WorkerTest, StopAndUninitFromTheCallbackOnTheWorkerAreIgnored) {
  std::atomic<int> calls{0};
  MessageCapture::Get().SetHook([&](const std::string& message) {
    if (IsReport(message)) {
      collector.Stop();
      collector.Uninit();
      ++calls;
    }
  });
  StartWith(1, 100);
  ASSERT_GE(WaitForReport(0), 0);
  const int seen = WaitForReport(static_cast<std::size_t>(WaitForReport(0)) + 1);
  EXPECT_GE(seen, 0);  // the worker kept running
  EXPECT_TRUE(collector.collecting_for_test());
  MessageCapture::Get().SetHook(nullptr);
  collector.Stop();
  EXPECT_GE(calls.load(), 1);
  EXPECT_FALSE(collector.collecting_for_test());
}

TEST_F(WorkerTest, AStartAfterStopBeginsWithAnEmptyHistory) {
  StartWith(1000, 100);
  ASSERT_TRUE(WaitForTicks(collector, 2));
  collector.Stop();
  MessageCapture::Get().Clear();
  const std::uint32_t pid = GetCurrentProcessId();
  const char* name = "again";
  collector.Start(&pid, &name, 1);
  collector.Stop();  // before or within its first tick
  int lines = 0;
  for (const auto& m : MessageCapture::Get().Messages()) {
    if (IsReport(m)) lines += TickLines(m);
  }
  EXPECT_LE(lines, 1);  // nothing carried over from the first run
}

}  // namespace
}  // namespace zelkperf
