// BuildReport for a full window: the tick unit after 30 real ticks of this
// machine's processors and 10 main processes with 5 children each (sleeping
// processes), its report handed to the log (no file, no callback), beside one
// tick's bare reads for the same 60 processes. BM_TickLinesWithMemoryLists
// formats a window of the same shape that had high memory load: the tick
// lines, a process snapshot and the two memory lists.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "zelkperf_collect/core/sample_history.h"
#include "zelkperf_collect/core/tick_collector.h"
#include "zelkperf_collect/log/collector_log.h"
#include "zelkperf_collect/process/memory_lists.h"
#include "zelkperf_collect/process/process_tables.h"
#include "zelkperf_collect/report/report.h"
#include "zelkperf_collect/system/system_memory_monitor.h"

namespace {

// Sets both how many ticks are gathered and the window length given to the report calls.
constexpr int kTicks = 30;
// 10 mains with 5 children each make 10 * (1 + 5) = 60 processes. The 60 in BM_BareReads' argument
// and in main's run names is written by hand, so it must follow any change here.
constexpr int kMains = 10;
constexpr int kChildrenEach = 5;

// A filled window made without sampling: the PIDs are invented (1000 to 1059), and tables and
// history must use the same ones for the figures to find their processes.
struct Window {
  zelkperf::SampleHistory history;
  zelkperf::ProcessTables tables;

  Window() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    std::uint32_t pid = 1000;
    for (int m = 0; m < kMains; ++m) {
      const std::uint32_t main = pid++;
      tables.main_processes[main] = "main-" + std::to_string(m);
      for (int c = 0; c < kChildrenEach; ++c) {
        const std::uint32_t child = pid++;
        tables.child_processes[child] = "child";
        tables.parent_by_child[child] = main;
        // A child is entered in three maps, by PID, by parent and under its parent's list, and
        // they have to agree.
        tables.child_pids_by_parent[main].push_back(child);
      }
    }
    for (int t = 0; t < kTicks; ++t) {
      // SYSTEMTIME has the weekday third: this is Wednesday 23 December 2026, 21:15. The tick
      // number serves as the seconds, which holds while kTicks is at most 60.
      SYSTEMTIME time{2026, 12, 3, 23, 21, 15, static_cast<WORD>(t), 123};
      zelkperf::CoreSampleMap cores;
      auto& list = cores[0];
      for (DWORD j = 0; j < info.dwNumberOfProcessors; ++j) {
        // Varies by processor and tick but stays in 0 to 99: processor 3 at tick 5 gets (21 + 5) %
        // 100 = 26.
        list.push_back({static_cast<std::uint32_t>((j * 7 + t) % 100), 3000, 2400});
      }
      zelkperf::ProcessCpuMap processes;
      // Spreads values from 0 to 20.4: PID 1000 gives 12 * 1.7 = 20.4, PID 1001 gives 0.
      for (std::uint32_t p = 1000; p < pid; ++p) processes[p] = (p % 13) * 1.7;
      history.core_history.push_back({time, std::move(cores)});
      history.process_cpu_history.push_back({time, std::move(processes)});
      zelkperf::SystemMemorySample memory{};
      memory.total_bytes = 24ull << 30;
      memory.used_bytes = 20ull << 30;
      // Worked out by hand from 20 / 24, so it must change with the two sizes above.
      memory.used_percent = 83.3;
      history.memory_history.push_back({time, memory});
      history.disk_history.push_back({time, zelkperf::DiskSample{}});
    }
  }
};

void BM_BuildReport(benchmark::State& state) {
  // The families must be running before SetUpMonitoredProcesses takes its snapshot, since only the
  // parents are passed in and the children are found from there.
  zelkbench::Families families(kMains, kChildrenEach);
  zelkperf::CpuUsageCollector cpu;
  zelkperf::SystemMemoryMonitor memory;
  zelkperf::DiskMonitor disk;
  zelkperf::NativeAdapterCollect adapters;  // GPU off
  zelkperf::ProcessTables tables;
  zelkperf::CollectorLog log;
  memory.Init();
  std::vector<std::uint32_t> pids;
  std::vector<const char*> names;
  for (pid_t pid : families.parents()) {
    pids.push_back(static_cast<std::uint32_t>(pid));
    names.push_back("zk-parent");
  }
  zelkperf::ProcessHooks hooks;
  // Only these two hooks are filled: the clean-up that needs the others is not run here.
  hooks.query_all_processes = [](std::vector<zelkperf::ProcessInfo>& out) { return zelkperf::QueryAllProcesses(out); };
  hooks.register_process = [&](std::uint32_t pid) { cpu.RegisterProcess(pid); };
  zelkperf::SetUpMonitoredProcesses(tables, pids.data(), names.data(), static_cast<std::int32_t>(pids.size()), hooks,
                                    log);
  zelkperf::TickCollector unit(cpu, memory, disk, adapters, tables);
  // The baseline reading, taken before the first tick so that this tick has something to compare
  // with.
  cpu.Sample();
  for (int t = 0; t < kTicks; ++t) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    unit.CollectSample(now);
  }
  std::string text;
  // BuildReport leaves the history in place (ClearHistory is a separate call), so each iteration
  // reports the same 30 ticks.
  for (auto _ : state) unit.BuildReport(kTicks, log);
  // Composed once more outside the timed loop, just to learn the report's size.
  unit.ComposeReport(kTicks, text);
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["processes"] = static_cast<double>(tables.main_processes.size() + tables.child_processes.size());
}
BENCHMARK(BM_BuildReport)->Unit(benchmark::kMicrosecond);

void BM_TickLinesWithMemoryLists(benchmark::State& state) {
  Window window;
  zelkperf::CollectorLog log;
  zelkperf::SystemMemoryMonitor memory;
  memory.Init();
  std::string text;
  for (auto _ : state) {
    zelkperf::FormatTickLines(window.history, window.tables, kTicks, false, text);
    // The snapshot behind the lists is of the machine's real processes, so this part's cost grows
    // with what is running, unlike the tick lines.
    text +=
        zelkperf::FormatMemoryLists(zelkperf::kMemoryListCount,
                                    memory.BuildMemoryReport(zelkperf::kMemoryListCount, window.tables.main_processes,
                                                             window.tables.child_processes),
                                    window.tables);
    log.LogText(text);
  }
}
BENCHMARK(BM_TickLinesWithMemoryLists)->Unit(benchmark::kMicrosecond);

void BM_BareReads(benchmark::State& state) {
  // Starts 10 * 6 - 1 = 59 children, because BareReads also reads this process, which makes 60.
  zelkbench::Sleepers children(kMains * (kChildrenEach + 1) - 1);
  zelkbench::BareReads reads(children.pids());
  for (auto _ : state) reads.Once();
}
// The argument only names the run; the body takes its count from the constants.
BENCHMARK(BM_BareReads)->ArgName("N")->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zelkbench::RunWithRatios(
      argc, argv,
      {{"BM_BuildReport", "BM_BareReads/N:60", 0, ""}, {"BM_TickLinesWithMemoryLists", "BM_BareReads/N:60", 0, ""}});
}
