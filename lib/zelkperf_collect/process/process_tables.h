// The monitored processes: the host's main processes and the descendants
// found at Start, with the tree that links them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "process/process_snapshot.h"

namespace zelkperf {

class CollectorLog;

struct ProcessTables {
  std::map<std::uint32_t, std::string> main_processes;
  std::map<std::uint32_t, std::vector<std::uint32_t>> child_pids_by_parent;
  std::map<std::uint32_t, std::string> child_processes;
  std::map<std::uint32_t, std::uint32_t> parent_by_child;
};

// What the table asks of the rest of the collector.
struct ProcessHooks {
  std::function<bool(std::vector<ProcessInfo>&)> query_all_processes;
  std::function<void(std::uint32_t)> register_process;    // processor sampler, and GPU when on
  std::function<void(std::uint32_t)> unregister_process;  // likewise
  std::function<bool(std::uint32_t)> is_alive;            // liveness at clean-up
};

// Fills the four tables from the host's arrays and the descendants in a
// fresh snapshot, registering and logging every process.
void SetUpMonitoredProcesses(ProcessTables& tables, const std::uint32_t* pids,
                             const char* const* names, std::int32_t count,
                             const ProcessHooks& hooks, CollectorLog& log);

// The name the discovery records for a PID: the first entry's, or "Unknown".
std::string GetProcessName(std::uint32_t pid, const std::vector<ProcessInfo>& snapshot);

// Drops processes that have exited, unregistering and logging them.
void CleanupDeadProcesses(ProcessTables& tables, const ProcessHooks& hooks, CollectorLog& log);

// True while the process runs: opened with SYNCHRONIZE and not signalled.
bool ProcessIsAlive(std::uint32_t pid);

// Empties the tables in the order Stop does.
void ClearProcessTables(ProcessTables& tables);

}  // namespace zelkperf
