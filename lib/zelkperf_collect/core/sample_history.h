// The samples of the current report window, one entry per tick and sequence.
#pragma once

#include <vector>

#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/gpu/adapter_collect.h"
#include "platform/win32_api.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"
#include "zelkperf_collect/system/system_memory_monitor.h"

namespace zelkperf {

template <class T>
struct TimedSample {
  SYSTEMTIME time;
  T sample;
};

struct SampleHistory {
  std::vector<TimedSample<AdapterSampleMap>> gpu_adapter_history;
  std::vector<TimedSample<ProcessGpuMap>> gpu_process_history;
  std::vector<TimedSample<CoreSampleMap>> core_history;
  std::vector<TimedSample<ProcessCpuMap>> process_cpu_history;
  std::vector<TimedSample<SystemMemorySample>> memory_history;
  std::vector<TimedSample<DiskSample>> disk_history;

  // Empties all six; capacity is kept for the next window.
  void Clear() {
    gpu_adapter_history.clear();
    gpu_process_history.clear();
    core_history.clear();
    process_cpu_history.clear();
    memory_history.clear();
    disk_history.clear();
  }
};

}  // namespace zelkperf
