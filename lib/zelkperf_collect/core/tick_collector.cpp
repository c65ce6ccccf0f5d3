#include "zelkperf_collect/core/tick_collector.h"

#include "base/debug_log.h"
#include "platform/process_state.h"
#include "zelkperf_collect/gpu/gpu_step.h"
#include "zelkperf_collect/report/report.h"

namespace zelkperf {

TickCollector::TickCollector(CpuUsageCollector& cpu, SystemMemoryMonitor& memory, DiskMonitor& disk,
                             NativeAdapterCollect& adapters, const ProcessTables& tables)
    : cpu_collector_(cpu),
      memory_monitor_(memory),
      disk_monitor_(disk),
      adapter_collector_(adapters),
      tables_(tables) {}

void TickCollector::SetGpu(bool enabled, const LUID& preferred_adapter) {
  gpu_enabled_ = enabled;
  preferred_adapter_luid_ = preferred_adapter;
}

bool TickCollector::CollectSample(const SYSTEMTIME& time, const std::atomic<bool>* stop) {
  {
    // A file read per monitored process, and no host code: the layer need
    // not ask the kernel which process this is on every read.
    const zelkplat::ForkGenerationHeld one_reading;
    if (!SampleProcesses(time, stop)) return false;
  }
  // The GPU step may write warnings to the debug-output log (the callback).
  if (gpu_enabled_) SampleGpu(time);

  {
    const zelkplat::ForkGenerationHeld one_reading;
    memory_monitor_.Update();
    SystemMemorySample memory{};
    memory_monitor_.GetSample(memory);
    history_.memory_history.push_back({time, memory});

    disk_monitor_.Update();
    DiskSample disk{};
    disk_monitor_.GetSample(disk);
    history_.disk_history.push_back({time, disk});
  }

  WriteSamplerFailures();
  return true;
}

void TickCollector::WriteSamplerFailures() {
  // The samplers' failure records are behind their locks: read them only
  // when someone is listening.
  if (!zelkbase::utils::GetDebugLog().IsEnabled(zelkbase::utils::kDebugLogDebug)) return;
  const zelkbase::native::CallFailure cpu = cpu_collector_.LastFailure();
  failures_.Note(0, "processor sampler", cpu.call, cpu.status, cpu.when);
  const zelkbase::native::CallFailure memory = memory_monitor_.LastFailure();
  failures_.Note(1, "memory sampler", memory.call, memory.status, memory.when);
  const zelkbase::native::CallFailure disk = disk_monitor_.LastFailure();
  failures_.Note(2, "disk sampler", disk.call, disk.status, disk.when);
  if (gpu_enabled_) {
    const zelkbase::native::CallFailure gpu = adapter_collector_.LastFailure();
    failures_.Note(3, "GPU sampler", gpu.call, gpu.status, gpu.when);
  }
}

bool TickCollector::SampleProcesses(const SYSTEMTIME& time, const std::atomic<bool>* stop) {
  if (!cpu_collector_.Sample(stop)) return false;
  CoreSampleMap cores;
  cpu_collector_.GetCoreSamples(cores);
  ProcessCpuMap processes;
  cpu_collector_.GetProcessCpuUsage(processes);
  history_.core_history.push_back({time, std::move(cores)});
  history_.process_cpu_history.push_back({time, std::move(processes)});
  return true;
}

void TickCollector::SampleGpu(const SYSTEMTIME& time) {
  AppendGpuSample(adapter_collector_, tables_, preferred_adapter_luid_, time, history_);
}

bool TickCollector::ComposeReport(std::int32_t print_interval_times, std::string& text) {
  if (!FormatTickLines(history_, tables_, print_interval_times, gpu_enabled_, text)) return false;
  high_memory_ticks_ = CountHighMemoryTicks(history_, print_interval_times);
  if (high_memory_ticks_ > static_cast<std::uint32_t>(print_interval_times / 2)) {
    text += FormatMemoryLists(
        kMemoryListCount,
        memory_monitor_.BuildMemoryReport(kMemoryListCount, tables_.main_processes, tables_.child_processes), tables_);
  }
  return true;
}

void TickCollector::BuildReport(std::int32_t print_interval_times, CollectorLog& log) {
  std::string text;
  if (ComposeReport(print_interval_times, text)) log.LogText(text);
}

}  // namespace zelkperf
