// Hosts for which /proc does not show their processes as they are: a /proc
// mounted hidepid=2 with the host running as an ordinary user (other users'
// processes are hidden), and a host in a PID namespace of its own that has
// not mounted its own /proc (an ID there names another process). A hidden
// process is not an ended one, and no process is shown under another's name.
//
// Both need root (a private mount namespace, a PID namespace) and run in a
// forked child, which reports what it found through its exit status; without
// the privilege they are skipped.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/native_calls.h"
#include "message_capture.h"
#include "platform/nt_records.h"
#include "platform/win32_api.h"
#include "reliability.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "zelkperf_collect/process/process_tables.h"

namespace zelkperf {
namespace {

using zelktest::Body;
using zelktest::MessageCapture;

constexpr int kSkip = 77;
constexpr DWORD kQuery = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;

// What each failing check of a child exits with.
const char* Meaning(int code) {
  switch (code) {
    case 10: return "OpenProcess failed for a live hidden process";
    case 11: return "a wait on a live hidden process ended";
    case 12: return "a hidden process's times were read";
    case 13: return "the clean-up took a live hidden process for gone";
    case 14: return "the collector named a live hidden process gone";
    case 15: return "the clean-up kept a hidden process that ended";
    case 16: return "the collector did not name a hidden process that ended";
    case 20: return "/proc was taken for this namespace's";
    case 21: return "another namespace's processes were found as children";
    case 22: return "a tick line showed figures under the host's name";
    case 23: return "the log did not say once why process figures are missing";
    case 24: return "a live process of this namespace was named gone";
    case 25: return "an ended process of this namespace was kept";
    case 2: return "the first child of the new namespace is not its PID 1";
    case 3: return "the second child of the new namespace has no ID of its own";
    case 4: return "the collection did not report";
    case 5:
    case 6: return "the first child of the new namespace did not run or end";
    default: return "the child failed";
  }
}

// Runs body in a forked child and turns its exit status into the test's result.
template <class Body>
void InChild(Body&& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    ::_exit(body());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "needs root: a private mount or PID namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << Meaning(WEXITSTATUS(status));
}

// A process that lives until the write end of its pipe closes; the caller
// then reaps it.
pid_t PipeSleeper(int& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  write_end = fds[1];
  return pid;
}

// Collects with the given main processes until `reports` reports have come.
bool CollectReports(PerfCollector& collector, const std::vector<std::uint32_t>& pids,
                    const std::vector<const char*>& names, int reports) {
  const CollectConfig config{1, 50};
  collector.Configure(&config);
  if (!collector.Init(nullptr, &MessageCapture::Callback, false)) return false;
  collector.Start(pids.data(), names.data(), static_cast<std::int32_t>(pids.size()));
  for (int i = 0; i < reports; ++i) {
    const std::size_t from = MessageCapture::Get().Messages().size();
    if (MessageCapture::Get().WaitFor(zelktest::IsReport, from, std::chrono::seconds(30)) < 0) return false;
  }
  return true;
}

std::size_t CountMessages(const std::string& text) {
  return zelktest::CountWith(zelktest::Bodies(MessageCapture::Get().Messages()), text);
}

TEST(HiddenProcessesMachine, HiddenByHidepidIsNotGone) {
  InChild([]() -> int {
    // A root process the ordinary user below cannot see, which ends when
    // told; and PID 1.
    int tell_end = -1;
    const pid_t sleeper = PipeSleeper(tell_end);
    if (sleeper < 0) return 1;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0 ||
        ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return kSkip;
    }
    if (::access("/proc/1/stat", F_OK) == 0) return kSkip;  // hidepid not honoured here
    const auto pid = static_cast<std::uint32_t>(sleeper);

    HANDLE h = OpenProcess(kQuery | SYNCHRONIZE, FALSE, 1);
    if (h == nullptr) return 10;
    if (WaitForSingleObject(h, 0) != static_cast<DWORD>(WAIT_TIMEOUT)) return 11;
    if (WaitForSingleObject(h, 0) != static_cast<DWORD>(WAIT_TIMEOUT)) return 11;
    zelkplat::nt::KERNEL_USER_TIMES t{};
    if (zelkplat::nt::NtSuccess(ZBZwQueryInformationProcess(h, zelkplat::nt::kProcessTimes, &t, sizeof(t), nullptr)))
      return 12;
    CloseHandle(h);
    if (!ProcessIsAlive(1) || !ProcessIsAlive(pid)) return 13;

    // Collecting: both are added and kept, without figures.
    PerfCollector collector;
    if (!CollectReports(collector, {1, pid}, {"init", "zk-hidden"}, 2)) return 1;
    if (CountMessages("no longer exists") != 0) return 14;
    // Once the sleeper has ended, the next clean-up names it.
    ::close(tell_end);
    if (::waitpid(sleeper, nullptr, 0) != sleeper) return 1;
    if (ProcessIsAlive(pid)) return 15;
    const std::string gone = "Main process PID=" + std::to_string(pid) + " (zk-hidden) no longer exists";
    const bool named = MessageCapture::Get().WaitFor([&](const std::string& m) { return Body(m) == gone; }, 0,
                                                     std::chrono::seconds(30)) >= 0;
    collector.Stop();
    collector.Uninit();
    if (!named) return 16;
    if (CountMessages("Main process PID=1 (init) no longer exists") != 0) return 14;
    return 0;
  });
}

TEST(HiddenProcessesMachine, AnotherNamespacesProcIsNotRead) {
  InChild([]() -> int {
    if (::unshare(CLONE_NEWPID) != 0) return kSkip;
    // The first child is PID 1 of the new namespace; /proc is still the
    // parent namespace's, where 1 and 2 are other processes.
    const pid_t first = ::fork();
    if (first < 0) return 5;
    if (first > 0) {
      int status = 0;
      if (::waitpid(first, &status, 0) != first || !WIFEXITED(status)) return 6;
      return WEXITSTATUS(status);
    }
    if (::getpid() != 1) return 2;
    // Usually 2, the outer namespace's kthreadd with its many children; a
    // sanitizer's own thread in this process may take 2 first.
    int tell_end = -1;
    const pid_t p2 = PipeSleeper(tell_end);
    if (p2 < 2) return 3;
    const auto pid = static_cast<std::uint32_t>(p2);
    if (!ProcessIsAlive(pid)) return 24;

    PerfCollector collector;
    if (!CollectReports(collector, {pid}, {"p2"}, 2)) return 4;
    collector.Stop();
    const std::vector<std::string> bodies = zelktest::Bodies(MessageCapture::Get().Messages());
    if (CountMessages("Found child process") != 0) return 21;
    for (const std::string& body : bodies) {
      const bool report = body.rfind("\n", 0) == 0;
      if (report && body.find(" p2[") != std::string::npos) return 22;
    }
    if (CountMessages("Process figures unavailable: /proc shows the processes of another PID namespace") != 1) {
      return 23;
    }
    if (CountMessages("no longer exists") != 0) return 24;
    collector.Uninit();
    ::close(tell_end);
    if (::waitpid(p2, nullptr, 0) != p2) return 1;
    if (ProcessIsAlive(pid)) return 25;
    return 0;
  });
}

}  // namespace
}  // namespace zelkperf
