// The library lives in someone else's process and never takes it down:
// children the host forks while collecting, exit() called from the callback, a
// log whose directory goes away while a rotation is due, and processes the
// host starts, which must not inherit the log file.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_nvml.h"
#include "message_capture.h"
#include "shared_library.h"
#include "temp_dir.h"
#include "zelkperf_collect.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot follow a thread started in the child of a process
// that had several ("dup thread"): forked children only exit there.
constexpr bool kChildrenStartThreads = false;
// It keeps its own books at fork(), which _Fork() and a raw fork bypass: its
// children then report races with threads they do not have.
constexpr bool kForksWithoutHandlers = false;
// Without the one-second pause that ThreadSanitizer adds to every exit.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#elif defined(__SANITIZE_ADDRESS__)
// This AddressSanitizer runtime replaces malloc but takes none of its
// allocator's locks around fork(), as the C library does for its own: a child
// that allocates can wait for ever on a lock a thread of the parent held at
// the fork. Forked children only exit there.
constexpr bool kChildrenStartThreads = false;
constexpr bool kForksWithoutHandlers = true;
#else
constexpr bool kChildrenStartThreads = true;
constexpr bool kForksWithoutHandlers = true;
#endif

#if defined(__SANITIZE_ADDRESS__)
namespace {
const pid_t g_test_process = getpid();
}  // namespace
// A child forked from a multi-threaded process inherits memory that only the
// parent's other threads could reach; they do not exist in the child, so
// LeakSanitizer would report it there. The test process itself is checked.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return getpid() != g_test_process ? 1 : 0;
}
#endif

namespace {

namespace fs = std::filesystem;
using zelktest::Library;
using zelktest::MessageCapture;
using zelktest::ReadAll;
using zelktest::Units;

struct ChildEnd {
  bool timed_out = false;
  int status = 0;
};

// Waits for the child at most `limit`; a child still running then is killed.
ChildEnd WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t done = waitpid(pid, &end.status, WNOHANG);
    if (done == pid) return end;
    if (done < 0) {
      end.status = -1;
      return end;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &end.status, 0);
      end.timed_out = true;
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string Describe(const ChildEnd& end) {
  if (end.timed_out) return "hung (killed)";
  if (WIFEXITED(end.status)) return "exit " + std::to_string(WEXITSTATUS(end.status));
  if (WIFSIGNALED(end.status)) return std::string("signal ") + strsignal(WTERMSIG(end.status));
  return "status " + std::to_string(end.status);
}

bool IsReport(const std::string& message) { return zelktest::Body(message).rfind("\n", 0) == 0; }

// The process IDs in the prefixes of the log file's records.
std::vector<long> RecordPids(const std::string& text) {
  std::vector<long> pids;
  const std::string marker = "][ZELKPERF_COLLECT][";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    pids.push_back(std::strtol(text.c_str() + at + marker.size(), nullptr, 10));
  }
  return pids;
}

// What a forked child sees of its own collector, counted without locks or
// allocation (the child inherits the parent's locks in whatever state).
namespace in_child {
std::atomic<int> inits{0}, starts{0}, stops{0}, foreign{0};
void Callback(const char* message) {
  char own[32];
  std::snprintf(own, sizeof(own), "[%ld][", static_cast<long>(getpid()));
  if (std::strncmp(message, own, std::strlen(own)) != 0) foreign.fetch_add(1);
  if (std::strstr(message, "]: perfCollect init with ") != nullptr) inits.fetch_add(1);
  if (std::strstr(message, "]: PerfCollector Start") != nullptr) starts.fetch_add(1);
  if (std::strstr(message, "]: PerfCollector Stop") != nullptr) stops.fetch_add(1);
}

// A whole run of a collector of the child's own, then exit().
[[noreturn]] void FullRun(Library& lib) {
  if (lib.init(nullptr, &Callback, 0) != 0) std::exit(10);
  const CollectConfig quick{1, 50};
  lib.configure(&quick);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const char* name = "child";
  lib.start(&pid, &name, 1);
  lib.stop();
  lib.uninit();
  // A fresh collector: Init ran (an inherited one would report "already
  // initialised" and say nothing), and every message was the child's own.
  if (inits.load() != 1) std::exit(11);
  if (starts.load() != 1) std::exit(12);
  if (stops.load() != 1) std::exit(13);
  if (foreign.load() != 0) std::exit(14);
  std::exit(0);
}
}  // namespace in_child

TEST(ForkedHostMachine, ChildrenOfACollectingHostExitAtOnceOrRunTheirOwnCollector) {
  zelktest::TempDir dir;
  const std::string log = dir.File("parent.log");
  MessageCapture::Get().Clear();
  Library lib;
  ASSERT_NE(lib.handle, nullptr);
  ASSERT_EQ(lib.init(Units(log).c_str(), &MessageCapture::Callback, 0), 0);
  // Back-to-back ticks and a report per tick: the worker holds a sampler's or
  // the log's lock at many of the forks.
  const CollectConfig quick{1, 50};
  lib.configure(&quick);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const char* name = "parent";
  lib.start(&pid, &name, 1);
  ASSERT_GE(MessageCapture::Get().WaitFor(IsReport, 0, std::chrono::seconds(30)), 0);

  // fork() runs the fork handlers; _Fork() and a raw fork system call do not,
  // so the library must tell a child from its parent without them. After a
  // raw fork the C library's own thread records are the parent's: such a
  // child only exits.
  const struct {
    const char* what;
    pid_t (*make)();
    bool full_runs;
  } ways[] = {
      {"fork", [] { return fork(); }, true},
      {"_Fork", [] { return _Fork(); }, true},
      {"raw fork", [] { return static_cast<pid_t>(syscall(SYS_fork)); }, false},
  };
  std::vector<std::string> failures;
  const int kinds = kForksWithoutHandlers ? 3 : 1;
  for (int i = 0; i < 90 && failures.size() < 3; ++i) {
    const auto& way = ways[i % kinds];
    const bool full_run = kChildrenStartThreads && way.full_runs && i / kinds % 2 == 1;
    const pid_t child = way.make();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (full_run) in_child::FullRun(lib);
      std::exit(0);
    }
    const ChildEnd end = WaitChild(child, std::chrono::seconds(20));
    if (end.timed_out || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
      failures.push_back(std::string(way.what) + (full_run ? " full run" : " exit") + " child " + std::to_string(i) +
                         ": " + Describe(end));
    }
  }
  lib.stop();
  lib.uninit();
  EXPECT_TRUE(failures.empty()) << failures.size() << " children failed, first: " << failures.front();

  // No child wrote into the parent's log, and the parent's run ended normally.
  const std::string text = ReadAll(log);
  const std::vector<long> pids = RecordPids(text);
  ASSERT_FALSE(pids.empty());
  for (long p : pids) ASSERT_EQ(p, static_cast<long>(pid)) << "a record from another process";
  EXPECT_NE(text.find("]: PerfCollector Stop\r\n"), std::string::npos);
}

// exit() from inside the callback, in a child so that its status can be read.
namespace exiting {
std::atomic<int> trigger{0};  // 1: a report (worker thread), 2: Configure's message (host thread)
void Callback(const char* message) {
  const char* body = std::strstr(message, "]: ");
  if (body == nullptr) return;
  body += 3;
  const int t = trigger.load();
  if ((t == 1 && body[0] == '\n') || (t == 2 && std::strncmp(body, "PerfCollector configured", 24) == 0)) {
    std::exit(42);
  }
}
}  // namespace exiting

TEST(ExitFromCallbackMachine, EndsTheProcessWithTheHostsStatus) {
  const struct {
    const char* what;
    int trigger;
  } cases[] = {{"a report, on the worker thread", 1}, {"Configure's message, on the host thread", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zelktest::TempDir dir;
    const std::string errors = dir.File("stderr.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, 2);
      Library lib;
      if (lib.handle == nullptr || lib.init(nullptr, &exiting::Callback, 0) != 0) _exit(3);
      const CollectConfig quick{1, 50};
      lib.configure(&quick);
      const uint32_t pid = static_cast<uint32_t>(getpid());
      const char* name = "child";
      lib.start(&pid, &name, 1);
      exiting::trigger.store(c.trigger);
      if (c.trigger == 2) lib.configure(&quick);
      for (int i = 0; i < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      _exit(99);  // the callback never exited
    }
    const ChildEnd end = WaitChild(child, std::chrono::seconds(60));
    EXPECT_FALSE(end.timed_out);
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 42) << Describe(end);
    const std::string err = ReadAll(errors);
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
  }
}

// Memory running out under the collector (the host's address-space limit
// reached and every byte taken): the worker skips what it cannot do and the
// host lives; once memory is back, reports come again. The host is a C
// program, so that the C++ runtime is loaded with the library. With
// "restart" the host also stops and starts while memory is out: the new
// worker's thread-local storage, the C++ runtime's included, must come with
// the thread (allocated on first use, it ended the host in the loader).
TEST(MemoryExhaustedMachine, TheWorkerSkipsTicksAndTheHostLives) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime reserves more address space than any limit leaves";
#endif
  for (const char* mode : {"", "restart"}) {
    SCOPED_TRACE(mode);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        execl(ZELK_MEMORY_EXHAUSTED_HOST, "memory_exhausted_host", ZELK_SHARED_LIBRARY, "3",
              *mode != '\0' ? mode : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
        _exit(126);
      }
      const ChildEnd end = WaitChild(child, std::chrono::seconds(60));
      ASSERT_FALSE(end.timed_out) << "attempt " << attempt;
      ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0)
          << "attempt " << attempt << ": " << Describe(end);
    }
  }
}

// A driver that wedges in nvmlInit_v2 (a GPU that fell off the bus): Init
// returns after its wait, without NVIDIA GPUs, and so does Uninit; the host
// may then unload the library while the NVML thread is still inside NVML, and
// when NVML lets it go it returns into code that is still mapped, shuts NVML
// down and ends. The host loads the fake NVML under NVML's own name first, so
// that the library's dlopen finds it.
TEST(WedgedNvmlMachine, InitReturnsAndTheLibraryMayBeUnloadedWhileNvmlHoldsItsThread) {
  if (!kChildrenStartThreads) GTEST_SKIP() << "ThreadSanitizer cannot follow threads started in a forked child";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void* fake = dlopen(ZELK_FAKE_NVML_NAMED, RTLD_NOW | RTLD_LOCAL);
    if (fake == nullptr) _exit(3);
    const auto load = reinterpret_cast<FakeNvmlLoadFn>(dlsym(fake, "FakeNvmlLoad"));
    const auto release = reinterpret_cast<FakeNvmlReleaseFn>(dlsym(fake, "FakeNvmlRelease"));
    const auto blocked = reinterpret_cast<FakeNvmlBlockedFn>(dlsym(fake, "FakeNvmlBlocked"));
    const auto calls = reinterpret_cast<FakeNvmlCallsFn>(dlsym(fake, "FakeNvmlCalls"));
    if (load == nullptr || release == nullptr || blocked == nullptr || calls == nullptr) _exit(4);
    FakeNvmlScript script{};
    script.block_init = 1;
    load(&script);
    {
      Library lib;
      if (lib.handle == nullptr || lib.init(nullptr, nullptr, 1) != 0) _exit(5);
      if (blocked() != 1) _exit(6);  // the NVML thread is inside nvmlInit_v2
      lib.uninit();
    }
    release();
    for (int waited = 0; calls("nvmlShutdown") == 0; ++waited) {
      if (waited > 10000) _exit(7);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _exit(0);
  }
  const ChildEnd end = WaitChild(child, std::chrono::seconds(60));
  EXPECT_FALSE(end.timed_out) << "Init waited for nvmlInit_v2";
  EXPECT_TRUE(!end.timed_out && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << Describe(end);
}

class RotationMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = dir.path() / "logs";
    fs::create_directories(logs);
    log = (logs / "host.log").string();
    // Close to the 10 MiB limit: a rotation is due within a few messages.
    std::ofstream(log).put('x');
    fs::resize_file(log, 10485760 - 2000);
    MessageCapture::Get().Clear();
    ASSERT_NE(lib.handle, nullptr);
    ASSERT_EQ(lib.init(Units(log).c_str(), &MessageCapture::Callback, 0), 0);
  }
  void TearDown() override {
    lib.uninit();
    MessageCapture::Get().Clear();
  }
  // Enough messages for a rotation to come due; each must reach the callback.
  void EmitWhileBroken() {
    const std::size_t before = MessageCapture::Get().Messages().size();
    const CollectConfig same{0, 0};
    for (int i = 0; i < 60; ++i) lib.configure(&same);
    EXPECT_EQ(MessageCapture::Get().Messages().size(), before + 60);
  }
  // A message written once the directory is usable again lands in the log.
  void ExpectFileResumes() {
    const CollectConfig marker{7, 777};
    lib.configure(&marker);
    EXPECT_NE(ReadAll(log).find("print_interval_times=7, collection_interval_ms=777\r\n"), std::string::npos);
  }

  zelktest::TempDir dir;
  fs::path logs;
  std::string log;
  Library lib;
};

TEST_F(RotationMachine, DirectoryReplacedByAFileKeepsTheHostAndTheFileResumes) {
  const fs::path moved = dir.path() / "moved";
  fs::rename(logs, moved);
  std::ofstream(logs.string()) << "not a directory";
  EmitWhileBroken();
  fs::remove(logs);
  fs::rename(moved, logs);
  ExpectFileResumes();
}

TEST_F(RotationMachine, ReadOnlyDirectoryKeepsTheHostAndTheFileResumes) {
  fs::permissions(logs, fs::perms::owner_read | fs::perms::owner_exec);
  const bool binds = !std::ofstream((logs / "probe").string()).good();
  if (!binds) {
    fs::remove(logs / "probe");
    fs::permissions(logs, fs::perms::owner_all);
    GTEST_SKIP() << "this user ignores directory permissions";
  }
  EmitWhileBroken();
  fs::permissions(logs, fs::perms::owner_all);
  ExpectFileResumes();
}

TEST(LogFileMachine, ProcessesTheHostStartsDoNotInheritIt) {
  zelktest::TempDir dir;
  const std::string log = dir.File("host.log");
  Library lib;
  ASSERT_NE(lib.handle, nullptr);
  ASSERT_EQ(lib.init(Units(log).c_str(), nullptr, 0), 0);
  const fs::path file = fs::canonical(log);
  const auto holds_log = [&](const std::string& fd_dir) {
    int entries = 0;
    bool found = false;
    for (const auto& entry : fs::directory_iterator(fd_dir)) {
      ++entries;
      std::error_code ec;
      found = found || fs::read_symlink(entry.path(), ec) == file;
    }
    EXPECT_GT(entries, 0) << fd_dir;
    return found;
  };
  ASSERT_TRUE(holds_log("/proc/self/fd"));  // the check sees the library's own descriptor

  int to_child[2], from_child[2];
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execl("/bin/sh", "sh", "-c", "echo ready; read line", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  // Once it has written, the shell has replaced the forked copy.
  pollfd ready{from_child[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 20000), 1);
  char buf[16];
  ASSERT_GT(read(from_child[0], buf, sizeof(buf)), 0);
  EXPECT_FALSE(holds_log("/proc/" + std::to_string(child) + "/fd"));
  close(to_child[1]);
  close(from_child[0]);
  EXPECT_FALSE(WaitChild(child, std::chrono::seconds(20)).timed_out);
  lib.uninit();
}

}  // namespace
