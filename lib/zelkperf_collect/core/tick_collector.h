// One tick of sampling as a unit: the per-tick step over the samplers, the
// window's history, and the report built from it. The tick's time is an
// argument, so the unit runs the same under the worker loop, a benchmark or
// a fixture machine. PerfCollector owns the samplers and the process tables
// and keeps the thread and the lifecycle; this unit holds references to them.
//
// Only one thread at a time uses the unit: the worker while it runs, the
// host thread only while no worker runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zelkperf_collect/core/sample_history.h"
#include "zelkperf_collect/core/sampler_failures.h"
#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/gpu/native_adapter_collect.h"
#include "zelkperf_collect/log/collector_log.h"
#include "zelkperf_collect/process/process_tables.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"
#include "zelkperf_collect/system/system_memory_monitor.h"

namespace zelkperf {

class TickCollector {
 public:
  TickCollector(CpuUsageCollector& cpu, SystemMemoryMonitor& memory, DiskMonitor& disk, NativeAdapterCollect& adapters,
                const ProcessTables& tables);
  TickCollector(const TickCollector&) = delete;
  TickCollector& operator=(const TickCollector&) = delete;

  // Whether ticks sample the GPU, and on which adapter the processes' use is
  // read. Set at Init, while no worker runs.
  void SetGpu(bool enabled, const LUID& preferred_adapter);
  bool gpu_enabled() const { return gpu_enabled_; }

  // One tick, in this order: processors and processes, GPU when enabled,
  // memory, disk; each result is appended to its sequence with this time.
  // With stop: a tick that sees it set between two processes ends there and
  // leaves the history as it was (false); the window keeps its complete ticks.
  bool CollectSample(const SYSTEMTIME& time, const std::atomic<bool>* stop = nullptr);
  // Writes each sampler's last failing call (the GPU's while GPU sampling
  // is on), when new, to the debug-output log at debug level (only while
  // that level is enabled). CollectSample ends with it.
  void WriteSamplerFailures();
  // The processor step: one Sample of the processor sampler, the per-core and
  // per-process results appended with this time; false (nothing appended)
  // when stop cut it short.
  bool SampleProcesses(const SYSTEMTIME& time, const std::atomic<bool>* stop = nullptr);
  // The GPU step: every adapter, and the 3D use of each monitored process on
  // the preferred adapter.
  void SampleGpu(const SYSTEMTIME& time);

  // The report text of the window: the tick lines of the last
  // min(n, print_interval_times) ticks, then the memory lists when more than
  // print_interval_times / 2 of them had high memory load. False (no text)
  // when the window holds no complete tick. Counts high_memory_ticks.
  bool ComposeReport(std::int32_t print_interval_times, std::string& text);
  // ComposeReport, emitted through LogText as one message.
  void BuildReport(std::int32_t print_interval_times, CollectorLog& log);
  // Empties the six sequences, keeping their capacity.
  void ClearHistory() { history_.Clear(); }

  const SampleHistory& history() const { return history_; }
  // The covered ticks of the last report with memory load above 85 percent.
  std::uint32_t high_memory_ticks() const { return high_memory_ticks_; }

 private:
  CpuUsageCollector& cpu_collector_;
  SystemMemoryMonitor& memory_monitor_;
  DiskMonitor& disk_monitor_;
  NativeAdapterCollect& adapter_collector_;
  const ProcessTables& tables_;
  bool gpu_enabled_ = false;
  LUID preferred_adapter_luid_{};
  std::uint32_t high_memory_ticks_ = 0;
  SampleHistory history_;
  SamplerFailureLog failures_;
};

}  // namespace zelkperf
