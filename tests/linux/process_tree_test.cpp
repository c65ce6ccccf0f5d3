// The monitored tree over real processes: this test process as the main
// process, a child of it, and a grandchild that the child started.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "zelkperf_collect/process/process_snapshot.h"
#include "zelkperf_collect/process/process_tables.h"
#include "few_descriptors.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "process_hooks.h"
#include "temp_dir.h"

namespace {

using zelktest::CapturedLog;

constexpr int kWaitMs = 10000;  // generous: the machine may be loaded

// A child named zk-child that has started zk-grandchild. Both stay until the
// hold pipe closes (or they are killed).
class Family {
 public:
  bool Start() {
    int ready[2], hold[2];
    if (::pipe(ready) != 0) return false;
    if (::pipe(hold) != 0) return false;
    child_ = ::fork();
    if (child_ == 0) {
      // Only async-signal-safe calls from here on.
      ::close(ready[0]);
      ::close(hold[1]);
      ::prctl(PR_SET_NAME, "zk-child", 0, 0, 0);
      if (::fork() == 0) {
        ::prctl(PR_SET_NAME, "zk-grandchild", 0, 0, 0);
        const pid_t self = ::getpid();
        if (::write(ready[1], &self, sizeof(self)) != sizeof(self)) ::_exit(1);
        char c;
        while (::read(hold[0], &c, 1) > 0) {
        }
        ::_exit(0);
      }
      ::close(ready[1]);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    // The grandchild reports once it has its name (the child named itself first).
    pollfd p{ready[0], POLLIN, 0};
    const bool ok = child_ > 0 && ::poll(&p, 1, kWaitMs) == 1 &&
                    ::read(ready[0], &grandchild_, sizeof(grandchild_)) == sizeof(grandchild_);
    ::close(ready[0]);
    return ok;
  }

  ~Family() {
    if (hold_ >= 0) ::close(hold_);  // the grandchild ends on its own
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  // Ends the child and waits until it has exited, leaving it unreaped.
  bool EndChild() {
    if (::kill(child_, SIGKILL) != 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOWAIT) == 0;
  }

  std::uint32_t child() const { return static_cast<std::uint32_t>(child_); }
  std::uint32_t grandchild() const { return static_cast<std::uint32_t>(grandchild_); }

 private:
  pid_t child_ = -1;
  pid_t grandchild_ = -1;
  int hold_ = -1;
};

zelkperf::ProcessHooks RealHooks() {
  zelkperf::ProcessHooks hooks;
  hooks.query_all_processes = [](std::vector<zelkperf::ProcessInfo>& out) { return zelkperf::QueryAllProcesses(out); };
  hooks.is_alive = [](std::uint32_t pid) { return zelkperf::ProcessIsAlive(pid); };
  return hooks;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ProcessTreeMachine, FindsChildAndGrandchildUnderTheirParents) {
  Family family;
  ASSERT_TRUE(family.Start());
  CapturedLog captured;
  zelkperf::ProcessTables tables;
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const char* const names[] = {"zk-test"};
  zelkperf::SetUpMonitoredProcesses(tables, &self, names, 1, RealHooks(), captured.log);

  const std::string child = std::to_string(family.child());
  const std::string grandchild = std::to_string(family.grandchild());
  EXPECT_TRUE(Contains(captured.Lines(), "Found child process: PID=" + child + ", Name=zk-child, ParentPID=" +
                                             std::to_string(self) + ", ParentName=zk-test"));
  EXPECT_TRUE(Contains(captured.Lines(), "Found child process: PID=" + grandchild +
                                             ", Name=zk-grandchild, ParentPID=" + child + ", ParentName=zk-child"));
  EXPECT_EQ(family.child(), tables.parent_by_child[family.grandchild()]);
  EXPECT_EQ(self, tables.parent_by_child[family.child()]);
}

TEST(ProcessTreeMachine, CleanupLogsTheEndedProcess) {
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const struct {
    const char* what;
    bool child_is_main;  // else this test process is the main process
  } cases[] = {
      {"a child ends while its own child runs: the grandchild stays", false},
      {"a main process ends while its child runs: both go, one line", true},
  };
  for (const auto& c : cases) {
    Family family;
    ASSERT_TRUE(family.Start()) << c.what;
    CapturedLog captured;
    zelkperf::ProcessTables tables;
    const std::uint32_t main_pid = c.child_is_main ? family.child() : self;
    const char* const names[] = {c.child_is_main ? "zk-child" : "zk-test"};
    zelkperf::SetUpMonitoredProcesses(tables, &main_pid, names, 1, RealHooks(), captured.log);
    ASSERT_EQ(1u, tables.child_processes.count(family.grandchild())) << c.what;

    // Nothing has ended yet: no line at all.
    captured.Clear();
    zelkperf::CleanupDeadProcesses(tables, RealHooks(), captured.log);
    EXPECT_TRUE(captured.Lines().empty()) << c.what;

    // Ended but not yet reaped: it has exited all the same.
    ASSERT_TRUE(family.EndChild()) << c.what;
    zelkperf::CleanupDeadProcesses(tables, RealHooks(), captured.log);
    const std::string child = std::to_string(family.child());
    const std::vector<std::string> want =
        c.child_is_main ? std::vector<std::string>{"Main process PID=" + child + " (zk-child) no longer exists",
                                                   "Process cleanup completed: removed 1 main processes and 0 "
                                                   "child processes"}
                        : std::vector<std::string>{"Child process PID=" + child + " (zk-child) no longer exists",
                                                   "Process cleanup completed: removed 0 main processes and 1 "
                                                   "child processes"};
    EXPECT_EQ(want, captured.Lines()) << c.what;
    EXPECT_EQ(c.child_is_main ? 0u : 1u, tables.child_processes.count(family.grandchild())) << c.what;
    EXPECT_EQ(c.child_is_main ? 0u : 1u, tables.main_processes.size()) << c.what;
    EXPECT_EQ(0u, tables.child_processes.count(family.child())) << c.what;
  }
}

// A fixture /proc where a monitored process dies and another process takes
// its PID. The processor sampler holds a handle to each monitored process,
// so the clean-up's fresh open binds to the dead one: gone, reported once.
TEST(ProcessCleanupFixture, ADeadProcessWhosePidWasReusedIsReportedGoneOnce) {
  const struct {
    std::uint32_t reused;
    std::vector<std::string> want;
  } cases[] = {
      {5000,
       {"Main process PID=5000 (victim) no longer exists",
        "Process cleanup completed: removed 1 main processes and 0 child processes"}},
      {5001,
       {"Child process PID=5001 (zk-kid) no longer exists",
        "Process cleanup completed: removed 0 main processes and 1 child processes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reused);
    zelktest::TempDir dir;
    const std::string proc = dir.File("proc");
    auto write_stat = [&](std::uint32_t pid, std::uint64_t start) {
      std::filesystem::create_directories(proc + "/" + std::to_string(pid));
      std::ofstream(proc + "/" + std::to_string(pid) + "/stat", std::ios::trunc)
          << pid << " (p" << start << ") S 1 " << pid << " " << pid << " 0 -1 0 0 0 0 0 30 10 0 0 20 0 1 0 " << start
          << " 3133440 396 0\n";
    };
    write_stat(5000, 100);
    write_stat(5001, 200);
    zelkplat::linux_layer::SetRootsForTesting(proc.c_str(), nullptr);

    zelkperf::ProcessTables tables;
    tables.main_processes[5000] = "victim";
    tables.child_processes[5001] = "zk-kid";
    tables.parent_by_child[5001] = 5000;
    tables.child_pids_by_parent[5000] = {5001};
    // The handles the processor sampler holds for its monitored processes.
    std::map<std::uint32_t, HANDLE> held;
    for (std::uint32_t pid : {5000u, 5001u}) {
      held[pid] = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
      ASSERT_NE(held[pid], nullptr);
    }
    zelkperf::ProcessHooks hooks = RealHooks();
    hooks.unregister_process = [&](std::uint32_t pid) {
      CloseHandle(held[pid]);
      held.erase(pid);
    };

    CapturedLog captured;
    zelkperf::CleanupDeadProcesses(tables, hooks, captured.log);
    EXPECT_TRUE(captured.Lines().empty());

    write_stat(c.reused, 900);  // died; a newcomer runs under its PID
    zelkperf::CleanupDeadProcesses(tables, hooks, captured.log);
    EXPECT_EQ(c.want, captured.Lines());
    captured.Clear();
    zelkperf::CleanupDeadProcesses(tables, hooks, captured.log);
    EXPECT_TRUE(captured.Lines().empty());  // once, and the newcomer is not taken up
    EXPECT_EQ(0u, tables.main_processes.count(c.reused) + tables.child_processes.count(c.reused));
    for (const auto& entry : held) CloseHandle(entry.second);
    zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
  }
}

// With no descriptor left, no process can be looked at: every one is kept
// (it just has no figure meanwhile), and the ended one goes once they are back.
TEST(ProcessTreeMachine, CleanupKeepsProcessesWhileDescriptorsRunOut) {
  Family family;
  ASSERT_TRUE(family.Start());
  zelkperf::ProcessTables tables;
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const char* const names[] = {"zk-test"};
  CapturedLog captured;
  zelkperf::SetUpMonitoredProcesses(tables, &self, names, 1, RealHooks(), captured.log);
  ASSERT_EQ(2u, tables.child_processes.size());
  ASSERT_TRUE(family.EndChild());

  captured.Clear();
  // A sanitizer's runtime checks an object's type through a pipe of its own
  // the first time it meets the type: meet the handle's types with
  // descriptors to spare, on a process the test does not watch.
  zelkperf::ProcessIsAlive(1);
  {
    zelktest::NoFreeDescriptors none;
    ASSERT_TRUE(none.active());
    zelkperf::CleanupDeadProcesses(tables, RealHooks(), captured.log);
  }
  EXPECT_TRUE(captured.Lines().empty());
  EXPECT_EQ(1u, tables.main_processes.size());
  EXPECT_EQ(2u, tables.child_processes.size());

  zelkperf::CleanupDeadProcesses(tables, RealHooks(), captured.log);
  const std::vector<std::string> want = {
      "Child process PID=" + std::to_string(family.child()) + " (zk-child) no longer exists",
      "Process cleanup completed: removed 0 main processes and 1 child processes"};
  EXPECT_EQ(want, captured.Lines());
}

}  // namespace
