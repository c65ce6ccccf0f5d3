// The host's callback calling back into the library, on the host's thread and
// on the worker thread: every operation from inside every kind of message
// returns, leaves no thread behind and never recurses; Configure works there.
// And Configure from another thread while Init and Uninit replace the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "message_capture.h"
#include "zelkperf_collect/process/process_snapshot.h"
#include "temp_dir.h"

namespace zelkperf {
namespace {

using zelktest::Body;
using zelktest::MessageCapture;

enum class Op { kInit, kConfigure, kStart, kStop, kUninit };
enum class Trigger { kInitMessage, kStartMessage, kUninitStopMessage, kReport };

struct Reentry {
  PerfCollector* collector = nullptr;
  std::atomic<bool> armed{false};
  Trigger trigger = Trigger::kReport;
  Op op = Op::kConfigure;
  std::atomic<int> calls{0};
  std::vector<std::uint32_t> pids;
  std::vector<const char*> names;
};
Reentry g_reentry;

bool Matches(Trigger trigger, const std::string& body) {
  switch (trigger) {
    case Trigger::kInitMessage: return body == "GPU monitoring disabled";
    case Trigger::kStartMessage: return body.rfind("Added main process", 0) == 0;
    case Trigger::kUninitStopMessage: return body == "PerfCollector Stop";
    case Trigger::kReport: return body.rfind("\n", 0) == 0;
  }
  return false;
}

void ReentrantCallback(const char* message) {
  MessageCapture::Callback(message);
  Reentry& r = g_reentry;
  if (!r.armed.load() || !Matches(r.trigger, Body(message))) return;
  r.calls.fetch_add(1);
  const CollectConfig config{5, 0};
  switch (r.op) {
    case Op::kInit: r.collector->Init(nullptr, &ReentrantCallback, false); break;
    case Op::kConfigure: r.collector->Configure(&config); break;
    case Op::kStart: r.collector->Start(r.pids.data(), r.names.data(), static_cast<std::int32_t>(r.pids.size())); break;
    case Op::kStop: r.collector->Stop(); break;
    case Op::kUninit: r.collector->Uninit(); break;
  }
}

std::size_t Count(const std::vector<std::string>& bodies, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(bodies.begin(), bodies.end(), [&](const std::string& b) { return b.rfind(prefix, 0) == 0; }));
}

TEST(CallbackReentryMachine, EveryOperationFromEveryKindOfMessageOnBothThreads) {
  // Two main processes: a Start from Start's messages used to walk a table
  // that the nested Start had emptied.
  std::vector<ProcessInfo> processes;
  ASSERT_TRUE(QueryAllProcesses(processes));
  const std::uint32_t self = GetCurrentProcessId();
  std::uint32_t other = 0;
  for (const auto& p : processes) {
    if (p.pid != 0 && p.pid != self) other = p.pid;
  }
  ASSERT_NE(other, 0u);
  g_reentry.pids = {self, other};
  g_reentry.names = {"self", "other"};

  const struct {
    const char* what;
    Trigger trigger;
  } triggers[] = {{"Init's message, host thread", Trigger::kInitMessage},
                  {"Start's message, host thread", Trigger::kStartMessage},
                  {"Uninit's Stop message, host thread", Trigger::kUninitStopMessage},
                  {"a report, worker thread", Trigger::kReport}};
  const struct {
    const char* what;
    Op op;
  } ops[] = {{"Init", Op::kInit},
             {"Configure", Op::kConfigure},
             {"Start", Op::kStart},
             {"Stop", Op::kStop},
             {"Uninit", Op::kUninit}};

  for (const auto& t : triggers) {
    for (const auto& o : ops) {
      SCOPED_TRACE(std::string(o.what) + " from " + t.what);
      MessageCapture::Get().Clear();
      PerfCollector collector;
      g_reentry.collector = &collector;
      g_reentry.trigger = t.trigger;
      g_reentry.op = o.op;
      g_reentry.calls.store(0);
      const CollectConfig quick{1, 50};
      collector.Configure(&quick);

      g_reentry.armed.store(t.trigger == Trigger::kInitMessage);
      ASSERT_TRUE(collector.Init(nullptr, &ReentrantCallback, false));
      g_reentry.armed.store(t.trigger == Trigger::kStartMessage);
      collector.Start(g_reentry.pids.data(), g_reentry.names.data(), 2);
      g_reentry.armed.store(t.trigger == Trigger::kReport);
      if (t.trigger == Trigger::kReport) {
        // The worker has made its call once the report after it has come.
        const auto after_call = [&](const std::string&) { return g_reentry.calls.load() > 0; };
        ASSERT_GE(MessageCapture::Get().WaitFor(after_call, 0, std::chrono::seconds(30)), 0);
        g_reentry.armed.store(false);
        // A Stop or Uninit from the worker was refused: it still runs.
        EXPECT_TRUE(collector.collecting_for_test());
        EXPECT_TRUE(collector.initialized_for_test());
      }
      g_reentry.armed.store(t.trigger == Trigger::kUninitStopMessage);
      collector.Uninit();
      g_reentry.armed.store(false);

      EXPECT_GE(g_reentry.calls.load(), 1);
      EXPECT_FALSE(collector.initialized_for_test());
      EXPECT_FALSE(collector.collecting_for_test());
      EXPECT_FALSE(collector.worker_joinable_for_test());
      const std::vector<std::string> bodies = zelktest::Bodies(MessageCapture::Get().Messages());
      // Each lifecycle step ran once: the nested ones were refused.
      EXPECT_EQ(Count(bodies, "perfCollect init with"), 1u);
      EXPECT_EQ(Count(bodies, "PerfCollector Start"), 1u);
      EXPECT_EQ(Count(bodies, "PerfCollector Stop"), 1u);
      if (o.op == Op::kConfigure) {
        // Configure took effect; its message came while the same thread was
        // inside the callback, so it went to the file only.
        EXPECT_EQ(collector.print_interval_for_test(), 5);
        EXPECT_EQ(Count(bodies, "PerfCollector configured"), 0u);
      }
      MessageCapture::Get().Clear();
    }
  }
  g_reentry.collector = nullptr;
}

std::atomic<int> g_configured_messages{0};
void CountingCallback(const char* message) {
  if (Body(message).rfind("PerfCollector configured", 0) == 0) g_configured_messages.fetch_add(1);
}

TEST(ConfigureFromAnotherThreadMachine, WhileInitAndUninitReplaceTheLogAndTheCallback) {
  zelktest::TempDir dir;
  const auto path = zelkbase::utils::AnsiToWide(dir.File("collector.log"));
  PerfCollector collector;
  std::atomic<bool> done{false};
  std::atomic<int> configured{0};
  std::thread other([&] {
    const CollectConfig same{0, 0};
    while (!done.load()) {
      collector.Configure(&same);
      configured.fetch_add(1);
      std::this_thread::yield();
    }
  });
  // Each cycle waits (bounded) until the other thread has configured during it.
  const auto configured_since = [&](int before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (configured.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  for (int i = 0; i < 50; ++i) {
    const int before = configured.load();
    ASSERT_TRUE(collector.Init(path.c_str(), &CountingCallback, false));
    configured_since(before);
    collector.Uninit();
  }
  done.store(true);
  other.join();
  EXPECT_GT(configured.load(), 0);
  EXPECT_FALSE(collector.initialized_for_test());
}

}  // namespace
}  // namespace zelkperf
