#include "system/system_memory_monitor.h"

namespace zelkperf {
// Not built yet: no figures are produced.
std::int64_t SystemMemoryMonitor::Init() { return -1; }
void SystemMemoryMonitor::Update() {}
void SystemMemoryMonitor::GetSample(SystemMemorySample& out) {
  std::lock_guard<std::mutex> guard(lock);
  out = sample;
}
}  // namespace zelkperf
