// Descriptors the Linux layer keeps open between readings: the figures read
// through them match a fresh open, they stay within their budget and leave
// the host descriptors to spare, a forked child closes them, and the
// clean-up's liveness check asks the process itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/native_calls.h"
#include "few_descriptors.h"
#include "platform/linux/toolkit/clock.h"
#include "platform/linux/toolkit/kept_files.h"
#include "platform/linux/sources/pid_stat.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/nt_records.h"
#include "platform/process_state.h"
#include "platform/win32_api.h"
#include "temp_dir.h"
#include "zelkperf_collect/process/process_snapshot.h"
#include "zelkperf_collect/process/process_tables.h"

namespace {

namespace lc = zelkplat::linux_layer::internal;
using zelkplat::nt::KERNEL_USER_TIMES;

constexpr DWORD kQuery = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;

NTSTATUS ReadTimes(HANDLE h, KERNEL_USER_TIMES& t) {
  t = KERNEL_USER_TIMES{};
  return ZBZwQueryInformationProcess(h, zelkplat::nt::kProcessTimes, &t, sizeof(t), nullptr);
}

// utime + stime of a process read afresh (open, read, close), in 100 ns units.
LONGLONG FreshTimes(pid_t pid) {
  lc::PidStat s;
  if (!lc::ReadPidStat(static_cast<std::uint32_t>(pid), s)) return -1;
  return static_cast<LONGLONG>(lc::TicksTo100ns(s.utime) + lc::TicksTo100ns(s.stime));
}

// Children that sleep (or spin) until killed; reaped with the object.
class Children {
 public:
  Children(int count, bool busy) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (busy) {
          for (volatile unsigned long n = 0;; n = n + 1) {
          }
        }
        for (;;) pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Children() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

// The layer's kept descriptors among the first numbers.
std::vector<int> KeptNumbers() {
  std::vector<int> fds;
  for (int fd = 0; fd < 4096; ++fd) {
    if (lc::IsKeptDescriptor(fd)) fds.push_back(fd);
  }
  return fds;
}

TEST(KeptDescriptorsMachine, BusyChildReadsAsAFreshOpenDoes) {
  Children child(1, true);
  ASSERT_EQ(child.pids().size(), 1u);
  const pid_t pid = child.pids()[0];
  const std::size_t before = lc::KeptDescriptorCount();
  HANDLE h = OpenProcess(kQuery, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(lc::KeptDescriptorCount(), before + 1) << "the handle keeps its descriptor";

  // Until the child has run a few clock ticks, every reading is 0.
  for (int i = 0; i < 10000 && FreshTimes(pid) < 3 * 100000; ++i) usleep(1000);
  ASSERT_GE(FreshTimes(pid), 3 * 100000);

  // While it runs, a reading through the kept descriptor lies between two
  // fresh ones taken around it, and equals them whenever they agree.
  int agreed = 0;
  for (int i = 0; i < 200 && agreed < 5; ++i) {
    const LONGLONG first = FreshTimes(pid);
    KERNEL_USER_TIMES t;
    ASSERT_EQ(ReadTimes(h, t), 0);
    const LONGLONG last = FreshTimes(pid);
    const LONGLONG kept = t.KernelTime + t.UserTime;
    EXPECT_LE(first, kept);
    EXPECT_LE(kept, last);
    if (first == last) {
      EXPECT_EQ(kept, first);
      ++agreed;
    }
  }
  EXPECT_GT(agreed, 0);

  // Stopped, its times stand still: the two readings are equal, and not
  // the times of the open (the child has run since).
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED), 0);
  KERNEL_USER_TIMES t;
  ASSERT_EQ(ReadTimes(h, t), 0);
  EXPECT_EQ(t.KernelTime + t.UserTime, FreshTimes(pid));
  EXPECT_GT(t.KernelTime + t.UserTime, 0);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(lc::KeptDescriptorCount(), before);
}

// A quarter of what the soft limit leaves free, less the room kept for the
// system files: with about 100 free, 9 processes keep a descriptor and the
// rest read as before; every handle reads, and the host keeps at least three
// quarters of its free descriptors. With the usual limit, all keep one.
TEST(KeptDescriptorsMachine, LowLimitFallsBackAndLeavesDescriptorsToSpare) {
  Children children(40, false);
  ASSERT_EQ(children.pids().size(), 40u);
  const std::size_t before = lc::KeptDescriptorCount();
  const struct {
    int free;  // -1: the limit as it is
    std::size_t kept_at_most;
    std::size_t kept_at_least;
  } cases[] = {{100, 9, 1}, {-1, 40, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    std::vector<HANDLE> handles;
    int spare = -1;
    {
      zelktest::FewFreeDescriptors few(c.free);
      for (pid_t pid : children.pids()) {
        HANDLE h = OpenProcess(kQuery | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        ASSERT_NE(h, nullptr);
        handles.push_back(h);
      }
      for (HANDLE h : handles) {
        KERNEL_USER_TIMES t;
        EXPECT_EQ(ReadTimes(h, t), 0);
        EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
      }
      if (c.free >= 0) {
        std::vector<int> opened;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) opened.push_back(fd);
        EXPECT_EQ(errno, EMFILE);
        spare = static_cast<int>(opened.size());
        for (int fd : opened) close(fd);
      }
    }
    const std::size_t kept = lc::KeptDescriptorCount() - before;
    EXPECT_LE(kept, c.kept_at_most);
    EXPECT_GE(kept, c.kept_at_least);
    if (c.free >= 0) EXPECT_GE(spare, c.free * 3 / 4);
    for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(lc::KeptDescriptorCount(), before);
  }
}

// Read calls this thread has made so far (syscr of its task's io file),
// or -1 where the kernel keeps no count. A reading counts itself in the next.
long long ReadCallsSoFar() {
  const int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* at = std::strstr(text, "syscr: ");
  return at != nullptr ? std::strtoll(at + 7, nullptr, 10) : -1;
}

// A reading of a process's times is one read call, whether its descriptor
// is kept (one pread) or the budget is spent (open, one read, close: the
// record comes whole, so no second read is needed to see its end).
TEST(KeptDescriptorsMachine, EachReadingOfAProcessIsOneReadCall) {
  if (ReadCallsSoFar() < 0) GTEST_SKIP() << "no per-task read count here";
  Children children(8, false);
  ASSERT_EQ(children.pids().size(), 8u);
  const struct {
    int free;  // -1: the limit as it is, every handle keeps its descriptor
    std::size_t kept;
  } cases[] = {{-1, 8}, {16, 0}};  // 16 free: no room for per-process descriptors
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    const std::size_t kept_before = lc::KeptDescriptorCount();
    std::vector<HANDLE> handles;
    {
      zelktest::FewFreeDescriptors few(c.free);
      for (pid_t pid : children.pids()) {
        HANDLE h = OpenProcess(kQuery, FALSE, static_cast<DWORD>(pid));
        ASSERT_NE(h, nullptr);
        handles.push_back(h);
      }
    }
    EXPECT_EQ(lc::KeptDescriptorCount() - kept_before, c.kept);
    KERNEL_USER_TIMES t;
    const long long before = ReadCallsSoFar();
    for (HANDLE h : handles) ASSERT_EQ(ReadTimes(h, t), 0);
    EXPECT_EQ(ReadCallsSoFar() - before - 1, static_cast<long long>(handles.size()));
    for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
  }
}

// Whether this kernel's pidfds are pidfs files (Linux 6.9 on), whose inode
// names one process.
bool PidfdsArePidfs() {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (fd < 0) return false;
  struct statfs fs {};
  const bool pidfs = fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == 0x50494446;
  close(fd);
  return pidfs;
}

// Past the budget the clean-up's question reads the process's stat only
// until its link knows the process's pidfs inode (the first question learns
// it from a pidfd opened before its reading); the next questions read
// nothing. An end, and a kernel without pidfs, still go to a reading.
TEST(KeptDescriptorsMachine, PastTheBudgetALivenessQuestionReadsOnlyOnce) {
  if (ReadCallsSoFar() < 0) GTEST_SKIP() << "no per-task read count here";
  Children children(4, false);
  ASSERT_EQ(children.pids().size(), 4u);
  const std::size_t kept_before = lc::KeptDescriptorCount();
  std::vector<HANDLE> handles;
  {
    zelktest::FewFreeDescriptors few(16);  // no room for per-process descriptors
    for (pid_t pid : children.pids()) {
      HANDLE h = OpenProcess(kQuery, FALSE, static_cast<DWORD>(pid));
      ASSERT_NE(h, nullptr);
      handles.push_back(h);
    }
    ASSERT_EQ(lc::KeptDescriptorCount(), kept_before);
    for (pid_t pid : children.pids()) EXPECT_TRUE(zelkperf::ProcessIsAlive(static_cast<std::uint32_t>(pid)));
    const long long before = ReadCallsSoFar();
    for (pid_t pid : children.pids()) EXPECT_TRUE(zelkperf::ProcessIsAlive(static_cast<std::uint32_t>(pid)));
    const long long reads = ReadCallsSoFar() - before - 1;
    EXPECT_EQ(reads, PidfdsArePidfs() ? 0 : 4);

    // Ended and not yet reaped: its pidfd still names it, and says it ended
    // once the whole thread group has gone (a sanitizer's thread may outlive
    // the zombie leader for a moment), as a kept pidfd does.
    const pid_t ended = children.pids()[0];
    const int watch = static_cast<int>(syscall(SYS_pidfd_open, ended, 0));
    ASSERT_GE(watch, 0);
    ASSERT_EQ(kill(ended, SIGKILL), 0);
    pollfd gone{watch, POLLIN, 0};
    EXPECT_EQ(poll(&gone, 1, 5000), 1);
    close(watch);
    lc::PidStat stat;
    ASSERT_TRUE(lc::ReadPidStat(static_cast<std::uint32_t>(ended), stat));
    ASSERT_EQ(stat.state, 'Z');
    EXPECT_FALSE(zelkperf::ProcessIsAlive(static_cast<std::uint32_t>(ended)));
    EXPECT_TRUE(zelkperf::ProcessIsAlive(static_cast<std::uint32_t>(children.pids()[1])));
  }
  for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(lc::KeptDescriptorCount(), kept_before);
}

// A tick holds one reading of the fork generation on its thread. Another
// thread sees none of it, and a child made by a raw fork (no fork handlers)
// from that other thread tells itself from its parent, and may hold one of
// its own.
TEST(KeptDescriptorsMachine, AHeldForkGenerationServesItsOwnThreadOnly) {
  const std::uint64_t parent = zelkplat::ForkGeneration();
  std::atomic<int> step{0};
  std::thread holder([&] {
    const zelkplat::ForkGenerationHeld held;
    EXPECT_EQ(zelkplat::ForkGeneration(), parent);
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  const long pid = syscall(SYS_fork);
  if (pid == 0) {
    int code = zelkplat::ForkGeneration() != parent ? 0 : 1;
    {
      const zelkplat::ForkGenerationHeld mine;
      const std::uint64_t child = zelkplat::ForkGeneration();
      if (child == parent || child != zelkplat::ForkGeneration()) code |= 2;
    }
    _exit(code);
  }
  step.store(2);
  holder.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(zelkplat::ForkGeneration(), parent);
}

// The host lowers its soft limit while 300 processes keep a descriptor
// each: within a few readings (the limit is looked at once a second) the
// layer gives back what the new budget has no room for, keeps at most a
// quarter of what the limit leaves free, and the host opens the rest.
TEST(KeptDescriptorsMachine, ALoweredLimitGetsTheDescriptorsBeyondTheBudgetBack) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2048) GTEST_SKIP() << "hard limit below 2048";
  Children children(300, false);
  ASSERT_EQ(children.pids().size(), 300u);
  const std::size_t before = lc::KeptDescriptorCount();
  rlimit wide = saved;
  wide.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
  std::vector<HANDLE> handles;
  for (pid_t pid : children.pids()) {
    HANDLE h = OpenProcess(kQuery, FALSE, static_cast<DWORD>(pid));
    ASSERT_NE(h, nullptr);
    handles.push_back(h);
  }
  EXPECT_EQ(lc::KeptDescriptorCount() - before, 300u);

  const int host_open = zelktest::CountOpenDescriptors() - static_cast<int>(lc::KeptDescriptorCount());
  rlimit low = saved;
  low.rlim_cur = 400;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::size_t budget = static_cast<std::size_t>(400 - host_open) / 4;
  lc::KeptFile meminfo;
  std::vector<char> text;
  KERNEL_USER_TIMES t;
  // A tick's readings: a system file, then every process.
  for (int i = 0; i < 600 && lc::KeptDescriptorCount() > budget; ++i) {
    ASSERT_GT(meminfo.Read("/proc/meminfo", text), 0);
    for (HANDLE h : handles) ASSERT_EQ(ReadTimes(h, t), 0);
    usleep(5000);
  }
  EXPECT_LE(lc::KeptDescriptorCount(), budget);
  std::vector<int> opened;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) opened.push_back(fd);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_GE(opened.size(), static_cast<std::size_t>(400 - host_open) * 3 / 4);
  for (int fd : opened) close(fd);
  // Every handle still reads, the rest by path.
  for (HANDLE h : handles) EXPECT_EQ(ReadTimes(h, t), 0);
  meminfo.Close();
  for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(lc::KeptDescriptorCount(), before);
}

TEST(KeptDescriptorsMachine, ForkedChildClosesEveryDescriptorTheLayerKept) {
  Children sleeper(1, false);
  HANDLE h = OpenProcess(kQuery, FALSE, static_cast<DWORD>(sleeper.pids()[0]));
  ASSERT_NE(h, nullptr);
  lc::KeptFile stat_file;
  std::vector<char> text;
  ASSERT_GT(stat_file.Read("/proc/stat", text), 0);
  const std::vector<int> kept = KeptNumbers();
  ASSERT_GE(kept.size(), 2u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here.
    int open_left = 0;
    for (int fd : kept) {
      if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) ++open_left;
    }
    _exit(open_left == 0 && lc::KeptDescriptorCount() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a kept descriptor stayed open in the child";

  // The parent's go on.
  KERNEL_USER_TIMES t;
  EXPECT_EQ(ReadTimes(h, t), 0);
  EXPECT_EQ(KeptNumbers(), kept);
  EXPECT_TRUE(CloseHandle(h));
}

// A process that is itself a forked child (a fork generation above 0) keeps
// descriptors of its own and reads through them.
TEST(KeptDescriptorsMachine, AForkedChildKeepsDescriptorsOfItsOwn) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    lc::KeptDescriptor own;
    char text[256];
    const bool kept = own.Open("/proc/self/stat", lc::KeptUse::kSystemFile) == 1;
    _exit(kept && own.valid() && own.ReadAt0(text, sizeof(text)) > 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's own descriptor was not usable";
}

TEST(KeptDescriptors, KeptFileFollowsTheFileAsItGrowsAndShrinks) {
  zelktest::TempDir dir;
  const std::string path = dir.File("text");
  lc::KeptFile file;
  std::vector<char> buffer(64);
  for (const std::size_t size : {10u, 5000u, 100000u, 7u}) {
    SCOPED_TRACE(size);
    std::string want(size, 'x');
    for (std::size_t i = 0; i < size; ++i) want[i] = static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::trunc) << want;
    const long n = file.Read(path.c_str(), buffer);
    ASSERT_EQ(n, static_cast<long>(size));
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(n)), want);
    EXPECT_TRUE(file.kept());
  }
  lc::KeptFile missing;
  EXPECT_EQ(missing.Read(dir.File("missing").c_str(), buffer), -1);
  EXPECT_FALSE(missing.kept());
}

// The file a descriptor names: device and inode, or {0, 0} when closed.
std::pair<dev_t, ino_t> Identity(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// A host that closes numbers it does not own (close_range) and opens files
// that take them, or dup2s onto them. The layer never closes such a number,
// whoever would close it (the handle, the kept file, Uninit, a forked child),
// and a process whose descriptor now names the host's file reads as the live
// process it is, with its own times.
TEST(KeptDescriptors, ANumberTheHostTookIsNeverClosed) {
  Children child(1, false);
  ASSERT_EQ(child.pids().size(), 1u);
  const pid_t pid = child.pids()[0];
  zelktest::TempDir dir;
  const std::string host_path = dir.File("host");
  std::ofstream(host_path) << "the host's own file\n";
  enum class Host { kDup2, kCloseThenOpen };
  enum class Closer { kOwner, kUninit, kForkedChild };
  for (const Host host : {Host::kDup2, Host::kCloseThenOpen}) {
    for (const Closer closer : {Closer::kOwner, Closer::kUninit, Closer::kForkedChild}) {
      SCOPED_TRACE(static_cast<int>(host) * 10 + static_cast<int>(closer));
      const std::size_t count_before = lc::KeptDescriptorCount();
      const std::vector<int> numbers_before = KeptNumbers();
      HANDLE h = OpenProcess(kQuery | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
      ASSERT_NE(h, nullptr);
      lc::KeptFile stat_file;
      std::vector<char> text;
      ASSERT_GT(stat_file.Read("/proc/stat", text), 0);
      std::vector<int> ours;
      for (int fd : KeptNumbers()) {
        if (std::find(numbers_before.begin(), numbers_before.end(), fd) == numbers_before.end()) ours.push_back(fd);
      }
      ASSERT_EQ(ours.size(), 2u);

      const int host_fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(host_fd, 0);
      for (int fd : ours) {
        if (host == Host::kDup2) {
          ASSERT_EQ(dup2(host_fd, fd), fd);
        } else {
          ASSERT_EQ(close(fd), 0);
          ASSERT_EQ(fcntl(host_fd, F_DUPFD_CLOEXEC, fd), fd) << "the host's next open takes the number";
        }
      }
      const auto host_file = Identity(host_fd);

      // The reading through the host's file would end the process: confirmed
      // instead, and read by path.
      KERNEL_USER_TIMES t;
      ASSERT_EQ(ReadTimes(h, t), 0);
      EXPECT_EQ(t.KernelTime + t.UserTime, FreshTimes(pid));
      EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
      EXPECT_TRUE(zelkperf::ProcessIsAlive(static_cast<std::uint32_t>(pid)));
      EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));

      if (closer == Closer::kOwner) {
        EXPECT_TRUE(CloseHandle(h));
        stat_file.Close();
      } else if (closer == Closer::kUninit) {
        lc::CloseKeptDescriptors();
      } else {
        const pid_t forked = fork();
        ASSERT_GE(forked, 0);
        if (forked == 0) {
          int kept_open = 0;
          for (int fd : ours) {
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_ino == host_file.second) ++kept_open;
          }
          _exit(kept_open == 2 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(forked, &status, 0), forked);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child closed the host's files";
      }
      for (int fd : ours) {
        EXPECT_EQ(Identity(fd), host_file) << "descriptor " << fd << " is the host's and stays open";
        close(fd);
      }
      close(host_fd);
      if (closer != Closer::kOwner) {
        EXPECT_TRUE(CloseHandle(h));
        stat_file.Close();
      }
      // Uninit gave back every kept descriptor, earlier tests' too.
      EXPECT_EQ(lc::KeptDescriptorCount(), closer == Closer::kUninit ? 0u : count_before);
    }
  }
}

void WriteStat(const std::string& proc, std::uint32_t pid, std::uint64_t start) {
  std::filesystem::create_directories(proc + "/" + std::to_string(pid));
  std::ofstream(proc + "/" + std::to_string(pid) + "/stat", std::ios::trunc)
      << pid << " (p" << start << ") S 1 " << pid << " " << pid << " 0 -1 0 0 0 0 0 30 10 0 0 20 0 1 0 " << start
      << " 3133440 396 0\n";
  std::ofstream(proc + "/" + std::to_string(pid) + "/statm", std::ios::trunc) << "765 396 300 1 0 100 0\n";
}

// The sampler reads each process on every tick; the clean-up after a report
// asks the process itself (one read), since it may have ended during the
// pause since the tick. Here the process "dies" (its PID taken by a
// newcomer) after the tick: the first check finds it gone, and so does every
// later one, without reading again.
TEST(KeptDescriptors, LivenessCheckAsksTheProcessItself) {
  zelktest::TempDir dir;
  const std::string proc = dir.File("proc");
  WriteStat(proc, 5000, 100);
  zelkplat::linux_layer::SetRootsForTesting(proc.c_str(), nullptr);
  HANDLE sampler = OpenProcess(kQuery, FALSE, 5000);
  ASSERT_NE(sampler, nullptr);
  KERNEL_USER_TIMES t;
  ASSERT_EQ(ReadTimes(sampler, t), 0);  // the tick's reading
  EXPECT_TRUE(zelkperf::ProcessIsAlive(5000));
  WriteStat(proc, 5000, 900);
  EXPECT_FALSE(zelkperf::ProcessIsAlive(5000)) << "read afresh: another process";
  WriteStat(proc, 5000, 100);
  EXPECT_FALSE(zelkperf::ProcessIsAlive(5000)) << "gone for good";
  EXPECT_TRUE(CloseHandle(sampler));
  zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
}

// /proc lists process leaders only; a PID that the last walk listed with the
// same start time opens without the Tgid check of its status, any other is
// checked. A fixture whose status names another thread group tells which ran.
TEST(KeptDescriptors, OpenOfAPidTheWalkListedSkipsTheStatusCheck) {
  zelktest::TempDir dir;
  const std::string proc = dir.File("proc");
  WriteStat(proc, 6000, 100);
  std::ofstream(proc + "/6000/status") << "Name:\tp\nTgid:\t6001\nPid:\t6000\n";
  for (const bool walked : {false, true}) {
    SCOPED_TRACE(walked);
    zelkplat::linux_layer::SetRootsForTesting(proc.c_str(), nullptr);
    if (walked) {
      std::vector<zelkperf::ProcessInfo> snapshot;
      ASSERT_TRUE(zelkperf::QueryAllProcesses(snapshot));
      ASSERT_EQ(snapshot.size(), 1u);
    }
    HANDLE h = OpenProcess(kQuery, FALSE, 6000);
    EXPECT_EQ(h != nullptr, walked);
    if (h != nullptr) CloseHandle(h);
  }
  // A newcomer under the listed PID (another start time) is checked again.
  WriteStat(proc, 6000, 200);
  EXPECT_EQ(OpenProcess(kQuery, FALSE, 6000), nullptr);
  zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
}

}  // namespace
