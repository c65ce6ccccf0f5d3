// How the samplers are wired into the collector's lifecycle: Init's sampler
// steps (the memory figures, the GPU with its preferred adapter and its line,
// the drive line), the hooks through which the process tables register,
// unregister and check their processes, and what Stop and Uninit undo.
// PerfCollector runs these steps from its lifecycle and keeps the thread, the
// privilege and the settings; the golden run drives a fixture machine through
// the same steps, so a change here shows in its report.
//
// Host thread, while no worker runs, except CleanupDeadProcesses, which the
// worker runs between its ticks, and ReleaseProcessHandles, which Stop runs
// while the worker ends (under the processor sampler's lock).
#pragma once

#include <cstdint>

#include "zelkperf_collect/core/tick_collector.h"
#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/gpu/native_adapter_collect.h"
#include "zelkperf_collect/log/collector_log.h"
#include "zelkperf_collect/process/process_tables.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"
#include "zelkperf_collect/system/system_memory_monitor.h"

namespace zelkperf {

class SamplerWiring {
 public:
  // Every reference must outlive the wiring.
  SamplerWiring(CpuUsageCollector& cpu, SystemMemoryMonitor& memory, DiskMonitor& disk, NativeAdapterCollect& adapters,
                ProcessTables& tables, TickCollector& ticks, CollectorLog& log);
  SamplerWiring(const SamplerWiring&) = delete;
  SamplerWiring& operator=(const SamplerWiring&) = delete;

  // Init's sampler steps, in Init's order: InitMemory, then InitGpu when the
  // host asks for GPU monitoring or DisableGpu when it does not, then
  // LogDrives.
  //
  // The page size and physical memory.
  void InitMemory();
  // Loads the graphics entry points, registers the adapters and, when that
  // succeeds, chooses the preferred adapter (priming every adapter counter);
  // logs "GPU monitoring enabled: success" or "... failed". True when GPU
  // monitoring is on; the tick unit samples the GPU from then on.
  bool InitGpu();
  // GPU monitoring off: logs "GPU monitoring disabled".
  void DisableGpu();
  // Logs the fixed drives as one line, and, when the platform cannot look
  // this host's processes up by their IDs, why, once: "Process figures
  // unavailable: ...".
  void LogDrives();

  // Start's steps before the worker: fills the process tables from the
  // host's arrays and a snapshot, registering every process with the
  // processor sampler (and the GPU when on), then takes the processor
  // baseline against which the first tick is measured.
  void StartProcesses(const std::uint32_t* pids, const char* const* names, std::int32_t count);
  // Drops and unregisters the monitored processes that have exited.
  // Ends early, changing nothing, once stop is set.
  void CleanupDeadProcesses(const std::atomic<bool>* stop = nullptr);
  // Stop's first step, while the worker ends: the processor sampler's handles
  // closed (under its lock; a pass that sees Stop reads no more of them).
  void ReleaseProcessHandles();
  // Stop's steps after the worker has ended: every process unregistered from
  // the GPU (children, then main processes, ascending) and from the processor
  // sampler, then the tables emptied.
  void StopProcesses();
  // Uninit's GPU step: the adapter collector emptied and GPU monitoring off.
  void UninitGpu();

  // The hooks the process tables call, over this wiring's samplers.
  ProcessHooks MakeProcessHooks();

  bool gpu_enabled() const { return gpu_enabled_; }
  // The adapter whose per-process use is read; 0 without GPU monitoring or
  // adapters. Kept through UninitGpu.
  const LUID& preferred_adapter() const { return preferred_adapter_luid_; }

 private:
  CpuUsageCollector& cpu_collector_;
  SystemMemoryMonitor& memory_monitor_;
  DiskMonitor& disk_monitor_;
  NativeAdapterCollect& adapter_collector_;
  ProcessTables& tables_;
  TickCollector& ticks_;
  CollectorLog& log_;
  bool gpu_enabled_ = false;
  LUID preferred_adapter_luid_{};
};

}  // namespace zelkperf
