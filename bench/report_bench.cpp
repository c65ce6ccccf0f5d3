// BuildReport for a full window: 30 ticks of this machine's processors and
// 10 main processes with 5 children each, formatted and handed to the log
// (no file, no callback), beside one tick's bare reads for the same 60
// processes. BM_ReportWithMemoryLists adds what a window of high memory
// load appends: a process snapshot and the two memory lists.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "core/sample_history.h"
#include "log/collector_log.h"
#include "process/memory_lists.h"
#include "process/process_tables.h"
#include "report/report.h"
#include "system/system_memory_monitor.h"

namespace {

constexpr int kTicks = 30;
constexpr int kMains = 10;
constexpr int kChildrenEach = 5;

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
        tables.child_pids_by_parent[main].push_back(child);
      }
    }
    for (int t = 0; t < kTicks; ++t) {
      SYSTEMTIME time{2026, 12, 3, 23, 21, 15, static_cast<WORD>(t), 123};
      zelkperf::CoreSampleMap cores;
      auto& list = cores[0];
      for (DWORD j = 0; j < info.dwNumberOfProcessors; ++j) {
        list.push_back({static_cast<std::uint32_t>((j * 7 + t) % 100), 3000, 2400});
      }
      zelkperf::ProcessCpuMap processes;
      for (std::uint32_t p = 1000; p < pid; ++p) processes[p] = (p % 13) * 1.7;
      history.core_history.push_back({time, std::move(cores)});
      history.process_cpu_history.push_back({time, std::move(processes)});
      zelkperf::SystemMemorySample memory{};
      memory.total_bytes = 24ull << 30;
      memory.used_bytes = 20ull << 30;
      memory.used_percent = 83.3;
      history.memory_history.push_back({time, memory});
      history.disk_history.push_back({time, zelkperf::DiskSample{}});
    }
  }
};

void BM_BuildReport(benchmark::State& state) {
  Window window;
  zelkperf::CollectorLog log;
  std::string text;
  for (auto _ : state) {
    zelkperf::FormatTickLines(window.history, window.tables, kTicks, false, text);
    log.LogText(text);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BuildReport)->Unit(benchmark::kMicrosecond);

void BM_ReportWithMemoryLists(benchmark::State& state) {
  Window window;
  zelkperf::CollectorLog log;
  zelkperf::SystemMemoryMonitor memory;
  memory.Init();
  std::string text;
  for (auto _ : state) {
    zelkperf::FormatTickLines(window.history, window.tables, kTicks, false, text);
    text += zelkperf::FormatMemoryLists(
        zelkperf::kMemoryListCount,
        memory.BuildMemoryReport(zelkperf::kMemoryListCount, window.tables.main_processes,
                                 window.tables.child_processes),
        window.tables);
    log.LogText(text);
  }
}
BENCHMARK(BM_ReportWithMemoryLists)->Unit(benchmark::kMicrosecond);

void BM_BareReads(benchmark::State& state) {
  zelkbench::Sleepers children(kMains * (kChildrenEach + 1) - 1);
  zelkbench::BareReads reads(children.pids());
  for (auto _ : state) reads.Once();
}
BENCHMARK(BM_BareReads)->ArgName("N")->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zelkbench::RunWithRatios(argc, argv,
                                  {{"BM_BuildReport", "BM_BareReads/N:60", 0, ""},
                                   {"BM_ReportWithMemoryLists", "BM_BareReads/N:60", 0, ""}});
}
