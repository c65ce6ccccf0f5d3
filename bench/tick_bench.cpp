// What a tick costs beside the bare reads its figures need, at N = 1, 100 and
// 1000 monitored child processes (sleeping children of this process, under
// this process as the main one), GPU off.
//
// BM_Tick: the worker's tick without its pause: the processor step (cores and
//   every monitored process), memory and disk, the history appends, and at
//   every 30th tick the report and the clean-up (amortised over the 30).
// BM_BareReads: one read each of /proc/stat, meminfo, vmstat, diskstats, the
//   frequency source at the pace the layer reads it, and each monitored
//   process's /proc/<pid>/stat.
// BM_WorkerThread: the collector's own worker thread at a 20 ms interval for
//   300 ticks; its CPU time (from the thread's schedstat) per tick, pause,
//   report and clean-up included.
// BM_PacedBareReads: the bare reads on a thread of their own that pauses as
//   the worker does (one timed wait on a condition variable per tick): what
//   any sampler at that period costs at least, its wake-ups included.
// Counters: cpu_us_per_tick (this thread's CPU time), allocs_per_tick
//   (operator new calls per tick, the report's and clean-up's included).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "bench_support.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "zelkperf_collect/core/tick_collector.h"
#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/log/collector_log.h"
#include "platform/linux/proc_sys.h"
#include "platform/linux/memory_info.h"
#include "platform/linux/pid_stat.h"
#include "platform/linux/processor_info.h"
#include "platform/linux/processor_sources.h"
#include "zelkperf_collect/process/process_tables.h"
#include "zelkperf_collect/report/report.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"
#include "zelkperf_collect/system/system_memory_monitor.h"
#include "counting_new.h"

namespace {

namespace lc = zelkplat::linux_layer::internal;
using zelkbench::BareReads;
using zelkbench::ThreadCpuNs;

constexpr int kTicksPerReport = 30;

// The tick as the worker runs it: the collector's tick unit over its own
// samplers and tables, with the report and the clean-up every 30th tick.
class TickReplica {
 public:
  TickReplica() {
    memory.Init();
    hooks.query_all_processes = [](std::vector<zelkperf::ProcessInfo>& out) {
      return zelkperf::QueryAllProcesses(out);
    };
    hooks.register_process = [this](std::uint32_t pid) { cpu.RegisterProcess(pid); };
    hooks.unregister_process = [this](std::uint32_t pid) { cpu.UnregisterProcess(pid); };
    hooks.is_alive = [](std::uint32_t pid) { return zelkperf::ProcessIsAlive(pid); };
    const auto self = static_cast<std::uint32_t>(::getpid());
    const char* name = "bench";
    zelkperf::SetUpMonitoredProcesses(tables, &self, &name, 1, hooks, log);
    cpu.Sample();
  }
  std::size_t monitored() const { return tables.main_processes.size() + tables.child_processes.size(); }

  void Tick() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    unit.CollectSample(now);
    if (++ticks % kTicksPerReport == 0) {
      unit.BuildReport(kTicksPerReport, log);
      unit.ClearHistory();
      zelkperf::CleanupDeadProcesses(tables, hooks, log);
    }
  }

 private:
  zelkperf::CpuUsageCollector cpu;
  zelkperf::SystemMemoryMonitor memory;
  zelkperf::DiskMonitor disk;
  zelkperf::NativeAdapterCollect adapters;  // GPU off: never initialised
  zelkperf::ProcessTables tables;
  zelkperf::TickCollector unit{cpu, memory, disk, adapters, tables};
  zelkperf::ProcessHooks hooks;
  zelkperf::CollectorLog log;  // no file, no callback: the text is made and dropped
  std::uint64_t ticks = 0;
};

constexpr std::int32_t kWorkerIntervalMs = 20;
constexpr std::uint32_t kWorkerTicks = 300;


void PerTickCounters(benchmark::State& state, double cpu_ns, std::uint64_t allocs) {
  const double n = static_cast<double>(state.iterations());
  if (n <= 0) return;
  state.counters["cpu_us_per_tick"] = cpu_ns / n / 1e3;
  state.counters["allocs_per_tick"] = static_cast<double>(allocs) / n;
}

void BM_Tick(benchmark::State& state) {
  zelkbench::Sleepers children(static_cast<int>(state.range(0)));
  TickReplica tick;
  // Warm-up: buffers are made and a whole window is gone through.
  for (int i = 0; i < kTicksPerReport + 3; ++i) tick.Tick();
  const std::uint64_t allocs = zelktest::g_new_calls.load();
  const double cpu = ThreadCpuNs();
  // Whole windows, so that every report and clean-up is in the figure.
  while (state.KeepRunningBatch(kTicksPerReport)) {
    for (int i = 0; i < kTicksPerReport; ++i) tick.Tick();
  }
  PerTickCounters(state, ThreadCpuNs() - cpu, zelktest::g_new_calls.load() - allocs);
  state.counters["monitored"] = static_cast<double>(tick.monitored());
}
BENCHMARK(BM_Tick)->ArgName("N")->Arg(1)->Arg(100)->Arg(1000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void BM_BareReads(benchmark::State& state) {
  zelkbench::Sleepers children(static_cast<int>(state.range(0)));
  auto reads = std::make_unique<BareReads>(children.pids());
  const std::uint64_t allocs = zelktest::g_new_calls.load();
  const double cpu_ns = ThreadCpuNs();
  for (auto _ : state) reads->Once();
  PerTickCounters(state, ThreadCpuNs() - cpu_ns, zelktest::g_new_calls.load() - allocs);
  state.counters["monitored"] = static_cast<double>(reads->size());
}
BENCHMARK(BM_BareReads)->ArgName("N")->Arg(1)->Arg(100)->Arg(1000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

std::set<long> ThreadIds() {
  std::set<long> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ids.insert(std::strtol(e->d_name, nullptr, 10));
    }
    ::closedir(dir);
  }
  return ids;
}

// CPU time of one of this process's threads in ns (schedstat's first field).
double TaskCpuNs(long tid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/schedstat", tid);
  char text[128] = {};
  lc::ReadSmallFile(path, text, sizeof(text));
  return std::strtod(text, nullptr);
}

void HostCallbackThatDropsText(const char*) {}


void BM_WorkerThread(benchmark::State& state) {
  zelkbench::Sleepers children(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zelkperf::PerfCollector collector;
    const CollectConfig config{kTicksPerReport, kWorkerIntervalMs};
    collector.Configure(&config);
    collector.Init(nullptr, &HostCallbackThatDropsText, false);
    const std::set<long> before = ThreadIds();
    const auto self = static_cast<std::uint32_t>(::getpid());
    const char* name = "bench";
    collector.Start(&self, &name, 1);
    long worker = -1;
    for (long id : ThreadIds()) {
      if (before.count(id) == 0) worker = id;
    }
    if (worker < 0) {
      state.SkipWithError("no worker thread");
      break;
    }
    // From the first completed tick on, over kTicks ticks.
    while (collector.ticks_completed_for_test() < 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::uint32_t first = collector.ticks_completed_for_test();
    const double start = TaskCpuNs(worker);
    while (collector.ticks_completed_for_test() < first + kWorkerTicks) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const std::uint32_t last = collector.ticks_completed_for_test();
    const double spent = TaskCpuNs(worker) - start;
    collector.Stop();
    collector.Uninit();
    state.counters["cpu_us_per_tick"] = spent / static_cast<double>(last - first) / 1e3;
  }
}
BENCHMARK(BM_WorkerThread)->ArgName("N")->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PacedBareReads(benchmark::State& state) {
  zelkbench::Sleepers children(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    double spent = 0;
    std::thread sampler([&] {
      auto reads = std::make_unique<BareReads>(children.pids());
      std::mutex lock;
      std::condition_variable wake;
      reads->Once();
      const double start = ThreadCpuNs();
      for (std::uint32_t i = 0; i < kWorkerTicks; ++i) {
        reads->Once();
        std::unique_lock<std::mutex> guard(lock);
        wake.wait_until(guard, std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkerIntervalMs),
                        [] { return false; });
      }
      spent = ThreadCpuNs() - start;
    });
    sampler.join();
    state.counters["cpu_us_per_tick"] = spent / kWorkerTicks / 1e3;
  }
}
BENCHMARK(BM_PacedBareReads)->ArgName("N")->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using zelkbench::Ratio;
  std::vector<Ratio> ratios;
  for (const char* n : {"1", "100", "1000"}) {
    const std::string bare = std::string("BM_BareReads/N:") + n;
    ratios.push_back({std::string("BM_Tick/N:") + n, bare, 1.3, "cpu_us_per_tick"});
    const std::string worker = std::string("BM_WorkerThread/N:") + n + "/iterations:1";
    ratios.push_back({worker, bare, 0, "cpu_us_per_tick"});
    ratios.push_back({worker, std::string("BM_PacedBareReads/N:") + n + "/iterations:1", 1.3, "cpu_us_per_tick"});
  }
  return zelkbench::RunWithRatios(argc, argv, ratios);
}
