// The candidate sources of the processor answers on this machine: one read
// of /proc/stat (paid every tick anyway), every CPU's scaling_cur_freq,
// /proc/cpuinfo and the cpufreq statistics. The layer picks its current-
// frequency source from one measured read of each; the pick is printed in
// the context as "mhz_plan".
#include <benchmark/benchmark.h>

#include <string>

#include "platform/linux/api/processor_test_hooks.h"
#include "platform/linux/sources/processor_files.h"

namespace {

namespace lc = zelkplat::linux_layer::internal;

// One instance shared by main and the benchmarks, opened on the first call and never deleted, so
// no destructor runs at exit. main makes that first call, which keeps Open() out of the timed
// loops.
lc::ProcessorSources& Sources() {
  static lc::ProcessorSources* sources = [] {
    auto* s = new lc::ProcessorSources();
    s->Open();
    return s;
  }();
  return *sources;
}

void BM_ProcStat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Sources().ReadStat());
}
BENCHMARK(BM_ProcStat);

void BM_ScalingCurFreqAllCpus(benchmark::State& state) {
  if (!Sources().HasScalingCurFreq()) {
    state.SkipWithError("no scaling_cur_freq on this machine");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Sources().ReadScalingCurFreq());
  // An iteration covers all CPUs; dividing its time by this count gives the cost per CPU.
  state.counters["cpus"] = static_cast<double>(Sources().Count());
}
BENCHMARK(BM_ScalingCurFreqAllCpus);

void BM_Cpuinfo(benchmark::State& state) {
  if (!Sources().HasCpuinfoMhz()) {
    state.SkipWithError("no cpu MHz in /proc/cpuinfo on this machine");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Sources().ReadCpuinfo());
}
BENCHMARK(BM_Cpuinfo);

void BM_TimeInStateAllPolicies(benchmark::State& state) {
  if (Sources().PolicyCount() == 0) {
    state.SkipWithError("no cpufreq stats/time_in_state on this machine");
    return;
  }
  // Made once outside the loop, so its construction is not timed and each read reuses it.
  lc::StateTotals totals;
  for (auto _ : state) {
    for (std::size_t p = 0; p < Sources().PolicyCount(); ++p) {
      benchmark::DoNotOptimize(Sources().ReadTimeInState(p, totals));
    }
  }
  state.counters["policies"] = static_cast<double>(Sources().PolicyCount());
}
BENCHMARK(BM_TimeInStateAllPolicies);

// kNone and any value outside the enum fall through to "none"; without a default label the
// compiler can warn when a new enumerator is not handled.
const char* SourceName(lc::MhzSource s) {
  switch (s) {
    case lc::MhzSource::kScalingCurFreq: return "scaling_cur_freq";
    case lc::MhzSource::kCpuinfo: return "/proc/cpuinfo";
    case lc::MhzSource::kNone: break;
  }
  return "none";
}

}  // namespace

int main(int argc, char** argv) {
  const lc::MhzPlan plan = zelkplat::linux_layer::CurrentMhzPlan();
  std::string text = SourceName(plan.source);
  // Zero means a read on every call. Otherwise whole milliseconds, rounded down: 250000000 gives
  // ", every 250 ms", and anything under 1000000 shows as 0 ms.
  text += plan.refresh_ns == 0 ? ", every call" : ", every " + std::to_string(plan.refresh_ns / 1000000) + " ms";
  // Context has to be added before the run starts, since the reporter prints it ahead of the first
  // result.
  benchmark::AddCustomContext("mhz_plan", text);
  benchmark::AddCustomContext("cpus", std::to_string(Sources().Count()));
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever remains is a mistake
  // and ends the program with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
