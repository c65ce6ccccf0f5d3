// The host tool on Linux: dlopen, fork/exec of its own workload, signals.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "host_platform.h"

namespace zelkhost {
namespace {

// Runs the host tool's side of the operating system on Linux. A child is this same program started
// again by Launch, which hands it the write end of a pipe; RunChildRole in the new process takes
// up its role and sends one number back through ReportReady, and only then does SpawnChild return.
// Ending goes by PID: each child is killed and reaped, then a tree child's grandchild, which
// reaches this process only if PrepareHostProcess ran before the spawning. Stop signals travel
// through g_signal, the one variable shared with the signal handler.
std::atomic<int>* g_signal = nullptr;

void OnSignal(int sig) {
  if (g_signal != nullptr) g_signal->store(sig);
}

std::string SelfPath() {
  // readlink adds no terminator, so one byte is kept back for it. Failure gives an empty string.
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  return std::string(buf);
}

// Starts `self --child ROLE ARG FD` with FD the write end of a pipe, and waits
// up to 10 s for its ready message (the PID of a grandchild, or 0).
bool Launch(Role role, int arg, pid_t& pid, uint32_t& reported, std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return false;
  }
  const std::string self = SelfPath();
  const std::string arg_text = std::to_string(arg);
  pid = ::fork();
  if (pid < 0) {
    error = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  // execl returns only when it fails. The exit then closes the last write end, and the parent sees
  // end of file instead of a message.
  if (pid == 0) {
    ::close(fds[0]);
    // The number of this duplicate goes to the new program as text, its last argument; the
    // original descriptor closes on exec.
    const int ready = ::dup(fds[1]);  // without close-on-exec
    const std::string ready_text = std::to_string(ready);
    ::execl(self.c_str(), self.c_str(), "--child", RoleName(role), arg_text.c_str(), ready_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's own write end must be closed before this wait: if the child dies early, poll then
  // wakes on the hang-up and read returns 0, instead of the full 10 s passing.
  pollfd p{fds[0], POLLIN, 0};
  uint32_t value = 0;
  bool ok = false;
  if (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &value, sizeof(value)) == sizeof(value)) ok = true;
  ::close(fds[0]);
  if (!ok) {
    error = "the child did not report ready";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  reported = value;
  return true;
}

void ReportReady(const std::string& ready, uint32_t value) {
  const int fd = std::atoi(ready.c_str());
  // Also catches text that is no number, for which atoi gives 0, and keeps the standard streams
  // from being written to and closed.
  if (fd <= 2) return;
  (void)!::write(fd, &value, sizeof(value));
  ::close(fd);
}

[[noreturn]] void Burn() {
  // volatile makes every addition a real load and store, so the loop cannot be optimised away.
  volatile unsigned long x = 0;
  for (;;) x = x + 1;
}

// Writes and syncs 200 MiB in the current directory's file system, drops it
// from the page cache and reads it back, at a pace that keeps the disk busy
// over several ticks rather than for a fraction of the first one.
void WriteAndRead() {
  char name[64];
  std::snprintf(name, sizeof(name), "zelkperf-writer-%d.tmp", static_cast<int>(::getpid()));
  const int fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::unlink(name);  // nothing is left behind, however the child ends
  static char block[1 << 20];
  for (std::size_t i = 0; i < sizeof(block); ++i) block[i] = static_cast<char>(i * 131u);
  constexpr int kMiB = 200;
  // The sleeps alone make a full pass last at least 4 s: 200 writes and 200 reads at 10 ms each,
  // so 12 s for three passes.
  for (int pass = 0; pass < 3; ++pass) {
    ::lseek(fd, 0, SEEK_SET);
    for (int mib = 0; mib < kMiB; ++mib) {
      if (::write(fd, block, sizeof(block)) != static_cast<ssize_t>(sizeof(block))) break;
      // Syncs after each 8 MiB, 25 times per full pass, so the writes reach the disk steadily.
      // Pages still dirty would not be dropped from the cache before the read.
      if (mib % 8 == 7) ::fsync(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::lseek(fd, 0, SEEK_SET);
    while (::read(fd, block, sizeof(block)) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::close(fd);
}

}  // namespace

std::string DefaultLibraryPath() {
  // The soname, found through the program's RUNPATH (the library folder
  // relative to the program, in the build tree and wherever the package was
  // installed), then the usual search of the dynamic linker.
  return ZELK_LIBRARY_SONAME;
}

bool LoadCollector(const std::string& path, CollectorApi& api, std::string& error) {
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* e = ::dlerror();
    error = e != nullptr ? e : "dlopen failed";
    return false;
  }
  api.init = reinterpret_cast<decltype(api.init)>(::dlsym(module, "ZelkperfCollectInit"));
  api.configure = reinterpret_cast<decltype(api.configure)>(::dlsym(module, "ZelkperfCollectConfigure"));
  api.start = reinterpret_cast<decltype(api.start)>(::dlsym(module, "ZelkperfCollectStart"));
  api.stop = reinterpret_cast<decltype(api.stop)>(::dlsym(module, "ZelkperfCollectStop"));
  api.uninit = reinterpret_cast<decltype(api.uninit)>(::dlsym(module, "ZelkperfCollectUninit"));
  if (!api.init || !api.configure || !api.start || !api.stop || !api.uninit) {
    error = "an export is missing";
    ::dlclose(module);
    return false;
  }
  // Set only on success: after a failure the library is already closed, and the function pointers
  // in api must not be called.
  api.module = module;
  return true;
}

void UnloadCollector(CollectorApi& api) {
  if (api.module != nullptr) ::dlclose(api.module);
  api = CollectorApi();
}

std::basic_string<ZelkperfPathChar> ToPathUnits(const std::string& utf8) {
  std::basic_string<ZelkperfPathChar> out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    // Stands for a byte that starts no sequence or one cut off by the end of the text; one byte is
    // then consumed. E2 82 at the end gives two of these.
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      cp = ((b & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
      len = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
      cp = ((b & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
      len = 3;
    } else if ((b & 0xF8) == 0xF0 && i + 3 < utf8.size()) {
      cp = ((b & 0x07u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) | ((utf8[i + 2] & 0x3Fu) << 6) | (utf8[i + 3] & 0x3Fu);
      len = 4;
    }
    if (cp >= 0x10000) {
      // A surrogate pair: U+1F600 less 0x10000 is 0xF600, giving D83D and DE00.
      out.push_back(static_cast<ZelkperfPathChar>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<ZelkperfPathChar>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<ZelkperfPathChar>(cp));
    }
    i += len;
  }
  return out;
}

bool SpawnChild(Role role, int arg, Child& child, std::string& error) {
  pid_t pid = 0;
  uint32_t reported = 0;
  if (!Launch(role, arg, pid, reported, error)) return false;
  child = StartedChild(role, static_cast<uint32_t>(pid), reported);
  return true;
}

void EndChild(Child& child) {
  if (child.ended || child.pid == 0) return;
  ::kill(static_cast<pid_t>(child.pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(child.pid), nullptr, 0);
  // Once reaped, the PID may be reused, so a second call must not signal it.
  child.ended = true;
}

void EndAllChildren(std::vector<Child>& children) {
  for (Child& child : children) {
    // The parent goes first, as the grandchild can be reaped here only after adoption. A tree
    // child ended earlier is skipped, but its grandchild is still ended.
    EndChild(child);
    if (child.grandchild_pid != 0) {
      // Adopted by this process once its parent ended.
      ::kill(static_cast<pid_t>(child.grandchild_pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(child.grandchild_pid), nullptr, 0);
      child.grandchild_pid = 0;
    }
  }
}

void RunChildRole(Role role, int arg, const std::string& ready) {
  ::prctl(PR_SET_NAME, ChildName(role), 0, 0, 0);
  const pid_t original_parent = ::getppid();
  if (role != Role::kGrandchild) {
    // The workload never outlives the host.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The parent may have ended before the request took effect; its death signal would then never
    // come.
    if (::getppid() != original_parent) ::_exit(0);
  }
  switch (role) {
    case Role::kBurn: ReportReady(ready, 0); Burn();
    case Role::kPinned: {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(arg, &set);
      ::sched_setaffinity(0, sizeof(set), &set);
      // Reported after the affinity call, so the host does not go on before it.
      ReportReady(ready, 0);
      Burn();
    }
    case Role::kSleep:
      ReportReady(ready, 0);
      for (;;) ::pause();
    case Role::kTree: {
      pid_t grandchild = 0;
      uint32_t unused = 0;
      std::string error;
      if (!Launch(Role::kGrandchild, 0, grandchild, unused, error)) grandchild = 0;
      // Sent only once the grandchild is ready; 0 says that none was started.
      ReportReady(ready, static_cast<uint32_t>(grandchild));
      for (;;) ::pause();
    }
    case Role::kGrandchild: {
      ReportReady(ready, 0);
      // Outlives its parent on purpose; once adopted by the host, it ends with it.
      bool adopted = false;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const pid_t parent = ::getppid();
        if (parent == 1) ::_exit(0);
        if (!adopted && parent != original_parent) {
          ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
          adopted = true;
          // Same race as above: the adopter may have ended before the request.
          if (::getppid() == 1) ::_exit(0);
        }
      }
    }
    case Role::kWriter:
      // Reported before the writing, which outlasts the 10 s Launch allows.
      ReportReady(ready, 0);
      WriteAndRead();
      for (;;) ::pause();
  }
  ::_exit(0);
}

void InstallStopHandler(std::atomic<int>* signal) {
  // Stored before the handlers are installed; the target must live as long as they do.
  g_signal = signal;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

std::string SystemDescription() {
  struct utsname names;
  if (::uname(&names) != 0) return "unknown host, Linux";
  return std::string(names.nodename) + ", " + names.sysname + " " + names.release + " (" + names.machine + ")";
}

std::string LocalDateAndZone() {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  if (::localtime_r(&now, &local) == nullptr) return "unknown date";
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  // Split as a magnitude, with the sign printed apart: -12600 s gives 210 minutes, so UTC-03:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[64];
  std::snprintf(zone, sizeof(zone), " %s (UTC%c%02ld:%02ld)", local.tm_zone != nullptr ? local.tm_zone : "",
                offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return date + std::string(zone);
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool ProcessExists(uint32_t pid) {
  // kill() takes a signed PID: a larger number would name a process group.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // Signal 0 delivers nothing and only checks; EPERM means the process exists but belongs to
  // someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool ProcessorUsable(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  return CPU_ISSET(cpu, &set);
}

int OnlineProcessorCount() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // At least 1, so that the count less one is a valid processor number.
  return n > 0 ? static_cast<int>(n) : 1;
}

// Without this an orphaned grandchild could pass to PID 1, and it exits when it sees that parent.
void PrepareHostProcess() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

}  // namespace zelkhost
