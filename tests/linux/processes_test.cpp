// Process handles of the Linux layer: bound to one process by its start time,
// on fixture trees (where a PID can be made to change hands) and on real children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "platform/linux/toolkit/clock.h"
#include "platform/linux/toolkit/kept_files.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/sources/pid_stat.h"
#include "platform/linux/api/native_classes.h"
#include "platform/win32_api.h"
#include "zelkperf_collect/process/process_tables.h"
#include "few_descriptors.h"

namespace {

using zelkplat::linux_layer::internal::PidStat;
using zelkplat::nt::KERNEL_USER_TIMES;

constexpr DWORD kQuery = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;

std::string Fixture(const char* name) { return std::string(ZELK_FIXTURE_DIR) + "/cpu/" + name; }

NTSTATUS ReadTimes(HANDLE h, KERNEL_USER_TIMES& t) {
  t = KERNEL_USER_TIMES{};
  return ZBZwQueryInformationProcess(h, zelkplat::nt::kProcessTimes, &t, sizeof(t), nullptr);
}

LONGLONG Ticks(std::uint64_t ticks) {
  return static_cast<LONGLONG>(ticks * 10000000ull / zelkplat::linux_layer::internal::ClockTicksPerSecond());
}

std::uint64_t NowFileTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

class FixtureRoots : public ::testing::Test {
 protected:
  void TearDown() override { zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr); }
  void UseProc(const char* name) { zelkplat::linux_layer::SetRootsForTesting(Fixture(name).c_str(), nullptr); }
};

TEST(PidStatParse, FieldsCountFromTheLastParenthesis) {
  struct Case {
    const char* text;
    bool ok;
    char state;
    std::uint64_t utime, stime, start;
    bool has_exit;
  } cases[] = {
      // Only a zombie has an exit code: for any other state field 52 is not read.
      {"17 (a) b) c) S 1 17 17 0 -1 0 0 0 0 0 11 22 0 0 20 0 1 0 333 0 0 0 1 1 0 0 0 0 0 0 0 0 0 0 "
       "17 0 0 0 0 0 0 0 0 0 0 0 0 0 256\n",
       true, 'S', 11, 22, 333, false},
      {"17 (a) b) c) Z 1 17 17 0 -1 0 0 0 0 0 11 22 0 0 20 0 1 0 333 0 0 0 1 1 0 0 0 0 0 0 0 0 0 0 "
       "17 0 0 0 0 0 0 0 0 0 0 0 0 0 256\n",
       true, 'Z', 11, 22, 333, true},
      // A kernel before 3.5 ends at field 44: no exit code.
      {"5 (old) R 1 5 5 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 9 0 0 0 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0", true, 'R', 1, 2,
       9, false},
      {"5 (cut) R 1 5 5 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0", false, 0, 0, 0, 0, false},
      {"5 no parenthesis R 1 5", false, 0, 0, 0, 0, false},
      {"", false, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PidStat s;
    ASSERT_EQ(zelkplat::linux_layer::internal::ParsePidStat(c.text, std::strlen(c.text), s), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.utime, c.utime);
    EXPECT_EQ(s.stime, c.stime);
    EXPECT_EQ(s.start_ticks, c.start);
    EXPECT_EQ(s.has_exit_code, c.has_exit);
  }
}

TEST_F(FixtureRoots, OpenRefusesMissingExitedAndThreadIds) {
  UseProc("reuse/proc.0");
  const DWORD refused[] = {0, 4243 /* zombie */, 4250 /* a thread of 4242 */, 999999 /* none */};
  for (DWORD pid : refused) {
    SCOPED_TRACE(pid);
    SetLastError(0);
    EXPECT_EQ(OpenProcess(kQuery, FALSE, pid), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(FixtureRoots, HandleStaysBoundWhenThePidChangesHands) {
  UseProc("reuse/proc.0");
  HANDLE h = OpenProcess(kQuery | SYNCHRONIZE, FALSE, 4242);
  ASSERT_NE(h, nullptr);
  KERNEL_USER_TIMES t;
  ASSERT_EQ(ReadTimes(h, t), 0);
  EXPECT_EQ(t.UserTime, Ticks(300));
  EXPECT_EQ(t.KernelTime, Ticks(100));
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

  // Same PID, another start time: the newcomer's times must not show.
  const LONGLONG first_create = t.CreateTime;
  UseProc("reuse/proc.1");
  ASSERT_EQ(ReadTimes(h, t), 0);
  EXPECT_EQ(t.UserTime, Ticks(300));
  EXPECT_EQ(t.KernelTime, Ticks(100));
  EXPECT_EQ(t.CreateTime, first_create);
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_NE(code, static_cast<DWORD>(STILL_ACTIVE));

  // While h is held the PID stands for the process h is bound to, as a held
  // handle keeps a PID from being reused on Windows: a fresh open (the
  // clean-up's) sees that process ended, with its last times.
  HANDLE again = OpenProcess(kQuery | SYNCHRONIZE, FALSE, 4242);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(WaitForSingleObject(again, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_EQ(ReadTimes(again, t), 0);
  EXPECT_EQ(t.UserTime, Ticks(300));
  EXPECT_EQ(t.CreateTime, first_create);
  EXPECT_TRUE(CloseHandle(again));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(ReadTimes(h, t), zelkplat::nt::kStatusInvalidHandle);
  EXPECT_FALSE(CloseHandle(h));

  // Once no handle is held, a fresh handle is the newcomer's, created later.
  HANDLE fresh = OpenProcess(kQuery | SYNCHRONIZE, FALSE, 4242);
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(ReadTimes(fresh, t), 0);
  EXPECT_EQ(t.UserTime, Ticks(9000));
  EXPECT_EQ(t.CreateTime - first_create, Ticks(2000) - Ticks(1000));
  EXPECT_EQ(WaitForSingleObject(fresh, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(CloseHandle(fresh));
}

TEST_F(FixtureRoots, FirstWaitAfterTheOpenAnswersFromTheOpensReadingOnly) {
  // The clean-up's "open, wait 0, close" reads /proc once: the wait right
  // after the open answers from the open's reading (here taken before the PID
  // changed hands), and every later call reads afresh.
  for (const bool use_between : {false, true}) {
    SCOPED_TRACE(use_between);
    UseProc("reuse/proc.0");
    HANDLE h = OpenProcess(kQuery | SYNCHRONIZE, FALSE, 4242);
    ASSERT_NE(h, nullptr);
    KERNEL_USER_TIMES t;
    if (use_between) {
      ASSERT_EQ(ReadTimes(h, t), 0);
    }
    UseProc("reuse/proc.1");
    if (!use_between) {
      EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(CloseHandle(h));
  }
}

TEST(ProcessHandlesErrors, ReadFailuresMapToTheErrorsOpenProcessGives) {
  const struct {
    int error;
    DWORD expected;
  } cases[] = {
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {ENFILE, ERROR_TOO_MANY_OPEN_FILES}, {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {ESRCH, ERROR_INVALID_PARAMETER},    {ENOENT, ERROR_INVALID_PARAMETER},   {EACCES, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(zelkplat::linux_layer::ErrorFromErrno(c.error), c.expected);
  }
}

// Without a free descriptor, /proc cannot be opened. A handle that keeps its
// descriptor reads on regardless; one opened past the budget cannot read, and
// that says nothing about the process: it must not read as ended, and it
// reads normally again once descriptors are free.
TEST(ProcessHandlesMachine, RunningOutOfDescriptorsIsNotTheProcessEnding) {
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept descriptor" : "past the budget");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      pause();
      _exit(0);
    }
    const DWORD pid = static_cast<DWORD>(child);
    const std::size_t kept_before = zelkplat::linux_layer::internal::KeptDescriptorCount();
    HANDLE held = nullptr;
    {
      // Past the budget: a few descriptors free, of which a quarter is none.
      zelktest::FewFreeDescriptors few(kept ? -1 : 8);
      held = OpenProcess(kQuery | SYNCHRONIZE, FALSE, pid);
    }
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(zelkplat::linux_layer::internal::KeptDescriptorCount(), kept_before + (kept ? 1 : 0));
    KERNEL_USER_TIMES t;
    {
      zelktest::NoFreeDescriptors none;
      ASSERT_TRUE(none.active());
      SetLastError(0);
      const HANDLE fresh = OpenProcess(kQuery | SYNCHRONIZE, FALSE, pid);
      const DWORD open_error = GetLastError();
      const NTSTATUS status = ReadTimes(held, t);
      const DWORD wait = WaitForSingleObject(held, 0);
      const DWORD wait_error = GetLastError();
      DWORD code = 0;
      const BOOL got_code = GetExitCodeProcess(held, &code);
      const bool alive = zelkperf::ProcessIsAlive(pid);
      if (fresh != nullptr) CloseHandle(fresh);
      none.Release();
      if (kept) {
        // The fresh handle shares the held one's descriptor.
        EXPECT_NE(fresh, nullptr);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(wait, static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(got_code);
        EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
      } else {
        EXPECT_EQ(fresh, nullptr);
        EXPECT_EQ(open_error, static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
        EXPECT_LT(status, 0);
        EXPECT_EQ(wait, WAIT_FAILED);
        EXPECT_EQ(wait_error, static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
        EXPECT_FALSE(got_code);
      }
      EXPECT_TRUE(alive);  // kept by the clean-up
    }
    ASSERT_EQ(ReadTimes(held, t), 0);
    EXPECT_EQ(WaitForSingleObject(held, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(zelkperf::ProcessIsAlive(pid));
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(zelkperf::ProcessIsAlive(pid));  // bound to the held handle: ended
    EXPECT_TRUE(CloseHandle(held));
    EXPECT_EQ(zelkplat::linux_layer::internal::KeptDescriptorCount(), kept_before);
    EXPECT_FALSE(zelkperf::ProcessIsAlive(pid));  // no such process
  }
}

TEST_F(FixtureRoots, AccessRightsAndLengthAreChecked) {
  UseProc("reuse/proc.0");
  HANDLE query_only = OpenProcess(kQuery, FALSE, 4242);
  HANDLE sync_only = OpenProcess(SYNCHRONIZE, FALSE, 4242);
  ASSERT_NE(query_only, nullptr);
  ASSERT_NE(sync_only, nullptr);
  KERNEL_USER_TIMES t;
  EXPECT_EQ(ReadTimes(sync_only, t), zelkplat::nt::kStatusAccessDenied);
  EXPECT_EQ(WaitForSingleObject(query_only, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(WaitForSingleObject(sync_only, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ZBZwQueryInformationProcess(query_only, zelkplat::nt::kProcessTimes, &t, 24, nullptr),
            zelkplat::nt::kStatusInfoLengthMismatch);
  CloseHandle(query_only);
  CloseHandle(sync_only);
}

// Waits (bounded) for the child to become a zombie, without reaping it.
bool AwaitZombie(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

TEST(ProcessHandlesMachine, ChildReadsItsTimesThenItsLastTimesOnceGone) {
  const std::uint64_t before = NowFileTime();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  HANDLE h = OpenProcess(kQuery | SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(h, nullptr);
  KERNEL_USER_TIMES alive;
  ASSERT_EQ(ReadTimes(h, alive), 0);
  // Start times have clock-tick resolution; allow a second either side.
  EXPECT_GE(static_cast<std::uint64_t>(alive.CreateTime) + 10000000ull, before);
  EXPECT_LE(static_cast<std::uint64_t>(alive.CreateTime), NowFileTime() + 10000000ull);
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  kill(child, SIGKILL);
  ASSERT_TRUE(AwaitZombie(child));
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_NE(code, static_cast<DWORD>(STILL_ACTIVE));
  KERNEL_USER_TIMES zombie;
  ASSERT_EQ(ReadTimes(h, zombie), 0);
  EXPECT_GE(zombie.UserTime + zombie.KernelTime, alive.UserTime + alive.KernelTime);
  // With h held, the exited process can still be opened, and reads as ended.
  HANDLE again = OpenProcess(kQuery | SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(WaitForSingleObject(again, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(CloseHandle(again));

  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  KERNEL_USER_TIMES gone;
  ASSERT_EQ(ReadTimes(h, gone), 0);
  EXPECT_EQ(std::memcmp(&gone, &zombie, sizeof(gone)), 0);
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  again = OpenProcess(kQuery | SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(WaitForSingleObject(again, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(CloseHandle(again));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(OpenProcess(kQuery, FALSE, static_cast<DWORD>(child)), nullptr);
}

TEST(ProcessHandlesMachine, WaitReturnsWhenTheChildEnds) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    close(pipe_fds[1]);
    (void)!read(pipe_fds[0], &c, 1);  // ends when the parent closes its end
    _exit(3);
  }
  close(pipe_fds[0]);
  HANDLE h = OpenProcess(SYNCHRONIZE | kQuery, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(h, nullptr);
  close(pipe_fds[1]);
  // Bounded: a generous limit that only a broken wait reaches.
  EXPECT_EQ(WaitForSingleObject(h, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = STILL_ACTIVE;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_NE(code, static_cast<DWORD>(STILL_ACTIVE));
  CloseHandle(h);
  waitpid(child, nullptr, 0);
}

TEST(ProcessHandlesMachine, CurrentProcessPseudoHandleReadsOwnTimes) {
  KERNEL_USER_TIMES t;
  ASSERT_EQ(ReadTimes(GetCurrentProcess(), t), 0);
  EXPECT_GT(t.CreateTime, 0);
  EXPECT_LE(static_cast<std::uint64_t>(t.CreateTime), NowFileTime() + 10000000ull);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

}  // namespace
