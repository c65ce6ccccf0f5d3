#include "system/cpu_usage_collector.h"

namespace zelkperf {
// Not built yet: no processor figures are produced.
CpuUsageCollector::CpuUsageCollector() = default;
CpuUsageCollector::~CpuUsageCollector() = default;
void CpuUsageCollector::RegisterProcess(std::uint32_t) {}
void CpuUsageCollector::UnregisterProcess(std::uint32_t) {}
void CpuUsageCollector::ClearProcesses() {}
void CpuUsageCollector::Sample() {}
void CpuUsageCollector::GetProcessCpuUsage(ProcessCpuMap& out) { out.clear(); }
void CpuUsageCollector::GetCoreSamples(CoreSampleMap& out) { out.clear(); }
}  // namespace zelkperf
