// One tick's memory and disk queries against this machine's /proc: class 2
// twice (memory, then I/O) and class 21, with fresh file reads each tick.
// The allocs_per_tick counter shows that reading and parsing allocate nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "platform/linux/api/memory.h"
#include "counting_new.h"

namespace {

using namespace zelkplat::nt;
namespace mem = zelkplat::linux_layer::internal;

void QueryTick() {
  unsigned char performance[344];
  unsigned char cache[64];
  benchmark::DoNotOptimize(
      ZBZwQuerySystemInformation(kSystemPerformanceInformation, performance, sizeof(performance), nullptr));
  benchmark::DoNotOptimize(
      ZBZwQuerySystemInformation(kSystemPerformanceInformation, performance, sizeof(performance), nullptr));
  benchmark::DoNotOptimize(ZBZwQuerySystemInformation(kSystemFileCacheInformation, cache, sizeof(cache), nullptr));
}

void BM_MemoryAndDiskTick(benchmark::State& state) {
  QueryTick();  // the first call sizes the buffers and lists the disks
  const long before = zelktest::g_new_calls.load();
  for (auto _ : state) {
    mem::ForgetRecentMemoryReadsForTesting();
    QueryTick();
  }
  state.counters["allocs_per_tick"] = benchmark::Counter(static_cast<double>(zelktest::g_new_calls.load() - before) /
                                                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MemoryAndDiskTick);

// Only the reads a tick repeats within the reuse window.
void BM_RepeatedWithinTick(benchmark::State& state) {
  unsigned char performance[344];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ZBZwQuerySystemInformation(kSystemPerformanceInformation, performance, sizeof(performance), nullptr));
  }
}
BENCHMARK(BM_RepeatedWithinTick);

}  // namespace

BENCHMARK_MAIN();
