// What a tick costs beside the bare reads its figures need, at N = 1, 100,
// 1000 and 5000 monitored processes (sleeping children of this process),
// GPU off, in the two layouts a host gives: N main processes (a tick line of
// N segments), or this process as the one main with N children. A run that
// monitors fewer processes than asked (a snapshot that missed some) fails
// instead of giving a figure.
//
// BM_Tick: the worker's tick without its pause: the processor step (cores and
//   every monitored process), memory and disk, the history appends, and at
//   every 30th tick the report and the clean-up (amortised over the 30).
// BM_BareReads: one read each of what the library reads: /proc/stat,
//   meminfo, diskstats, the frequency source at the pace the layer reads it,
//   and each monitored process's /proc/<pid>/stat.
// BM_WorkerBesideReferences: the collector's own worker thread (its CPU time
//   per tick from the thread's schedstat, pause, report and clean-up every
//   10 ticks included) at 100 ms and 1 s, in turn with two references at the
//   same pace on a thread that pauses as the worker does: the bare reads
//   (open, read, close) and the same reads through descriptors kept open and
//   read again with pread (the floor), under soft descriptor limits of 1024
//   (the common default: the layer's budget keeps about 250 descriptors) and
//   20000 (the worker and the paced reads run under the limit; the floor,
//   which needs a descriptor per file, under the limit the bench was given).
// Counters: cpu_us_per_tick (this thread's CPU time), allocs_per_tick
//   (operator new calls per tick, the report's and clean-up's included).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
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
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/api/memory.h"
#include "platform/linux/sources/pid_stat.h"
#include "platform/linux/api/processor_test_hooks.h"
#include "platform/linux/sources/processor_files.h"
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
  // mains: the PIDs to start with, as main processes.
  explicit TickReplica(const std::vector<std::uint32_t>& mains) {
    memory.Init();
    hooks.query_all_processes = [](std::vector<zelkperf::ProcessInfo>& out) {
      return zelkperf::QueryAllProcesses(out);
    };
    hooks.register_process = [this](std::uint32_t pid) { cpu.RegisterProcess(pid); };
    hooks.unregister_process = [this](std::uint32_t pid) { cpu.UnregisterProcess(pid); };
    hooks.is_alive = [](std::uint32_t pid) { return zelkperf::ProcessIsAlive(pid); };
    const std::vector<const char*> names(mains.size(), "bench");
    zelkperf::SetUpMonitoredProcesses(tables, mains.data(), names.data(), static_cast<std::int32_t>(mains.size()),
                                      hooks, log);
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

void PerTickCounters(benchmark::State& state, double cpu_ns, std::uint64_t allocs) {
  const double n = static_cast<double>(state.iterations());
  if (n <= 0) return;
  state.counters["cpu_us_per_tick"] = cpu_ns / n / 1e3;
  state.counters["allocs_per_tick"] = static_cast<double>(allocs) / n;
}

// The main processes of a run: this process (one main with N children), or
// the N children themselves.
std::vector<std::uint32_t> Mains(const zelkbench::Sleepers& children, bool n_mains) {
  if (!n_mains) return {static_cast<std::uint32_t>(::getpid())};
  return zelkbench::MonitoredPids(children.pids(), false);
}

// False (and the run failed) when fewer processes are monitored than asked.
bool MonitorsAll(benchmark::State& state, std::size_t monitored, std::size_t asked) {
  if (monitored >= asked) return true;
  const std::string what = "monitored " + std::to_string(monitored) + " of " + std::to_string(asked);
  state.SkipWithError(what.c_str());
  return false;
}

void BM_Tick(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool n_mains = state.range(1) != 0;
  zelkbench::Sleepers children(n);
  TickReplica tick(Mains(children, n_mains));
  if (!MonitorsAll(state, tick.monitored(), static_cast<std::size_t>(n) + (n_mains ? 0 : 1))) return;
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
BENCHMARK(BM_Tick)
    ->ArgNames({"N", "mains"})
    ->ArgsProduct({{1, 100, 1000, 5000}, {0}})
    ->Args({1000, 1})
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

void BM_BareReads(benchmark::State& state) {
  zelkbench::Sleepers children(static_cast<int>(state.range(0)));
  auto reads = std::make_unique<BareReads>(children.pids());
  if (!MonitorsAll(state, reads->size(), children.pids().size() + 1)) return;
  const std::uint64_t allocs = zelktest::g_new_calls.load();
  const double cpu_ns = ThreadCpuNs();
  for (auto _ : state) reads->Once();
  PerTickCounters(state, ThreadCpuNs() - cpu_ns, zelktest::g_new_calls.load() - allocs);
  state.counters["monitored"] = static_cast<double>(reads->size());
}
BENCHMARK(BM_BareReads)
    ->ArgName("N")
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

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

constexpr std::int32_t kTicksPerWorkerReport = 10;

// The worker thread's own CPU time per tick over `ticks` ticks at
// interval_ms, from its first completed tick on (reports and clean-ups
// every 10 ticks included), monitoring `mains` and their descendants;
// negative when no worker thread was found. monitored gets the processes
// the collector monitors.
double WorkerCpuNsPerTick(std::uint32_t ticks, std::int32_t interval_ms, const std::vector<std::uint32_t>& mains,
                          std::size_t& monitored) {
  zelkperf::PerfCollector collector;
  const CollectConfig config{kTicksPerWorkerReport, interval_ms};
  collector.Configure(&config);
  collector.Init(nullptr, &HostCallbackThatDropsText, false);
  const std::set<long> before = ThreadIds();
  const std::vector<const char*> names(mains.size(), "bench");
  collector.Start(mains.data(), names.data(), static_cast<std::int32_t>(mains.size()));
  monitored = collector.monitored_for_test();
  long worker = -1;
  for (long id : ThreadIds()) {
    if (before.count(id) == 0) worker = id;
  }
  double per_tick = -1;
  if (worker >= 0) {
    while (collector.ticks_completed_for_test() < 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::uint32_t first = collector.ticks_completed_for_test();
    const double start = TaskCpuNs(worker);
    while (collector.ticks_completed_for_test() < first + ticks) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const std::uint32_t last = collector.ticks_completed_for_test();
    per_tick = (TaskCpuNs(worker) - start) / static_cast<double>(last - first);
  }
  collector.Stop();
  collector.Uninit();
  return per_tick;
}

// Reads on a thread of their own that pauses as the worker does (one timed
// wait on a condition variable per tick): what any sampler at that period
// costs at least, its wake-ups included. CPU ns per tick.
template <class Reads>
double PacedCpuNsPerTick(const std::vector<pid_t>& pids, bool with_self, std::uint32_t ticks,
                         std::int32_t interval_ms) {
  double spent = 0;
  std::thread sampler([&] {
    auto reads = std::make_unique<Reads>(pids, with_self);
    std::mutex lock;
    std::condition_variable wake;
    const auto pause = [&] {
      std::unique_lock<std::mutex> guard(lock);
      wake.wait_until(guard, std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms),
                      [] { return false; });
    };
    // Outside the window, as for the worker: Start's baseline reading and,
    // one interval later, the first tick. The frequency source's own pace
    // then falls on the same ticks of the window for both: a source read
    // every 5 s is read twice in ten ticks of 1 s after such a start, and
    // once when the window starts at the baseline.
    reads->Once();
    pause();
    reads->Once();
    pause();
    const double start = ThreadCpuNs();
    for (std::uint32_t i = 0; i < ticks; ++i) {
      reads->Once();
      pause();
    }
    spent = ThreadCpuNs() - start;
  });
  sampler.join();
  return spent / ticks;
}

// The worker beside its two references, in one run and in turn (the order
// rotates with each repetition), so that the machine's load falls on all
// three alike: the paced open/read/close reads of every file the library
// reads (BareReads) and the same reads through descriptors kept open
// (KeptReads, the floor). Arguments: N monitored processes, the interval, a
// soft RLIMIT_NOFILE for the worker and the paced reads (0: as it is), which
// bounds the layer's budget, and the layout (1: N main processes, 0: this
// process as the main one with N children).
void BM_WorkerBesideReferences(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto interval_ms = static_cast<std::int32_t>(state.range(1));
  const auto soft_limit = static_cast<rlim_t>(state.range(2));
  const bool n_mains = state.range(3) != 0;
  // About three seconds of ticks per subject at 100 ms, and a report's worth.
  const std::uint32_t ticks = interval_ms >= 1000 ? 10 : 30;
  static int rotation = 0;
  zelkbench::Sleepers children(n);
  const std::vector<std::uint32_t> mains = Mains(children, n_mains);
  const std::size_t asked = static_cast<std::size_t>(n) + (n_mains ? 0 : 1);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  if (soft_limit != 0) low.rlim_cur = soft_limit;
  if (soft_limit != 0 && soft_limit > saved.rlim_max) {
    state.SkipWithError("the hard descriptor limit is below the soft limit asked for");
    return;
  }
  double ns[3] = {0, 0, 0};
  std::size_t monitored = 0;
  bool floor_complete = true;
  for (auto _ : state) {
    const int first = rotation++ % 3;
    for (int k = 0; k < 3; ++k) {
      const int subject = (first + k) % 3;
      if (subject == 2) {
        // The floor keeps a descriptor per file: under the limit as given.
        ns[2] = PacedCpuNsPerTick<zelkbench::KeptReads>(children.pids(), !n_mains, ticks, interval_ms);
        zelkbench::KeptReads probe(children.pids(), !n_mains);
        floor_complete = floor_complete && probe.complete();
        continue;
      }
      ::setrlimit(RLIMIT_NOFILE, &low);
      if (subject == 0) ns[0] = WorkerCpuNsPerTick(ticks, interval_ms, mains, monitored);
      if (subject == 1) ns[1] = PacedCpuNsPerTick<BareReads>(children.pids(), !n_mains, ticks, interval_ms);
      ::setrlimit(RLIMIT_NOFILE, &saved);
      if (subject == 0 && monitored < asked) break;
    }
    if (monitored < asked) break;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  if (!MonitorsAll(state, monitored, asked)) return;
  if (ns[0] < 0) {
    state.SkipWithError("no worker thread");
    return;
  }
  if (!floor_complete) {
    state.SkipWithError("the floor could not keep a descriptor per file");
    return;
  }
  state.counters["worker_us_per_tick"] = ns[0] / 1e3;
  state.counters["bare_us_per_tick"] = ns[1] / 1e3;
  state.counters["kept_us_per_tick"] = ns[2] / 1e3;
  state.counters["monitored"] = static_cast<double>(monitored);
}
BENCHMARK(BM_WorkerBesideReferences)
    ->ArgNames({"N", "interval_ms", "soft_limit", "mains"})
    ->ArgsProduct({{1, 100, 1000, 5000}, {100, 1000}, {1024, 20000}, {1}})
    ->ArgsProduct({{1, 1000}, {100}, {1024, 20000}, {0}})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using zelkbench::Ratio;
  std::vector<Ratio> ratios;
  for (const char* n : {"1", "100", "1000", "5000"}) {
    const std::string bare = std::string("BM_BareReads/N:") + n;
    ratios.push_back({std::string("BM_Tick/N:") + n + "/mains:0", bare, 1.3, "cpu_us_per_tick"});
  }
  // The worker against the paced open/read/close reads, with the goal of
  // each N, and against the kept-descriptor floor.
  const struct {
    const char* n;
    double goal;
  } worker_goals[] = {{"1", 1.0}, {"100", 1.0}, {"1000", 0.7}, {"5000", 0.7}};
  for (const char* mains : {"1", "0"}) {
    for (const char* limit : {"1024", "20000"}) {
      for (const char* interval : {"100", "1000"}) {
        for (const auto& g : worker_goals) {
          const std::string run = std::string("BM_WorkerBesideReferences/N:") + g.n + "/interval_ms:" + interval +
                                  "/soft_limit:" + limit + "/mains:" + mains + "/iterations:1";
          ratios.push_back({run, run, g.goal, "worker_us_per_tick", false, "bare_us_per_tick"});
          ratios.push_back({run, run, 0, "worker_us_per_tick", false, "kept_us_per_tick"});
        }
      }
    }
  }
  return zelkbench::RunWithRatios(argc, argv, ratios);
}
