#include "zelkperf_collect/gpu/gpu_step.h"

#include <utility>

namespace zelkperf {

void AppendGpuSample(IAdapterPerformanceCollectBase& collector, const ProcessTables& tables,
                     const LUID& preferred_adapter_luid, const SYSTEMTIME& time, SampleHistory& history) {
  AdapterSampleMap adapters;
  collector.CollectAdapters(adapters);  // an empty map when none answers
  history.gpu_adapter_history.push_back({time, std::move(adapters)});

  ProcessGpuMap processes;
  ProcessGpuSample working{};  // zeroed once per tick, as each call fills only its own entries
  auto collect = [&](std::uint32_t pid) {
    if (collector.CollectProcessUsage(pid, preferred_adapter_luid, working)) processes[pid] = working;
  };
  for (const auto& entry : tables.main_processes) collect(entry.first);
  for (const auto& entry : tables.child_processes) collect(entry.first);
  history.gpu_process_history.push_back({time, std::move(processes)});
}

}  // namespace zelkperf
