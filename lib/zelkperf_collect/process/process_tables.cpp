#include "process/process_tables.h"

#include "log/collector_log.h"

namespace zelkperf {
// Not built yet: only the main processes are recorded.
void SetUpMonitoredProcesses(ProcessTables& tables, const std::uint32_t* pids, const char* const* names,
                             std::int32_t count, const ProcessHooks&, CollectorLog& log) {
  tables.main_processes.clear();
  for (std::int32_t i = 0; pids != nullptr && names != nullptr && i < count; ++i) {
    tables.main_processes[pids[i]] = names[i] != nullptr ? names[i] : "";
  }
  log.LogFormatted("perfCollect start with main process num=%d, child process num=%d, total process num=%d",
                   static_cast<int>(tables.main_processes.size()), 0,
                   static_cast<int>(tables.main_processes.size()));
}
std::string GetProcessName(std::uint32_t, const std::vector<ProcessInfo>&) { return "Unknown"; }
void CleanupDeadProcesses(ProcessTables&, const ProcessHooks&, CollectorLog&) {}
bool ProcessIsAlive(std::uint32_t) { return false; }
void ClearProcessTables(ProcessTables& tables) {
  tables.child_pids_by_parent.clear();
  tables.child_processes.clear();
  tables.parent_by_child.clear();
  tables.main_processes.clear();
}
}  // namespace zelkperf
