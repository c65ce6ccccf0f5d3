// Stop while the worker reads its processes: the pass ends at the next
// process, and the final report of the complete ticks follows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/native_calls.h"
#include "message_capture.h"
#include "zelkperf_collect/core/perf_collector.h"

namespace zelkperf {
namespace {

using zelktest::Body;
using zelktest::MessageCapture;

// A Stop while a tick reads its processes ends the pass at the next process
// instead of waiting for the rest of them: the reading under way when Stop
// comes is the pass's last one. The final report follows, of the complete
// ticks.
std::atomic<PerfCollector*> g_watched{nullptr};
std::atomic<int> g_hold_next{0};   // 1: the next process reading waits for Stop
std::atomic<bool> g_held{false};   // a reading is waiting
std::atomic<int> g_after_stop{0};  // readings begun once the held one ended
std::thread::id g_starter;         // a thread whose readings are never held (Start's own)

NTSTATUS ReadingThatWaitsForStop(HANDLE process, ULONG info_class, PVOID buffer, ULONG length, ULONG* returned) {
  PerfCollector* c = g_watched.load();
  if (c != nullptr && g_held.load() && !c->collecting_for_test()) g_after_stop.fetch_add(1);
  int expected = 1;
  if (c != nullptr && std::this_thread::get_id() != g_starter && g_hold_next.compare_exchange_strong(expected, 2)) {
    g_held.store(true);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c->collecting_for_test() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return zelkbase::native::PlatformSlots().query_information_process(process, info_class, buffer, length, returned);
}

// A collector whose process readings go through ReadingThatWaitsForStop, over
// this process and `children` sleeping children; everything is put back
// whatever the test's outcome.
class WorkerStopMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageCapture::Get().Clear();
    g_hold_next.store(0);
    g_held.store(false);
    g_after_stop.store(0);
    saved_ = zelkbase::native::Slots();
    zelkbase::native::Slots().query_information_process = &ReadingThatWaitsForStop;
    g_watched.store(&collector_);
  }
  void TearDown() override {
    collector_.Uninit();
    MessageCapture::Get().Clear();
    g_watched.store(nullptr);
    g_starter = std::thread::id();
    zelkbase::native::Slots() = saved_;
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  void StartOverChildren(int children, std::int32_t per_report) {
    for (int i = 0; i < children; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) pause();
      }
      if (pid > 0) children_.push_back(pid);
    }
    const CollectConfig quick{per_report, 10};
    collector_.Configure(&quick);
    ASSERT_TRUE(collector_.Init(nullptr, &MessageCapture::Callback, false));
    const std::uint32_t self = GetCurrentProcessId();
    const char* name = "self";
    collector_.Start(&self, &name, 1);
  }
  static bool AwaitHeld() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_held.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return g_held.load();
  }
  // Tick lines of the reports that arrived from message `from` on.
  static int TickLinesFrom(std::size_t from) {
    int lines = 0;
    const std::vector<std::string> messages = MessageCapture::Get().Messages();
    for (std::size_t i = from; i < messages.size(); ++i) {
      const std::string body = Body(messages[i]);
      if (body.rfind("\n", 0) != 0) continue;
      for (char c : body) lines += c == '\n' ? 1 : 0;
    }
    return lines;
  }

  PerfCollector collector_;
  zelkbase::native::NativeCallSlots saved_{};
  std::vector<pid_t> children_;
};

TEST_F(WorkerStopMachine, AStopDuringAPassEndsItAtTheNextProcess) {
  ASSERT_NO_FATAL_FAILURE(StartOverChildren(30, 1000));
  const CollectConfig slower{1000, 50};
  collector_.Configure(&slower);
  const auto ticked = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (collector_.ticks_completed_for_test() < 2 && std::chrono::steady_clock::now() < ticked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(collector_.ticks_completed_for_test(), 2u);
  g_hold_next.store(1);
  ASSERT_TRUE(AwaitHeld());
  const std::size_t before = MessageCapture::Get().Messages().size();
  collector_.Stop();
  EXPECT_EQ(g_after_stop.load(), 0) << "readings made after Stop";
  EXPECT_GE(TickLinesFrom(before), 1) << "the final report of the complete ticks";
}

// The first tick is the exception: it completes whatever Stop says, and the
// final report holds that one tick.
TEST_F(WorkerStopMachine, AStopDuringTheFirstTickStillReportsThatTick) {
  // Start's own baseline reading is this thread's: the first reading the
  // worker makes is held, with processes left to read after it, which a cut
  // pass would skip.
  g_starter = std::this_thread::get_id();
  g_hold_next.store(1);
  ASSERT_NO_FATAL_FAILURE(StartOverChildren(5, 1000));
  ASSERT_TRUE(AwaitHeld());
  ASSERT_EQ(collector_.ticks_completed_for_test(), 0u) << "the held reading belongs to the first tick";
  const std::size_t before = MessageCapture::Get().Messages().size();
  collector_.Stop();
  EXPECT_GE(TickLinesFrom(before), 1) << "the report of the first tick";
}

}  // namespace
}  // namespace zelkperf
