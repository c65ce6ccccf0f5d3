// The GPU step of one tick over any adapter collector (TickCollector::SampleGpu
// runs it over the collector's own): the adapters' figures and the monitored
// processes' use of the preferred adapter, appended to the history.
#pragma once

#include "zelkperf_collect/core/sample_history.h"
#include "zelkperf_collect/gpu/adapter_collect.h"
#include "zelkperf_collect/process/process_tables.h"

namespace zelkperf {

// One CollectAdapters into gpu_adapter_history, then CollectProcessUsage for
// each main process and then each child process (ascending PIDs), the
// processes answered going into gpu_process_history. Both entries carry time.
void AppendGpuSample(IAdapterPerformanceCollectBase& collector, const ProcessTables& tables,
                     const LUID& preferred_adapter_luid, const SYSTEMTIME& time, SampleHistory& history);

}  // namespace zelkperf
