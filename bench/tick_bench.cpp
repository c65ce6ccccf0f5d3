// One whole tick of the samplers (processors and monitored processes, memory,
// disk) against the bare reads its figures need: /proc/stat, meminfo, vmstat,
// diskstats, the cpufreq statistics where there are any, and each monitored
// process's stat. "allocs" counts operator new calls per iteration: the tick's
// own maps (history copies, the previous-times map) are the only ones.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "disk/disk_monitor.h"
#include "platform/linux/proc_sys.h"
#include "platform/linux/memory_info.h"
#include "platform/linux/pid_stat.h"
#include "platform/linux/processor_sources.h"
#include "system/cpu_usage_collector.h"
#include "system/system_memory_monitor.h"
#include "counting_new.h"

namespace {

namespace internal = zelkplat::linux_layer::internal;

void BM_CollectorTick(benchmark::State& state) {
  zelkperf::CpuUsageCollector cpu;
  zelkperf::SystemMemoryMonitor memory;
  zelkperf::DiskMonitor disk;
  memory.Init();
  cpu.RegisterProcess(static_cast<std::uint32_t>(getpid()));
  auto tick = [&] {
    // Real ticks are a second apart: no file read is reused between them.
    internal::ForgetRecentMemoryReadsForTesting();
    cpu.Sample();
    zelkperf::CoreSampleMap cores;
    cpu.GetCoreSamples(cores);
    zelkperf::ProcessCpuMap processes;
    cpu.GetProcessCpuUsage(processes);
    memory.Update();
    zelkperf::SystemMemorySample m{};
    memory.GetSample(m);
    disk.Update();
    zelkperf::DiskSample d{};
    disk.GetSample(d);
    benchmark::DoNotOptimize(m.used_bytes + d.read_bytes + cores.size() + processes.size());
  };
  for (int i = 0; i < 3; ++i) tick();  // buffers are made here
  const std::uint64_t before = zelktest::g_new_calls.load();
  for (auto _ : state) tick();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(zelktest::g_new_calls.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CollectorTick);

void BM_BareReadsOfATick(benchmark::State& state) {
  static char buffer[1 << 16];
  internal::ProcessorSources sources;
  sources.Open();
  internal::StateTotals totals;
  internal::PidStat stat;
  const auto pid = static_cast<std::uint32_t>(getpid());
  internal::PathBuffer path;
  auto read = [&](const char* suffix) {
    if (internal::BuildPath(path, internal::Root::kProc, "%s", suffix)) {
      benchmark::DoNotOptimize(internal::ReadSmallFile(path, buffer, sizeof(buffer)));
    }
  };
  const std::uint64_t before = zelktest::g_new_calls.load();
  for (auto _ : state) {
    read("/stat");
    read("/meminfo");
    read("/vmstat");
    read("/diskstats");
    for (std::size_t p = 0; p < sources.PolicyCount(); ++p) sources.ReadTimeInState(p, totals);
    benchmark::DoNotOptimize(internal::ReadPidStat(pid, stat));
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(zelktest::g_new_calls.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BareReadsOfATick);

}  // namespace

BENCHMARK_MAIN();
