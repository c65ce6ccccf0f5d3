#include "zelkperf_collect/core/sampler_wiring.h"

#include <vector>

#include "zelkperf_collect/gpu/kernel_graphics.h"
#include "zelkperf_collect/gpu/preferred_adapter.h"
#include "zelkperf_collect/process/process_snapshot.h"
#include "zelkperf_collect/report/report.h"
#include "platform/process_state.h"

namespace zelkperf {

SamplerWiring::SamplerWiring(CpuUsageCollector& cpu, SystemMemoryMonitor& memory, DiskMonitor& disk,
                             NativeAdapterCollect& adapters, ProcessTables& tables, TickCollector& ticks,
                             CollectorLog& log)
    : cpu_collector_(cpu),
      memory_monitor_(memory),
      disk_monitor_(disk),
      adapter_collector_(adapters),
      tables_(tables),
      ticks_(ticks),
      log_(log) {}

void SamplerWiring::InitMemory() { memory_monitor_.Init(); }

bool SamplerWiring::InitGpu() {
  LoadKernelGraphicsThunks();
  gpu_enabled_ = adapter_collector_.Initialize();
  if (gpu_enabled_) preferred_adapter_luid_ = SelectPreferredAdapter(adapter_collector_);
  log_.LogFormatted("GPU monitoring enabled: %s", gpu_enabled_ ? "success" : "failed");
  // Runs on failure too, so the tick unit is told false instead of keeping an earlier setting.
  ticks_.SetGpu(gpu_enabled_, preferred_adapter_luid_);
  return gpu_enabled_;
}

void SamplerWiring::DisableGpu() {
  gpu_enabled_ = false;
  log_.LogFormatted("GPU monitoring disabled");
  ticks_.SetGpu(false, preferred_adapter_luid_);
}

void SamplerWiring::LogDrives() {
  std::vector<DriveInfo> drives;
  disk_monitor_.ListDrives(drives);
  log_.LogText(FormatDrivesLine(drives));
  if (const char* reason = zelkplat::ProcessIdsUnusableReason()) {
    log_.LogFormatted("Process figures unavailable: %s", reason);
  }
}

ProcessHooks SamplerWiring::MakeProcessHooks() {
  ProcessHooks hooks;
  hooks.query_all_processes = [](std::vector<ProcessInfo>& out) { return QueryAllProcesses(out); };
  // The processor sampler's calls run no host code: the layer need not ask
  // the kernel which process this is for each of their reads.
  hooks.register_process = [this](std::uint32_t pid) {
    {
      const zelkplat::ForkGenerationHeld one_reading;
      cpu_collector_.RegisterProcess(pid);
    }
    if (gpu_enabled_) adapter_collector_.AddProcess(pid, preferred_adapter_luid_);
  };
  hooks.unregister_process = [this](std::uint32_t pid) {
    {
      const zelkplat::ForkGenerationHeld one_reading;
      cpu_collector_.UnregisterProcess(pid);
    }
    if (gpu_enabled_) adapter_collector_.RemoveProcess(pid);
  };
  hooks.is_alive = [](std::uint32_t pid) { return ProcessIsAlive(pid); };
  return hooks;
}

void SamplerWiring::StartProcesses(const std::uint32_t* pids, const char* const* names, std::int32_t count) {
  SetUpMonitoredProcesses(tables_, pids, names, count, MakeProcessHooks(), log_);
  const zelkplat::ForkGenerationHeld one_reading;
  cpu_collector_.Sample();
}

void SamplerWiring::CleanupDeadProcesses(const std::atomic<bool>* stop) {
  zelkperf::CleanupDeadProcesses(tables_, MakeProcessHooks(), log_, stop);
}

void SamplerWiring::ReleaseProcessHandles() {
  const zelkplat::ForkGenerationHeld one_reading;
  cpu_collector_.ClearProcesses();
}

void SamplerWiring::StopProcesses() {
  if (gpu_enabled_) {
    for (const auto& entry : tables_.parent_by_child) adapter_collector_.RemoveProcess(entry.first);
    for (const auto& entry : tables_.main_processes) adapter_collector_.RemoveProcess(entry.first);
  }
  {
    const zelkplat::ForkGenerationHeld one_reading;
    cpu_collector_.ClearProcesses();
  }
  ClearProcessTables(tables_);
}

void SamplerWiring::UninitGpu() {
  // Makes a second call harmless, as well as the undoing of an Init that failed before InitGpu
  // ran.
  if (!gpu_enabled_) return;
  adapter_collector_.Uninitialize();
  gpu_enabled_ = false;
  ticks_.SetGpu(false, LUID{});
}

}  // namespace zelkperf
