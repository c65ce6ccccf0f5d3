#include "zelkperf_collect/process/process_tables.h"

#include <algorithm>

#include "zelkperf_collect/log/collector_log.h"
#include "platform/process_state.h"
#include "platform/win32_api.h"

namespace zelkperf {

namespace {

bool TakeSnapshot(const ProcessHooks& hooks, std::vector<ProcessInfo>& snapshot) {
  return hooks.query_all_processes ? hooks.query_all_processes(snapshot) : false;
}

void Register(const ProcessHooks& hooks, std::uint32_t pid) {
  if (hooks.register_process) hooks.register_process(pid);
}

void Unregister(const ProcessHooks& hooks, std::uint32_t pid) {
  if (hooks.unregister_process) hooks.unregister_process(pid);
}

bool IsAlive(const ProcessHooks& hooks, std::uint32_t pid) {
  return hooks.is_alive ? hooks.is_alive(pid) : ProcessIsAlive(pid);
}

// The first step of AddChildProcess: false when the PID was recorded before
// (under its first parent), which also ends the walk on a cycle.
bool RecordChild(ProcessDiscovery& d, std::uint32_t pid, std::uint32_t parent_pid, const std::string& parent_name,
                 const std::string& name) {
  ProcessTables& t = d.tables;
  if (t.parent_by_child.count(pid) != 0) return false;
  t.child_processes[pid] = name;
  t.parent_by_child[pid] = parent_pid;
  t.child_pids_by_parent[parent_pid].push_back(pid);
  Register(d.hooks, pid);
  d.log.LogFormatted("Found child process: PID=%d, Name=%s, ParentPID=%d, ParentName=%s", static_cast<int>(pid),
                     name.c_str(), static_cast<int>(parent_pid), parent_name.c_str());
  return true;
}

}  // namespace

void AddChildProcess(ProcessDiscovery& discovery, std::uint32_t pid, std::uint32_t parent_pid,
                     const std::string& parent_name, const std::string& name) {
  if (RecordChild(discovery, pid, parent_pid, parent_name, name)) {
    FindChildProcesses(discovery, pid, name);
  }
}

void FindChildProcesses(ProcessDiscovery& discovery, std::uint32_t parent_pid, const std::string& parent_name) {
  // One frame per parent being scanned; the top frame is the deepest parent.
  struct Frame {
    std::uint32_t pid;
    std::string name;
    std::size_t next;  // snapshot index to resume the scan at
  };
  const std::vector<ProcessInfo>& snapshot = discovery.snapshot;
  const auto& mains = discovery.tables.main_processes;
  std::vector<Frame> frames;
  frames.push_back(Frame{parent_pid, parent_name, 0});
  while (!frames.empty()) {
    Frame& top = frames.back();
    std::size_t i = top.next;
    while (i < snapshot.size() && (snapshot[i].parent_pid != top.pid || mains.count(snapshot[i].pid) != 0)) {
      ++i;
    }
    if (i == snapshot.size()) {
      frames.pop_back();
      continue;
    }
    top.next = i + 1;
    const std::uint32_t pid = snapshot[i].pid;
    std::string name = GetProcessName(pid, snapshot);
    // Copies: pushing a frame may move top.
    const std::uint32_t parent = top.pid;
    const std::string parent_of = top.name;
    if (RecordChild(discovery, pid, parent, parent_of, name)) {
      frames.push_back(Frame{pid, std::move(name), 0});
    }
  }
}

std::string GetProcessName(std::uint32_t pid, const std::vector<ProcessInfo>& snapshot) {
  for (const ProcessInfo& entry : snapshot) {
    if (entry.pid == pid) return entry.name.empty() ? std::string("Unknown") : entry.name;
  }
  return "Unknown";
}

void SetUpMonitoredProcesses(ProcessTables& tables, const std::uint32_t* pids, const char* const* names,
                             std::int32_t count, const ProcessHooks& hooks, CollectorLog& log) {
  // All four, not only the main table: a run that ended without Stop must
  // not leave stale children behind that block their own rediscovery.
  ClearProcessTables(tables);
  if (pids != nullptr && names != nullptr) {
    for (std::int32_t i = 0; i < count; ++i) {
      tables.main_processes[pids[i]] = names[i] != nullptr ? names[i] : "";
    }
  }

  std::vector<ProcessInfo> snapshot;
  if (!TakeSnapshot(hooks, snapshot)) {
    snapshot.clear();
    log.LogFormatted("Failed to get process information");
  }

  for (const auto& [pid, name] : tables.main_processes) {
    Register(hooks, pid);
    log.LogFormatted("Added main process: PID=%d, Name=%s", static_cast<int>(pid), name.c_str());
  }

  ProcessDiscovery discovery{tables, snapshot, hooks, log};
  std::size_t children = 0;
  for (const auto& [main_pid, main_name] : tables.main_processes) {
    const std::size_t before = tables.child_processes.size();
    // PID 0 is no process on either system (on Linux the parent of the
    // machine's first processes): like a PID that does not exist, it has no
    // children.
    if (main_pid != 0) FindChildProcesses(discovery, main_pid, main_name);
    const std::size_t found = tables.child_processes.size() - before;
    log.LogFormatted("Main process PID=%d found %d child processes", static_cast<int>(main_pid),
                     static_cast<int>(found));
    children += found;
  }

  const std::size_t mains = tables.main_processes.size();
  log.LogFormatted("perfCollect start with main process num=%d, child process num=%d, total process num=%d",
                   static_cast<int>(mains), static_cast<int>(children), static_cast<int>(mains + children));
}

void CleanupDeadProcesses(ProcessTables& tables, const ProcessHooks& hooks, CollectorLog& log,
                          const std::atomic<bool>* stop) {
  std::vector<std::uint32_t> dead_mains;
  std::vector<std::uint32_t> removed;  // dead children, then live children of dead mains
  {
    // Every process asked first, the messages (and the host's callback)
    // after: the layer's reads then need not ask which process this is.
    const zelkplat::ForkGenerationHeld one_reading;
    const auto stopping = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
    for (const auto& entry : tables.main_processes) {
      if (stopping()) return;
      if (!IsAlive(hooks, entry.first)) dead_mains.push_back(entry.first);
    }
    for (const auto& entry : tables.child_processes) {
      if (stopping()) return;
      if (!IsAlive(hooks, entry.first)) removed.push_back(entry.first);
    }
  }
  for (const std::uint32_t pid : dead_mains) {
    log.LogFormatted("Main process PID=%d (%s) no longer exists", static_cast<int>(pid),
                     tables.main_processes.at(pid).c_str());
  }
  for (const std::uint32_t pid : removed) {
    log.LogFormatted("Child process PID=%d (%s) no longer exists", static_cast<int>(pid),
                     tables.child_processes.at(pid).c_str());
  }
  const std::size_t dead_children = removed.size();
  for (const std::uint32_t main_pid : dead_mains) {
    const auto list = tables.child_pids_by_parent.find(main_pid);
    if (list == tables.child_pids_by_parent.end()) continue;
    for (const std::uint32_t child : list->second) {
      if (std::find(removed.begin(), removed.end(), child) == removed.end()) removed.push_back(child);
    }
  }

  for (const std::uint32_t pid : dead_mains) Unregister(hooks, pid);
  for (const std::uint32_t pid : removed) Unregister(hooks, pid);

  for (const std::uint32_t pid : dead_mains) {
    tables.main_processes.erase(pid);
    tables.child_pids_by_parent.erase(pid);
  }
  for (const std::uint32_t pid : removed) {
    tables.child_processes.erase(pid);
    const auto parent = tables.parent_by_child.find(pid);
    if (parent == tables.parent_by_child.end()) continue;
    const auto list = tables.child_pids_by_parent.find(parent->second);
    if (list != tables.child_pids_by_parent.end()) {
      auto& pids = list->second;
      pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
    }
    tables.parent_by_child.erase(parent);
  }

  if (!dead_mains.empty() || dead_children != 0) {
    log.LogFormatted("Process cleanup completed: removed %d main processes and %d child processes",
                     static_cast<int>(dead_mains.size()), static_cast<int>(dead_children));
  }
}

namespace {

// Failures that say nothing about the process: we lacked handles,
// descriptors or memory to look at it.
bool LacksResources(DWORD error) {
  return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_NO_SYSTEM_RESOURCES;
}

HANDLE SystemOpenProcess(DWORD access, BOOL inherit, DWORD pid) { return OpenProcess(access, inherit, pid); }

}  // namespace

HANDLE OpenProcessForQuery(OpenProcessCall open_process, DWORD access, DWORD pid) {
  if (open_process == nullptr) open_process = &SystemOpenProcess;
  HANDLE process = open_process(access, FALSE, pid);
  if (process != nullptr || (access & PROCESS_QUERY_INFORMATION) == 0 || GetLastError() != ERROR_ACCESS_DENIED) {
    return process;
  }
  const DWORD limited = (access & ~static_cast<DWORD>(PROCESS_QUERY_INFORMATION)) | PROCESS_QUERY_LIMITED_INFORMATION;
  return open_process(limited, FALSE, pid);
}

bool ProcessIsAlive(std::uint32_t pid, OpenProcessCall open_process) {
  // A process object outlives its process while any handle to it is open
  // (we hold some ourselves), so opening alone proves nothing: the handle
  // must also not be signalled yet. Three calls of the layer and no host code.
  const zelkplat::ForkGenerationHeld one_reading;
  HANDLE process = OpenProcessForQuery(open_process, PROCESS_QUERY_INFORMATION | SYNCHRONIZE, pid);
  if (process == nullptr) {
    // A PID of no process is ERROR_INVALID_PARAMETER; a refusal names one
    // that exists.
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || LacksResources(error);
  }
  const DWORD wait = WaitForSingleObject(process, 0);
  const DWORD error = wait == static_cast<DWORD>(WAIT_FAILED) ? GetLastError() : ERROR_SUCCESS;
  CloseHandle(process);
  if (wait == static_cast<DWORD>(WAIT_FAILED)) return LacksResources(error);
  return wait == static_cast<DWORD>(WAIT_TIMEOUT);
}

void ClearProcessTables(ProcessTables& tables) {
  tables.child_pids_by_parent.clear();
  tables.child_processes.clear();
  tables.parent_by_child.clear();
  tables.main_processes.clear();
}

}  // namespace zelkperf
