// The monitored processes: the host's main processes and the descendants
// found at Start, with the tree that links them.
//
// No lock: the host thread fills and empties the tables while no worker runs;
// in between only the worker reads them (report) and drops entries (clean-up).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/win32_api.h"
#include "zelkperf_collect/process/process_snapshot.h"

namespace zelkperf {

class CollectorLog;

struct ProcessTables {
  std::map<std::uint32_t, std::string> main_processes;
  std::map<std::uint32_t, std::vector<std::uint32_t>> child_pids_by_parent;
  std::map<std::uint32_t, std::string> child_processes;
  std::map<std::uint32_t, std::uint32_t> parent_by_child;
};

// What the table asks of the rest of the collector. An unset hook is a
// failing snapshot, a registration that does nothing, or ProcessIsAlive.
struct ProcessHooks {
  std::function<bool(std::vector<ProcessInfo>&)> query_all_processes;
  std::function<void(std::uint32_t)> register_process;    // processor sampler, and GPU when on
  std::function<void(std::uint32_t)> unregister_process;  // likewise
  std::function<bool(std::uint32_t)> is_alive;            // liveness at clean-up
};

// Fills the four tables from the host's arrays and the descendants in a
// fresh snapshot, registering and logging every process. A PID given twice
// keeps the last name; a null name is an empty name; a null array with a
// positive count gives no main processes.
void SetUpMonitoredProcesses(ProcessTables& tables, const std::uint32_t* pids, const char* const* names,
                             std::int32_t count, const ProcessHooks& hooks, CollectorLog& log);

// The discovery's state while it walks one snapshot.
struct ProcessDiscovery {
  ProcessTables& tables;
  const std::vector<ProcessInfo>& snapshot;
  const ProcessHooks& hooks;
  CollectorLog& log;
};

// Records pid under parent_pid (once: a PID already recorded is left alone),
// registers and logs it, then records its own descendants.
void AddChildProcess(ProcessDiscovery& discovery, std::uint32_t pid, std::uint32_t parent_pid,
                     const std::string& parent_name, const std::string& name);
// Records every snapshot entry whose parent is parent_pid, depth first, each
// before its own children; main processes are neither recorded nor passed
// through. Iterative, so a deep tree cannot exhaust the stack.
void FindChildProcesses(ProcessDiscovery& discovery, std::uint32_t parent_pid, const std::string& parent_name);

// The name the discovery records for a PID: the first entry's, or "Unknown"
// when there is none or it is empty.
std::string GetProcessName(std::uint32_t pid, const std::vector<ProcessInfo>& snapshot);

// Drops processes that have exited, unregistering and logging them. The
// live children of a dropped main process go with it, unlogged and uncounted.
// With stop: once it is set, the clean-up ends before its next check and
// changes nothing (Stop drops every process anyway).
void CleanupDeadProcesses(ProcessTables& tables, const ProcessHooks& hooks, CollectorLog& log,
                          const std::atomic<bool>* stop = nullptr);

// OpenProcess as the collector calls it; tests pass one that refuses rights.
using OpenProcessCall = HANDLE (*)(DWORD access, BOOL inherit, DWORD pid);

// True while the process runs: it opens with query rights and SYNCHRONIZE
// and its handle is not yet signalled. A process object that outlived its
// process (someone still holds a handle) counts as gone, and so does one
// that does not exist. Where the full query right is refused (an elevated or
// protected process), the limited one is asked for instead; a process that
// refuses both exists all the same, and a refusal (ERROR_ACCESS_DENIED) is
// never taken for an exit: true. A failure for lack of handles, descriptors
// or memory (ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY,
// ERROR_NO_SYSTEM_RESOURCES) tells nothing and keeps the process: true.
// open_process null is the system's OpenProcess.
bool ProcessIsAlive(std::uint32_t pid, OpenProcessCall open_process = nullptr);

// OpenProcess with access, asking again with PROCESS_QUERY_LIMITED_INFORMATION
// in place of PROCESS_QUERY_INFORMATION when that is refused. Null on
// failure, with the last error of the last attempt.
HANDLE OpenProcessForQuery(OpenProcessCall open_process, DWORD access, DWORD pid);

// Empties the tables in the order Stop does.
void ClearProcessTables(ProcessTables& tables);

}  // namespace zelkperf
