// The processor figures of this machine against real children: a burner, a
// sleeper and a burner pinned to one processor. Expectations come from each
// child's own CPU time over the same interval, so a loaded machine (which
// starves the burner) does not change the verdict.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/linux/toolkit/clock.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/sources/pid_stat.h"
#include "platform/linux/api/processor_test_hooks.h"
#include "platform/linux/sources/processor_files.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"

namespace {

namespace lp = zelkplat::linux_layer::internal;

struct Child {
  pid_t pid = -1;
  // burn: spin forever; cpu >= 0: pinned to that CPU first.
  static Child Start(bool burn, int cpu = -1) {
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof(set), &set);
      }
      if (burn) {
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      for (;;) pause();
    }
    return c;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::uint64_t CpuTicks(pid_t pid) {
  lp::PidStat s;
  return lp::ReadPidStat(static_cast<std::uint32_t>(pid), s) ? s.utime + s.stime : 0;
}

std::uint64_t WallNow() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Waits (bounded) until pid has used at least `ticks` of CPU since `from`.
void AwaitCpu(pid_t pid, std::uint64_t from, std::uint64_t ticks) {
  for (int i = 0; i < 400 && CpuTicks(pid) < from + ticks; ++i) {
    timespec step{0, 25000000};
    nanosleep(&step, nullptr);
  }
}

struct Reading {
  std::uint64_t wall;
  std::uint64_t ticks;
};

// Two collector steps around the time pid needs to use some CPU, with pid's
// own CPU time and the wall clock read next to each step.
void MeasureAround(zelkperf::CpuUsageCollector& collector, pid_t pid, Reading& a, Reading& b) {
  a = Reading{WallNow(), CpuTicks(pid)};
  collector.Sample();
  AwaitCpu(pid, a.ticks, 40);
  b = Reading{WallNow(), CpuTicks(pid)};
  collector.Sample();
}

TEST(CpuShareMachine, BurnerAndSleeperShares) {
  zelkplat::linux_layer::ResetProcessorStateForTesting(nullptr);
  Child burner = Child::Start(true);
  Child sleeper = Child::Start(false);
  ASSERT_GT(burner.pid, 0);
  ASSERT_GT(sleeper.pid, 0);
  zelkperf::CpuUsageCollector collector;
  collector.RegisterProcess(static_cast<std::uint32_t>(burner.pid));
  collector.RegisterProcess(static_cast<std::uint32_t>(sleeper.pid));

  Reading a{}, b{};
  MeasureAround(collector, burner.pid, a, b);
  ASSERT_GE(b.ticks, a.ticks + 20) << "the burner was given almost no processor time";

  zelkperf::ProcessCpuMap usage;
  collector.GetProcessCpuUsage(usage);
  const double processors = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
  const double hz = static_cast<double>(lp::ClockTicksPerSecond());
  const double elapsed_s = static_cast<double>(b.wall - a.wall) / 1e7;
  const double own = static_cast<double>(b.ticks - a.ticks) / hz / elapsed_s * 100.0 / processors;
  // The collector reads the same counters a moment later: a tick either side at most.
  const double tick_share = 2.0 / hz / elapsed_s * 100.0 / processors;
  const double tolerance = std::max(own / 4, tick_share);
  EXPECT_NEAR(usage[static_cast<std::uint32_t>(burner.pid)], own, tolerance)
      << "one core of " << processors << " is " << 100.0 / processors << " percent";
  EXPECT_LE(usage[static_cast<std::uint32_t>(sleeper.pid)], tick_share);
}

TEST(CpuShareMachine, PinnedBurnerLoadsItsProcessor) {
  zelkplat::linux_layer::ResetProcessorStateForTesting(nullptr);
  zelkplat::linux_layer::internal::ProcessorSources sources;
  ASSERT_TRUE(sources.Open());
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  // The last processor this test may run on, and its place in the groups.
  std::size_t pos = sources.Count();
  for (std::size_t i = 0; i < sources.Count(); ++i) {
    if (CPU_ISSET(sources.CpuId(i), &allowed)) pos = i;
  }
  ASSERT_LT(pos, sources.Count());
  Child burner = Child::Start(true, static_cast<int>(sources.CpuId(pos)));
  ASSERT_GT(burner.pid, 0);

  zelkperf::CpuUsageCollector collector;
  Reading a{}, b{};
  MeasureAround(collector, burner.pid, a, b);
  ASSERT_GE(b.ticks, a.ticks + 20) << "the burner was given almost no processor time";

  zelkperf::CoreSampleMap cores;
  collector.GetCoreSamples(cores);
  const auto& group = cores[static_cast<std::uint32_t>(pos / 64)];
  ASSERT_GT(group.size(), pos % 64);
  // The processor was busy at least while the pinned child ran on it.
  const double hz = static_cast<double>(lp::ClockTicksPerSecond());
  const double own = static_cast<double>(b.ticks - a.ticks) / hz / (static_cast<double>(b.wall - a.wall) / 1e7) * 100.0;
  EXPECT_GE(static_cast<double>(group[pos % 64].usage_percent), own * 0.75);
  EXPECT_LE(group[pos % 64].usage_percent, 100u);
}

}  // namespace
