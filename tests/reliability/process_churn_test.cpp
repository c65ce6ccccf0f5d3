// Process churn while collecting: hundreds of short-lived processes a second,
// some of them children of a monitored process, and monitored processes that
// die between the snapshot and their registration or between two ticks. No
// crash, no figure for a process that has gone, and the clean-up names each
// process that went exactly once.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zelkperf_collect/core/perf_collector.h"
#include "message_capture.h"
#include "zelkperf_collect/process/process_snapshot.h"
#include "zelkperf_collect/process/process_tables.h"
#include "process_hooks.h"
#include "reliability.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"

namespace zelkperf {
namespace {

using zelktest::Body;
using zelktest::MessageCapture;

void Nap(long microseconds) {
  timespec t{0, microseconds * 1000};
  ::nanosleep(&t, nullptr);
}

// Ends and reaps every short-lived child of the calling process.
void ReapAll() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A process group led by a forked "zk-parent" with `lasting` children of its
// own (sleepers, or burners), whose PIDs it reports through a pipe; the parent
// then starts and reaps a short-lived child every `churn_us` (0: none).
// Everything after fork is async-signal-safe.
class Family {
 public:
  bool Start(int lasting, long churn_us, bool burners) {
    int report[2];
    if (::pipe(report) != 0) return false;
    leader_ = ::fork();
    if (leader_ < 0) return false;
    if (leader_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      ::prctl(PR_SET_NAME, "zk-parent", 0, 0, 0);
      ::close(report[0]);
      for (int i = 0; i < lasting; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
          ::prctl(PR_SET_NAME, burners ? "zk-burner" : "zk-sleeper", 0, 0, 0);
          if (burners) {
            for (volatile unsigned long n = 0;; ++n) {
            }
          }
          for (;;) ::pause();
        }
        if (::write(report[1], &child, sizeof(child)) != sizeof(child)) ::_exit(1);
      }
      ::close(report[1]);
      for (;;) {
        if (churn_us > 0) {
          if (::fork() == 0) ::_exit(0);
          ReapAll();
          Nap(churn_us);
        } else {
          ReapAll();
          Nap(10000);
        }
      }
    }
    ::setpgid(leader_, leader_);
    ::close(report[1]);
    for (int i = 0; i < lasting; ++i) {
      pid_t child = 0;
      if (::read(report[0], &child, sizeof(child)) != sizeof(child)) break;
      children_.push_back(child);
    }
    ::close(report[0]);
    return static_cast<int>(children_.size()) == lasting;
  }
  ~Family() { End(); }
  void End() {
    if (leader_ <= 0) return;
    ::kill(-leader_, SIGKILL);
    ::waitpid(leader_, nullptr, 0);
    leader_ = -1;
  }
  pid_t leader() const { return leader_; }
  const std::vector<pid_t>& children() const { return children_; }
  // Kills a lasting child; its parent reaps it.
  void Kill(pid_t child) { ::kill(child, SIGKILL); }

 private:
  pid_t leader_ = -1;
  std::vector<pid_t> children_;
};

// Waits (bounded) until pid is gone from /proc (reaped by its parent).
bool WaitGone(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 2000; ++i) {
    if (::access(path.c_str(), F_OK) != 0) return true;
    Nap(1000);
  }
  return false;
}

// Hundreds of processes a second started and ended by this process.
class Churner {
 public:
  void Start(long period_us) {
    thread_ = std::thread([this, period_us] {
      while (!done_.load()) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        if (pid > 0) {
          ::waitpid(pid, nullptr, 0);
          started_.fetch_add(1);
        }
        Nap(period_us);
      }
    });
  }
  ~Churner() { Stop(); }
  void Stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int started() const { return started_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> started_{0};
  std::thread thread_;
};

TEST(ProcessChurnMachine, GoneProcessesReadAsZeroUntilDropped) {
  // Burners, so that a stale share would be visible.
  Family family;
  ASSERT_TRUE(family.Start(4, 0, true));
  CpuUsageCollector cpu;
  for (pid_t child : family.children()) cpu.RegisterProcess(static_cast<std::uint32_t>(child));
  cpu.Sample();
  Nap(50000);
  cpu.Sample();
  // Two die between ticks: one already reaped at the next tick, one killed
  // just before it (a zombie or not yet reaped when read).
  const pid_t reaped = family.children()[0];
  family.Kill(reaped);
  ASSERT_TRUE(WaitGone(reaped));
  const pid_t other = family.children()[1];
  family.Kill(other);
  cpu.Sample();
  Nap(50000);
  cpu.Sample();
  ProcessCpuMap usage;
  cpu.GetProcessCpuUsage(usage);
  for (const pid_t gone : {reaped, other}) {
    const auto it = usage.find(static_cast<std::uint32_t>(gone));
    if (it != usage.end()) {
      EXPECT_EQ(it->second, 0.0) << "stale share for gone PID " << gone;
    }
  }
  // The living go on being read.
  EXPECT_EQ(usage.count(static_cast<std::uint32_t>(family.children()[2])), 1u);
}

TEST(ProcessChurnMachine, DyingBetweenSnapshotAndRegistration) {
  Family family;
  ASSERT_TRUE(family.Start(6, 0, false));
  const auto leader = static_cast<std::uint32_t>(family.leader());
  std::set<std::uint32_t> killed;
  CpuUsageCollector cpu;
  zelktest::CapturedLog captured;
  ProcessTables tables;
  ProcessHooks hooks;
  hooks.query_all_processes = [&](std::vector<ProcessInfo>& out) {
    const bool ok = QueryAllProcesses(out);
    // Half of the children the snapshot saw die before they are registered.
    for (std::size_t i = 0; i < family.children().size(); i += 2) {
      family.Kill(family.children()[i]);
      WaitGone(family.children()[i]);
      killed.insert(static_cast<std::uint32_t>(family.children()[i]));
    }
    return ok;
  };
  hooks.register_process = [&](std::uint32_t pid) { cpu.RegisterProcess(pid); };
  hooks.unregister_process = [&](std::uint32_t pid) { cpu.UnregisterProcess(pid); };
  hooks.is_alive = [](std::uint32_t pid) { return ProcessIsAlive(pid); };
  const char* name = "parent";
  SetUpMonitoredProcesses(tables, &leader, &name, 1, hooks, captured.log);
  ASSERT_EQ(tables.child_processes.size(), family.children().size());

  cpu.Sample();
  Nap(20000);
  cpu.Sample();
  ProcessCpuMap usage;
  cpu.GetProcessCpuUsage(usage);
  for (std::uint32_t pid : killed) EXPECT_EQ(usage.count(pid), 0u) << "a figure for PID " << pid;

  captured.Clear();
  CleanupDeadProcesses(tables, hooks, captured.log);
  const auto lines = captured.Lines();
  for (std::uint32_t pid : killed) {
    const std::string prefix = "Child process PID=" + std::to_string(pid) + " (";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }),
              1)
        << pid;
    EXPECT_EQ(tables.child_processes.count(pid), 0u);
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Process cleanup completed: removed 0 main processes and " + std::to_string(killed.size()) +
                           " child processes"),
            1);
}

bool IsReport(const std::string& message) { return Body(message).rfind("\n", 0) == 0; }

TEST(ProcessChurnMachine, CollectingThroughChurnAndDeaths) {
  auto random = zelktest::SeededRandom("ProcessChurnMachine");
  MessageCapture::Get().Clear();
  // A monitored parent whose own short-lived children come and go every
  // 2 ms, ten lasting children of it, and this process starting and ending
  // a process every 2 ms besides.
  Family family;
  ASSERT_TRUE(family.Start(10, 2000, false));
  Churner churner;
  churner.Start(2000);

  PerfCollector collector;
  const CollectConfig config{2, 20};
  collector.Configure(&config);
  ASSERT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, false));
  const auto leader = static_cast<std::uint32_t>(family.leader());
  const char* name = "zk-parent";
  collector.Start(&leader, &name, 1);
  ASSERT_TRUE(collector.collecting_for_test());

  // Lasting children die at random moments between ticks.
  std::vector<pid_t> victims = family.children();
  std::shuffle(victims.begin(), victims.end(), random);
  victims.resize(6);
  for (const pid_t victim : victims) {
    Nap(static_cast<long>(random() % 40000));
    family.Kill(victim);
  }
  for (const pid_t victim : victims) ASSERT_TRUE(WaitGone(victim));
  // Two more windows, so that a clean-up has run after every death.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(
        MessageCapture::Get().WaitFor(IsReport, MessageCapture::Get().Messages().size(), std::chrono::seconds(30)), 0);
  }
  // At last the main process goes too.
  const std::size_t before_main = MessageCapture::Get().Messages().size();
  family.End();
  const std::string main_gone = "Main process PID=" + std::to_string(leader) + " (zk-parent) no longer exists";
  EXPECT_GE(MessageCapture::Get().WaitFor([&](const std::string& m) { return Body(m) == main_gone; }, before_main,
                                          std::chrono::seconds(30)),
            0);
  // The churn goes on a while longer with nothing left to monitor.
  for (int i = 0; i < 1000 && churner.started() < zelktest::Scaled(300); ++i) Nap(10000);
  collector.Stop();
  churner.Stop();
  collector.Uninit();
  EXPECT_GE(churner.started(), zelktest::Scaled(300));

  // Each process that went is named once, every victim among them.
  std::map<std::string, int> gone;
  for (const auto& m : MessageCapture::Get().Messages()) {
    const std::string body = Body(m);
    if (body.find("no longer exists") != std::string::npos) ++gone[body.substr(0, body.find(" ("))];
  }
  for (const auto& [line, count] : gone) EXPECT_EQ(count, 1) << line;
  for (const pid_t victim : victims) {
    EXPECT_EQ(gone.count("Child process PID=" + std::to_string(victim)), 1u) << victim;
  }
  EXPECT_EQ(gone.count("Main process PID=" + std::to_string(leader)), 1u);
  MessageCapture::Get().Clear();
}

// A main process that ends after a tick has read it, in the pause before a
// report, is named at the clean-up that follows that report, as the Windows
// build names it, not one report later; so is one that is left a zombie.
// Before the first clean-up, and after it (when the clean-up asks the
// process's pidfd instead of reading its stat).
TEST(ProcessChurnMachine, AProcessThatEndsBeforeAReportIsNamedAtItsCleanUp) {
  for (const std::uint32_t ticks_before_end : {2u, 4u}) {
    for (const bool reaped : {true, false}) {
      SCOPED_TRACE(std::string(reaped ? "reaped" : "a zombie") + " after tick " + std::to_string(ticks_before_end));
      MessageCapture::Get().Clear();
      const pid_t main_pid = ::fork();
      ASSERT_GE(main_pid, 0);
      if (main_pid == 0) {
        ::prctl(PR_SET_NAME, "zk-ending", 0, 0, 0);
        for (;;) ::pause();
      }
      PerfCollector collector;
      // A pause long enough to end the process in, whatever the machine's load.
      const CollectConfig config{2, 200};
      collector.Configure(&config);
      ASSERT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, false));
      const auto pid = static_cast<std::uint32_t>(main_pid);
      const char* name = "zk-ending";
      collector.Start(&pid, &name, 1);
      // That tick has read the process; its pause before the report begins.
      for (int i = 0; i < 60000 && collector.ticks_completed_for_test() < ticks_before_end; ++i) Nap(500);
      ASSERT_GE(collector.ticks_completed_for_test(), ticks_before_end);
      const std::size_t at_end = MessageCapture::Get().Messages().size();
      ::kill(main_pid, SIGKILL);
      if (reaped) {
        ASSERT_EQ(::waitpid(main_pid, nullptr, 0), main_pid);
      } else {
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(main_pid), &info, WEXITED | WNOWAIT), 0);
      }
      const std::string gone = "Main process PID=" + std::to_string(pid) + " (zk-ending) no longer exists";
      const int named = MessageCapture::Get().WaitFor([&](const std::string& m) { return Body(m) == gone; }, at_end,
                                                      std::chrono::seconds(30));
      collector.Stop();
      collector.Uninit();
      if (!reaped) ::waitpid(main_pid, nullptr, 0);
      ASSERT_GE(named, 0);
      const std::vector<std::string> messages = MessageCapture::Get().Messages();
      const auto reports =
          std::count_if(messages.begin() + static_cast<long>(at_end), messages.begin() + named, IsReport);
      EXPECT_EQ(reports, 1) << "named after the first report since it ended";
    }
  }
  MessageCapture::Get().Clear();
}

}  // namespace
}  // namespace zelkperf
