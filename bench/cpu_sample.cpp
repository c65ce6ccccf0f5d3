// One CpuUsageCollector::Sample (per-core load and frequency, one registered
// process) against the bare reads it needs: /proc/stat, the current-frequency
// source the layer picked, the cpufreq statistics where there are any, and
// the process's /proc/<pid>/stat. "allocs" counts operator new calls per
// iteration; the rebuilt previous-times map costs one per registered process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/linux/sources/pid_stat.h"
#include "platform/linux/api/processor_test_hooks.h"
#include "platform/linux/sources/processor_files.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"
#include "counting_new.h"

namespace {

namespace lc = zelkplat::linux_layer::internal;

void BM_CollectorSample(benchmark::State& state) {
  zelkperf::CpuUsageCollector collector;
  collector.RegisterProcess(static_cast<std::uint32_t>(getpid()));
  for (int i = 0; i < 3; ++i) collector.Sample();  // warm-up: buffers are made here
  const std::uint64_t before = zelktest::g_new_calls.load();
  for (auto _ : state) collector.Sample();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(zelktest::g_new_calls.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CollectorSample);

void BM_BareReads(benchmark::State& state) {
  lc::ProcessorSources sources;
  sources.Open();
  const lc::MhzPlan plan = zelkplat::linux_layer::CurrentMhzPlan();
  const auto pid = static_cast<std::uint32_t>(getpid());
  lc::StateTotals totals;
  zelkplat::linux_layer::internal::PidStat stat;
  const std::uint64_t before = zelktest::g_new_calls.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sources.ReadStat());
    // A slow-paced source is not part of a tick's cost.
    if (plan.refresh_ns == 0 && plan.source == lc::MhzSource::kScalingCurFreq) sources.ReadScalingCurFreq();
    if (plan.refresh_ns == 0 && plan.source == lc::MhzSource::kCpuinfo) sources.ReadCpuinfo();
    for (std::size_t p = 0; p < sources.PolicyCount(); ++p) sources.ReadTimeInState(p, totals);
    benchmark::DoNotOptimize(zelkplat::linux_layer::internal::ReadPidStat(pid, stat));
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(zelktest::g_new_calls.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BareReads);

}  // namespace

BENCHMARK_MAIN();
