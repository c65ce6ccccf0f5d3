#include "process/memory_lists.h"

#include "system/system_memory_monitor.h"

namespace zelkperf {
// Not built yet.
ProcessMemoryReport BuildMemoryReportFrom(bool, const std::vector<ProcessInfo>&, std::int32_t,
                                          const std::map<std::uint32_t, std::string>&,
                                          const std::map<std::uint32_t, std::string>&) {
  return ProcessMemoryReport();
}
std::string FormatMemoryLists(std::int32_t, const ProcessMemoryReport&, const ProcessTables&) { return std::string(); }
ProcessMemoryReport SystemMemoryMonitor::BuildMemoryReport(std::int32_t n,
                                                           const std::map<std::uint32_t, std::string>& main_processes,
                                                           const std::map<std::uint32_t, std::string>& child_processes) {
  std::vector<ProcessInfo> snapshot;
  const bool ok = QueryAllProcesses(snapshot);
  return BuildMemoryReportFrom(ok, snapshot, n, main_processes, child_processes);
}
}  // namespace zelkperf
