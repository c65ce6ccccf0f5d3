// Lifecycle soak: thousands of host calls in random legal and illegal orders
// at short intervals, with Configure arriving from a second thread at any
// moment. Nothing may hang or crash, and the process's descriptors, threads
// and (in plain builds) resident memory end where they started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "reliability.h"
#include "temp_dir.h"

namespace zelkperf {
namespace {

std::atomic<std::uint64_t> g_messages{0};
void CountingCallback(const char* message) {
  if (message != nullptr && message[0] != '\0') g_messages.fetch_add(1, std::memory_order_relaxed);
}

struct Soak {
  explicit Soak(std::mt19937_64& random) : random(random) {}

  // Held around Init and Uninit while concurrent_setup is false, so that the
  // second thread's Configure meets Start, Stop and the worker but not a
  // logger being made or released.
  std::mutex setup_lock;
  bool concurrent_setup = false;
  std::unique_lock<std::mutex> SetupGuard() {
    return concurrent_setup ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(setup_lock);
  }

  std::mt19937_64& random;
  PerfCollector collector;
  zelktest::TempDir dir;
  const std::uint32_t self = GetCurrentProcessId();

  int Pick(int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); }

  void Init() {
    const auto guard = SetupGuard();
    switch (Pick(4)) {
      case 0: collector.Init(nullptr, &CountingCallback, false); break;
      case 1: collector.Init(nullptr, nullptr, false); break;
      case 2: {
        const auto path = zelkbase::utils::AnsiToWide(dir.File("soak/collector.log"));
        collector.Init(path.c_str(), &CountingCallback, false);
        break;
      }
      default: {
        // A directory is no log file: Init fails and leaves nothing behind.
        const auto path = zelkbase::utils::AnsiToWide(dir.path().string());
        const bool was_initialized = collector.initialized_for_test();
        EXPECT_EQ(collector.Init(path.c_str(), &CountingCallback, false), was_initialized);
        EXPECT_EQ(collector.initialized_for_test(), was_initialized);
        break;
      }
    }
  }

  void Start() {
    static const char* const kNames[] = {"self", "100%", "\xff\xfe bad utf-8", nullptr};
    const std::uint32_t pids[] = {self, 0, self, 0x7ffffff0u};
    switch (Pick(5)) {
      case 0: collector.Start(pids, kNames, 1); break;
      case 1: collector.Start(pids, kNames, 4); break;
      case 2: collector.Start(nullptr, nullptr, 3); break;
      case 3: collector.Start(pids, kNames, -7); break;
      default: collector.Start(pids, nullptr, 2); break;
    }
  }

  void Step() {
    switch (Pick(10)) {
      case 0:
      case 1: Init(); break;
      case 2: {
        const CollectConfig config{Pick(4) - 1, Pick(6) - 1};
        collector.Configure(Pick(8) == 0 ? nullptr : &config);
        break;
      }
      case 3:
      case 4:
      case 5: Start(); break;
      case 6:
      case 7: collector.Stop(); break;
      default: Uninit(); break;
    }
  }

  void Uninit() {
    const auto guard = SetupGuard();
    collector.Uninit();
  }

  // Held by the second thread around each Configure and by the soak while it
  // takes its marks: a Configure that is writing a message holds the log file
  // open for that long, even past an Uninit on this thread.
  std::mutex configure_turn;

  void ConfigureFromAnotherThread(const CollectConfig& config) {
    const std::lock_guard<std::mutex> turn(configure_turn);
    const auto guard = SetupGuard();
    collector.Configure(&config);
  }
};

// One short collection of this process: Init, Start, two ticks, Stop,
// Uninit. Returns the messages' count.
std::uint64_t CollectAFewTicks(PerfCollector& collector) {
  const CollectConfig quick{1, 10};
  collector.Configure(&quick);
  const std::uint64_t before = g_messages.load();
  if (!collector.Init(nullptr, &CountingCallback, false)) return 0;
  const std::uint32_t self = GetCurrentProcessId();
  const char* name = "warm";
  collector.Start(&self, &name, 1);
  const std::uint64_t ticks = collector.ticks_completed_for_test();
  for (int i = 0; i < 30000 && collector.ticks_completed_for_test() < ticks + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  collector.Stop();
  collector.Uninit();
  return g_messages.load() - before;
}

void CollectAFewTicks() {
  PerfCollector warm;
  CollectAFewTicks(warm);
}

// After Uninit the library holds nothing: every file the layer kept open
// between ticks (/proc/stat, meminfo, cpuinfo, diskstats, the process's own
// stat) is closed and the worker has ended; a later Init collects again and
// gives everything back once more.
TEST(LifecycleSoakMachine, UninitLeavesNoDescriptorAndNoThread) {
  const std::vector<std::string> descriptors = zelktest::OpenDescriptorTargets();
  long threads = zelktest::Threads();
  PerfCollector collector;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_GT(CollectAFewTicks(collector), 0u);
    EXPECT_EQ(zelktest::OpenDescriptorTargets(), descriptors);
    // ThreadSanitizer's runtime starts a thread of its own with the first
    // thread the process makes: under a sanitizer the second round tells.
    if (round == 0 && zelktest::kSanitized) threads = zelktest::Threads();
    EXPECT_EQ(zelktest::Threads(), threads);
  }
}

void RunSoak(bool concurrent_setup, int plain_operations) {
  // One short collection first, so that what is set up once per process
  // (the layer's lasting state, a sanitizer's own) is in place at the mark.
  CollectAFewTicks();
  auto random = zelktest::SeededRandom("LifecycleSoakMachine");
  Soak soak(random);
  soak.concurrent_setup = concurrent_setup;
  const CollectConfig quick{2, 2};
  soak.collector.Configure(&quick);

  // Configure from a second thread at any moment, as the host may.
  std::atomic<bool> done{false};
  std::thread configurer([&] {
    std::minstd_rand local(static_cast<unsigned>(zelktest::SuiteSeed()));
    while (!done.load()) {
      const CollectConfig config{static_cast<std::int32_t>(local() % 4) - 1,
                                 static_cast<std::int32_t>(local() % 5) - 1};
      soak.ConfigureFromAnotherThread(config);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  const int operations = zelktest::Scaled(plain_operations);
  const int warm_up = operations / 10;
  std::vector<std::string> descriptors;
  long threads = -1, resident = -1;
  for (int i = 0; i < operations; ++i) {
    soak.Step();
    if (i == warm_up || i == operations / 3) {
      const std::lock_guard<std::mutex> turn(soak.configure_turn);
      soak.Uninit();
      if (i == warm_up) {
        descriptors = zelktest::OpenDescriptorTargets();
        threads = zelktest::Threads();
      } else {
        resident = zelktest::ResidentKiB();
      }
    }
  }
  soak.Uninit();
  done.store(true);
  configurer.join();
  EXPECT_FALSE(soak.collector.initialized_for_test());
  EXPECT_FALSE(soak.collector.collecting_for_test());
  EXPECT_GT(g_messages.load(), 0u);

  // The configurer has ended, so one thread fewer than at the mark.
  EXPECT_EQ(zelktest::OpenDescriptorTargets(), descriptors);
  EXPECT_EQ(zelktest::Threads(), threads - 1);
  if (!zelktest::kSanitized) {
    // Sanitizers hold freed memory back on purpose; only plain builds can tell.
    EXPECT_LT(zelktest::ResidentKiB() - resident, 2048) << "resident memory grew over the soak";
  }
}

TEST(LifecycleSoakMachine, RandomOrdersKeepDescriptorsThreadsAndMemoryFlat) { RunSoak(false, 4000); }

// Configure racing Init and Uninit as well: the log it writes to may be in the
// middle of being made or released.
TEST(LifecycleSoakMachine, ConfigureRacingInitAndUninit) { RunSoak(true, 2000); }

}  // namespace
}  // namespace zelkperf
