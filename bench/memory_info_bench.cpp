// One tick's memory and disk queries against this machine's /proc: class 2
// twice (memory, then I/O) and class 21, with fresh file reads each tick.
// The allocs_per_tick counter shows that reading and parsing allocate nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/native_calls.h"
#include "base/nt_records.h"
#include "platform/linux/memory_info.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Counting replacements of the global allocation functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace zelkbase::nt;
namespace mem = zelkplat::linux_native::memory;

void QueryTick() {
  unsigned char performance[344];
  unsigned char cache[64];
  benchmark::DoNotOptimize(
      ZBZwQuerySystemInformation(kSystemPerformanceInformation, performance, sizeof(performance), nullptr));
  benchmark::DoNotOptimize(
      ZBZwQuerySystemInformation(kSystemPerformanceInformation, performance, sizeof(performance), nullptr));
  benchmark::DoNotOptimize(
      ZBZwQuerySystemInformation(kSystemFileCacheInformation, cache, sizeof(cache), nullptr));
}

void BM_MemoryAndDiskTick(benchmark::State& state) {
  QueryTick();  // the first call sizes the buffers and lists the disks
  const long before = g_allocations.load();
  for (auto _ : state) {
    mem::ForgetRecentReadsForTesting();
    QueryTick();
  }
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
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
