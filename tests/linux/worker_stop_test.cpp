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
std::atomic<int> g_hold_next{0};     // 1: the next process reading waits for Stop
std::atomic<bool> g_held{false};     // a reading is waiting
std::atomic<int> g_after_stop{0};    // readings begun once the held one ended
std::thread::id g_starter;           // a thread whose readings are never held (Start's own)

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

TEST(WorkerStopMachine, AStopDuringAPassEndsItAtTheNextProcess) {
  MessageCapture::Get().Clear();
  g_hold_next.store(0);
  g_held.store(false);
  g_after_stop.store(0);
  PerfCollector collector;
  std::vector<pid_t> children;
  for (int i = 0; i < 30; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    if (pid > 0) children.push_back(pid);
  }
  const zelkbase::native::NativeCallSlots saved = zelkbase::native::Slots();
  zelkbase::native::Slots().query_information_process = &ReadingThatWaitsForStop;
  g_watched.store(&collector);
  const CollectConfig quick{1000, 10};
  collector.Configure(&quick);
  ASSERT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, false));
  const std::uint32_t self = GetCurrentProcessId();
  const char* name = "self";
  collector.Start(&self, &name, 1);
  const CollectConfig slower{1000, 50};
  collector.Configure(&slower);
  const auto ticked = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (collector.ticks_completed_for_test() < 2 && std::chrono::steady_clock::now() < ticked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(collector.ticks_completed_for_test(), 2u);
  g_hold_next.store(1);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!g_held.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(g_held.load());
  const std::size_t before = MessageCapture::Get().Messages().size();
  collector.Stop();
  EXPECT_EQ(g_after_stop.load(), 0) << "readings made after Stop";
  EXPECT_GE(MessageCapture::Get().WaitFor(
                [](const std::string& m) { return Body(m).rfind("\n", 0) == 0; }, before, std::chrono::milliseconds(0)),
            0)
      << "the final report of the complete ticks";
  collector.Uninit();
  MessageCapture::Get().Clear();
  g_watched.store(nullptr);
  zelkbase::native::Slots() = saved;
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
}

// The first tick is the exception: it completes whatever Stop says, and the
// final report holds that one tick.
TEST(WorkerStopMachine, AStopDuringTheFirstTickStillReportsThatTick) {
  MessageCapture::Get().Clear();
  g_hold_next.store(0);
  g_held.store(false);
  g_after_stop.store(0);
  PerfCollector collector;
  // Processes left to read after the held one, which a cut pass would skip.
  std::vector<pid_t> children;
  for (int i = 0; i < 5; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    if (pid > 0) children.push_back(pid);
  }
  const zelkbase::native::NativeCallSlots saved = zelkbase::native::Slots();
  zelkbase::native::Slots().query_information_process = &ReadingThatWaitsForStop;
  g_watched.store(&collector);
  const CollectConfig quick{1000, 100};
  collector.Configure(&quick);
  ASSERT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, false));
  const std::uint32_t self = GetCurrentProcessId();
  const char* name = "self";
  // Start's own baseline reading is this thread's: the first reading the
  // worker makes is held.
  g_starter = std::this_thread::get_id();
  g_hold_next.store(1);
  collector.Start(&self, &name, 1);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!g_held.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(g_held.load());
  ASSERT_EQ(collector.ticks_completed_for_test(), 0u) << "the held reading belongs to the first tick";
  const std::size_t before = MessageCapture::Get().Messages().size();
  collector.Stop();
  int lines = 0;
  const auto& messages = MessageCapture::Get().Messages();
  for (std::size_t i = before; i < messages.size(); ++i) {
    const std::string body = Body(messages[i]);
    if (body.rfind("\n", 0) != 0) continue;
    for (char c : body) lines += c == '\n' ? 1 : 0;
  }
  EXPECT_GE(lines, 1) << "the report of the first tick";
  collector.Uninit();
  MessageCapture::Get().Clear();
  g_watched.store(nullptr);
  g_starter = std::thread::id();
  zelkbase::native::Slots() = saved;
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace zelkperf
