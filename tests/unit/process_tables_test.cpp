// The monitored process tree: discovery over crafted snapshots and the
// clean-up after exits, checked through the log lines and the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zelkperf_collect/process/process_tables.h"
#include "process_hooks.h"

namespace {

using zelkperf::ProcessInfo;
using zelkperf::ProcessTables;
using zelktest::CapturedLog;
using zelktest::Entry;
using zelktest::RecordingHooks;

using Lines = std::vector<std::string>;

TEST(ProcessTablesTest, DiscoversDescendantsOfMainProcesses) {
  const std::uint32_t no_pids_storage[] = {0};
  const struct {
    const char* what;
    std::vector<std::uint32_t> pids;
    std::vector<const char*> names;
    bool null_pids;
    bool snapshot_ok;
    std::vector<ProcessInfo> snapshot;
    Lines want_lines;
    std::map<std::uint32_t, std::uint32_t> want_parents;
    std::vector<std::uint32_t> want_registered;
  } cases[] = {
      {"a count of 0 still takes the snapshot",
       {},
       {},
       false,
       true,
       {Entry(11, 10, "a.exe")},
       {"perfCollect start with main process num=0, child process num=0, total process num=0"},
       {},
       {}},
      {"a PID given twice keeps the last name; a null name is empty",
       {10, 7, 10},
       {"first.exe", nullptr, "second.exe"},
       false,
       true,
       {},
       {"Added main process: PID=7, Name=", "Added main process: PID=10, Name=second.exe",
        "Main process PID=7 found 0 child processes", "Main process PID=10 found 0 child processes",
        "perfCollect start with main process num=2, child process num=0, total process num=2"},
       {},
       {7, 10}},
      {"a null PID array with a positive count has no main processes",
       {},
       {"x.exe", "y.exe"},
       true,
       true,
       {Entry(11, 10, "a.exe")},
       {"perfCollect start with main process num=0, child process num=0, total process num=0"},
       {},
       {}},
      {"a child that is also a main process is counted in its own pass",
       {10, 20},
       {"host.exe", "helper.exe"},
       false,
       true,
       {Entry(20, 10, "helper-image.exe"), Entry(21, 20, "tool.exe"), Entry(11, 10, "a.exe")},
       {"Added main process: PID=10, Name=host.exe", "Added main process: PID=20, Name=helper.exe",
        "Found child process: PID=11, Name=a.exe, ParentPID=10, ParentName=host.exe",
        "Main process PID=10 found 1 child processes",
        "Found child process: PID=21, Name=tool.exe, ParentPID=20, ParentName=helper.exe",
        "Main process PID=20 found 1 child processes",
        "perfCollect start with main process num=2, child process num=2, total process num=4"},
       {{11, 10}, {21, 20}},
       {10, 20, 11, 21}},
      {"grandchildren under their own parent, depth first; nameless is Unknown",
       {10},
       {"host.exe"},
       false,
       true,
       {Entry(12, 11, "b.exe"), Entry(13, 10, "c.exe"), Entry(11, 10, "a.exe"), Entry(14, 12, ""),
        Entry(15, 99, "stranger.exe")},
       {"Added main process: PID=10, Name=host.exe",
        "Found child process: PID=13, Name=c.exe, ParentPID=10, ParentName=host.exe",
        "Found child process: PID=11, Name=a.exe, ParentPID=10, ParentName=host.exe",
        "Found child process: PID=12, Name=b.exe, ParentPID=11, ParentName=a.exe",
        "Found child process: PID=14, Name=Unknown, ParentPID=12, ParentName=b.exe",
        "Main process PID=10 found 4 child processes",
        "perfCollect start with main process num=1, child process num=4, total process num=5"},
       {{11, 10}, {12, 11}, {13, 10}, {14, 12}},
       {10, 13, 11, 12, 14}},
      {"a cycle of parent PIDs ends at the first repeat",
       {10},
       {"host.exe"},
       false,
       true,
       {Entry(11, 10, "a.exe"), Entry(12, 11, "b.exe"), Entry(11, 12, "a-again.exe")},
       {"Added main process: PID=10, Name=host.exe",
        "Found child process: PID=11, Name=a.exe, ParentPID=10, ParentName=host.exe",
        "Found child process: PID=12, Name=b.exe, ParentPID=11, ParentName=a.exe",
        "Main process PID=10 found 2 child processes",
        "perfCollect start with main process num=1, child process num=2, total process num=3"},
       {{11, 10}, {12, 11}},
       {10, 11, 12}},
      {"a failed snapshot still records the main processes",
       {10},
       {"host.exe"},
       false,
       false,
       {},
       {"Failed to get process information", "Added main process: PID=10, Name=host.exe",
        "Main process PID=10 found 0 child processes",
        "perfCollect start with main process num=1, child process num=0, total process num=1"},
       {},
       {10}},
  };
  for (const auto& c : cases) {
    CapturedLog captured;
    RecordingHooks hooks;
    hooks.snapshot = c.snapshot;
    hooks.snapshot_ok = c.snapshot_ok;
    ProcessTables tables;
    tables.child_processes[500] = "stale.exe";  // left over from an earlier run
    tables.parent_by_child[500] = 10;
    const std::uint32_t* pids = c.null_pids ? nullptr : c.pids.empty() ? no_pids_storage : c.pids.data();
    const std::int32_t count = static_cast<std::int32_t>(c.null_pids ? c.names.size() : c.pids.size());
    zelkperf::SetUpMonitoredProcesses(tables, pids, c.names.data(), count, hooks.Make(), captured.log);
    EXPECT_EQ(c.want_lines, captured.Lines()) << c.what;
    EXPECT_EQ(c.want_parents, tables.parent_by_child) << c.what;
    EXPECT_EQ(c.want_registered, hooks.registered) << c.what;
    EXPECT_EQ(1, hooks.snapshot_calls) << c.what;
    // Each recorded child has a name and sits once in its parent's list.
    EXPECT_EQ(tables.parent_by_child.size(), tables.child_processes.size()) << c.what;
    for (const auto& [child, parent] : tables.parent_by_child) {
      const auto& list = tables.child_pids_by_parent[parent];
      EXPECT_EQ(1, std::count(list.begin(), list.end(), child)) << c.what << " child " << child;
    }
  }
}

TEST(ProcessTablesTest, GetProcessNameTakesTheFirstEntry) {
  const std::vector<ProcessInfo> snapshot = {Entry(5, 1, "first.exe"), Entry(5, 1, "second.exe"), Entry(6, 1, "")};
  EXPECT_EQ("first.exe", zelkperf::GetProcessName(5, snapshot));
  EXPECT_EQ("Unknown", zelkperf::GetProcessName(6, snapshot));
  EXPECT_EQ("Unknown", zelkperf::GetProcessName(7, snapshot));
}

TEST(ProcessTablesTest, CleanupDropsExitedProcesses) {
  // host.exe (10) -> a.exe (11) -> b.exe (12); other.exe (20) -> c.exe (21).
  const std::vector<ProcessInfo> snapshot = {Entry(11, 10, "a.exe"), Entry(12, 11, "b.exe"), Entry(21, 20, "c.exe")};
  using Lists = std::map<std::uint32_t, std::vector<std::uint32_t>>;
  const struct {
    const char* what;
    std::set<std::uint32_t> alive;
    Lines want_lines;
    std::vector<std::uint32_t> want_unregistered;
    std::vector<std::uint32_t> want_mains;
    std::map<std::uint32_t, std::uint32_t> want_parents;
    Lists want_lists;
  } cases[] = {
      {"a main process exits while its child runs",
       {11, 12, 20, 21},
       {"Main process PID=10 (host.exe) no longer exists",
        "Process cleanup completed: removed 1 main processes and 0 child processes"},
       {10, 11},
       {20},
       {{12, 11}, {21, 20}},
       {{11, {12}}, {20, {21}}}},
      {"a child exits while its own child runs",
       {10, 12, 20, 21},
       {"Child process PID=11 (a.exe) no longer exists",
        "Process cleanup completed: removed 0 main processes and 1 child processes"},
       {11},
       {10, 20},
       {{12, 11}, {21, 20}},
       {{10, {}}, {11, {12}}, {20, {21}}}},
      {"a main process and its child both exit",
       {10, 11, 12},
       {"Main process PID=20 (other.exe) no longer exists", "Child process PID=21 (c.exe) no longer exists",
        "Process cleanup completed: removed 1 main processes and 1 child processes"},
       {20, 21},
       {10},
       {{11, 10}, {12, 11}},
       {{10, {11}}, {11, {12}}}},
      {"nothing has exited",
       {10, 11, 12, 20, 21},
       {},
       {},
       {10, 20},
       {{11, 10}, {12, 11}, {21, 20}},
       {{10, {11}}, {11, {12}}, {20, {21}}}},
  };
  const std::uint32_t pids[] = {10, 20};
  const char* const names[] = {"host.exe", "other.exe"};
  for (const auto& c : cases) {
    CapturedLog captured;
    RecordingHooks hooks;
    hooks.snapshot = snapshot;
    ProcessTables tables;
    zelkperf::SetUpMonitoredProcesses(tables, pids, names, 2, hooks.Make(), captured.log);
    captured.Clear();
    hooks.alive = c.alive;
    zelkperf::CleanupDeadProcesses(tables, hooks.Make(), captured.log);

    EXPECT_EQ(c.want_lines, captured.Lines()) << c.what;
    EXPECT_EQ(c.want_unregistered, hooks.unregistered) << c.what;
    std::vector<std::uint32_t> mains;
    for (const auto& entry : tables.main_processes) mains.push_back(entry.first);
    EXPECT_EQ(c.want_mains, mains) << c.what;
    EXPECT_EQ(c.want_parents, tables.parent_by_child) << c.what;
    EXPECT_EQ(c.want_lists, tables.child_pids_by_parent) << c.what;
    EXPECT_EQ(tables.parent_by_child.size(), tables.child_processes.size()) << c.what;
  }
}

// OpenProcess as an elevated or protected process answers a host that may
// not look into it: the full query right refused, the limited one (with
// SYNCHRONIZE) granted or refused as the case says.
struct RefusingOpen {
  static bool grant_limited;
  static std::vector<DWORD> asked;
  static HANDLE Open(DWORD access, BOOL inherit, DWORD pid) {
    asked.push_back(access);
    if ((access & PROCESS_QUERY_INFORMATION) != 0 || !grant_limited) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    return OpenProcess(access, inherit, pid);
  }
};
bool RefusingOpen::grant_limited = true;
std::vector<DWORD> RefusingOpen::asked;

HANDLE NoSuchProcess(DWORD, BOOL, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

TEST(ProcessIsAliveTest, ARefusalIsNeverAnExit) {
  const std::uint32_t self = GetCurrentProcessId();
  for (const bool grant_limited : {true, false}) {
    SCOPED_TRACE(grant_limited ? "limited right granted" : "every right refused");
    RefusingOpen::grant_limited = grant_limited;
    RefusingOpen::asked.clear();
    EXPECT_TRUE(zelkperf::ProcessIsAlive(self, &RefusingOpen::Open));
    EXPECT_EQ(RefusingOpen::asked, (std::vector<DWORD>{PROCESS_QUERY_INFORMATION | SYNCHRONIZE,
                                                       PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE}));
  }
  EXPECT_FALSE(zelkperf::ProcessIsAlive(self, &NoSuchProcess));
  EXPECT_TRUE(zelkperf::ProcessIsAlive(self));
}

// A Stop during the clean-up: the checks end at the next process, and
// nothing is dropped or logged (Stop drops every process anyway).
TEST(ProcessTablesTest, CleanupEndsAtTheNextCheckOnceStopIsAsked) {
  const std::vector<ProcessInfo> snapshot = {Entry(11, 10, "a.exe"), Entry(12, 10, "b.exe")};
  CapturedLog captured;
  RecordingHooks hooks;
  hooks.snapshot = snapshot;
  ProcessTables tables;
  const std::uint32_t pids[] = {10};
  const char* const names[] = {"host.exe"};
  zelkperf::SetUpMonitoredProcesses(tables, pids, names, 1, hooks.Make(), captured.log);
  captured.Clear();
  std::atomic<bool> stop{false};
  int checks = 0;
  zelkperf::ProcessHooks made = hooks.Make();
  made.is_alive = [&](std::uint32_t) {
    if (++checks == 2) stop.store(true);
    return false;  // every process has exited
  };
  zelkperf::CleanupDeadProcesses(tables, made, captured.log, &stop);
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(captured.Lines().empty());
  EXPECT_TRUE(hooks.unregistered.empty());
  EXPECT_EQ(tables.main_processes.size(), 1u);
  EXPECT_EQ(tables.child_processes.size(), 2u);
}

}  // namespace
