// Process handles bound to one process, not to a reusable PID number: the
// handle keeps the PID with the start time of /proc/<pid>/stat (field 22) and
// compares it on every use. Within the layer's descriptor budget the handle
// also keeps that file open from OpenProcess on and reads it with one pread
// at offset 0; the descriptor names the process itself, so once the process
// is reaped the read fails with ESRCH even when its PID is in use again.
// Past the budget, the file is opened and closed for each reading.
//
// The clean-up's liveness question is answered by the process itself: one
// poll of a pidfd the link keeps while the budget has room, else one reading
// (past the budget, once the link knows the process's pidfs inode, a pidfd
// opened for the question alone and checked against that inode).
// A process that /proc does not show (hidepid, or another PID namespace's
// /proc) is asked by its ID instead, and has no figures.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/nt_records.h"
#include "platform/linux/toolkit/clock.h"
#include "platform/linux/toolkit/handles.h"
#include "platform/linux/toolkit/kept_files.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/api/native_classes.h"
#include "platform/linux/sources/pid_stat.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer {

using namespace zelkplat::nt;
using namespace internal;

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    default:  // ESRCH, ENOENT: no such process
      return ERROR_INVALID_PARAMETER;
  }
}

namespace {

// Unreadable: /proc could not be read for lack of descriptors or memory, so
// whether the process lives is not known; never taken for gone.
enum class Liveness { kAlive, kExited, kGone, kUnreadable };

bool LacksResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

struct Binding {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  DWORD access = 0;
  std::uint8_t state_at_open = 0;  // see ProcessObject; 0 after the first use
  std::uint8_t seen = 0;           // the end the link's readings saw, as LookUp found it
  LinkRef link;
};

constexpr std::uint8_t kSeenExited = 2;
constexpr std::uint8_t kSeenGone = 3;

std::uint8_t SeenOf(Liveness state) { return state == Liveness::kExited ? kSeenExited : kSeenGone; }

Liveness StateOfStat(const PidStat& stat, std::uint64_t start_ticks) {
  if (stat.start_ticks != start_ticks) return Liveness::kGone;
  if (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x') return Liveness::kExited;
  return Liveness::kAlive;
}

// Whether pid names a process (not a thread) that has not ended, asked of
// the kernel by its ID, never through /proc: 1 yes, 0 no (none, a thread, or
// a zombie), -1 not known for lack of descriptors (error set).
int KernelKnowsProcess(std::uint32_t pid, int* error) {
#ifdef SYS_pidfd_open
  const Descriptor pidfd(OpenPidfdOf(pid));
  if (pidfd.get() >= 0) {
    // Readable once the process has ended.
    pollfd p{pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0 ? 1 : 0;
  }
  if (errno == ESRCH || errno == EINVAL) return 0;
  if (LacksResources(errno)) {
    if (error != nullptr) *error = errno;
    return -1;
  }
#endif
  // Without pidfds: a process we may not signal answers EPERM.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? 1 : 0;
}

// Whether the descriptor-less question for a process /proc does not show
// may be asked: only of the running kernel's /proc, not of a fixture tree.
bool HiddenByProc(int error) { return RootsAreTheKernels() && (error == ENOENT || error == EACCES || error == EPERM); }

// The liveness of a process /proc does not show: through its pidfd when one
// is kept (one poll; an answer that would end it is confirmed), else by ID.
Liveness AskUnreadable(std::uint32_t pid, ProcessLink& link, int* error) {
  {
    const std::lock_guard<std::mutex> guard(link.liveness_lock);
    const int fd = link.pidfd.get();
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 0);
      if (r == 0) return Liveness::kAlive;
      if (r == 1 && link.pidfd.Confirm()) return Liveness::kGone;
    }
  }
  const int known = KernelKnowsProcess(pid, error);
  return known > 0 ? Liveness::kAlive : known == 0 ? Liveness::kGone : Liveness::kUnreadable;
}

// The clean-up's question for a process /proc shows, through the pidfd its
// link keeps: true when the process runs (one poll). False when there is no
// pidfd, or it says the process ended: a reading then tells a zombie from a
// reaped process and gives the last times.
bool PolledAlive(ProcessLink& link) {
  const std::lock_guard<std::mutex> guard(link.liveness_lock);
  const int fd = link.pidfd.get();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Opens the link's pidfd at the clean-up's first question, while the budget
// has room for it; true when opened now. Opened before the reading that
// follows, whose "alive" then proves that the pidfd names the bound process.
bool OpenLivenessPidfd(std::uint32_t pid, ProcessLink& link) {
  if (!RootsAreTheKernels() || link.roots != RootsGeneration()) return false;
  const std::lock_guard<std::mutex> guard(link.liveness_lock);
  if (link.pidfd_tried) return false;
  link.pidfd_tried = true;
  return link.pidfd.OpenPidfd(pid, KeptUse::kLiveness) == 1;
}

void DropLivenessPidfd(ProcessLink& link) {
  const std::lock_guard<std::mutex> guard(link.liveness_lock);
  link.pidfd.Reset();
}

// Whether a link reads through its kept descriptor, opened under the current roots.
bool ReadsKept(const ProcessLink* link) {
  return link != nullptr && link->stat.valid() && link->roots == RootsGeneration();
}

// Whether pidfds are files of pidfs, whose inodes each name one process for
// the system's life (Linux 6.9 on); older kernels give every pidfd the same
// inode. Asked once.
bool PidfdInodesNameProcesses(int pidfd) {
  static std::atomic<int> known{0};  // 1 yes, 2 no
  int answer = known.load(std::memory_order_relaxed);
  if (answer == 0) {
    struct statfs fs {};
    constexpr long kPidfsMagic = 0x50494446;
    answer = ::fstatfs(pidfd, &fs) == 0 && static_cast<long>(fs.f_type) == kPidfsMagic ? 1 : 2;
    known.store(answer, std::memory_order_relaxed);
  }
  return answer == 1;
}

// Past the budget the clean-up's question would cost a reading of the
// process's stat by path, as much as a tick's reading. Once a link knows
// its process's pidfs inode, a pidfd opened for the question alone answers
// it instead (pidfd_open, fstat, poll, close: about a third of that): true
// when that pidfd names the bound process and it runs. False sends the
// question to a reading (an end, another process under the PID, no pidfd).
bool AnsweredByPidfsInode(std::uint32_t pid, ProcessLink& link) {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  {
    const std::lock_guard<std::mutex> guard(link.liveness_lock);
    if (link.pidfd.valid() || link.pidfs_ino == 0) return false;
    dev = link.pidfs_dev;
    ino = link.pidfs_ino;
  }
  const Descriptor pidfd(OpenPidfdOf(pid));
  struct stat st {};
  if (pidfd.get() < 0 || ::fstat(pidfd.get(), &st) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != ino) return false;
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The pidfd whose inode a link learns from the reading that follows (its
// "alive" proves that the pidfd, opened first, names the bound process):
// for a link read by path, with no kept pidfd and no inode known yet, on
// the running kernel; -1 otherwise.
int OpenInodeWitness(std::uint32_t pid, ProcessLink* link) {
  if (link == nullptr || link->unreadable || ReadsKept(link) || !RootsAreTheKernels() ||
      link->roots != RootsGeneration()) {
    return -1;
  }
  {
    const std::lock_guard<std::mutex> guard(link->liveness_lock);
    if (link->pidfd.valid() || link->pidfs_ino != 0) return -1;
  }
  const int fd = OpenPidfdOf(pid);
  if (fd >= 0 && !PidfdInodesNameProcesses(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void LearnPidfsInode(int witness, ProcessLink& link) {
  struct stat st {};
  if (::fstat(witness, &st) != 0 || st.st_ino == 0) return;
  const std::lock_guard<std::mutex> guard(link.liveness_lock);
  link.pidfs_dev = static_cast<std::uint64_t>(st.st_dev);
  link.pidfs_ino = static_cast<std::uint64_t>(st.st_ino);
}

// The stat text of the process a link names: through its kept descriptor
// when it has one (opened under the current roots), else by path. error gets
// the errno of a failed read (ESRCH: reaped).
bool ReadLinkedStat(std::uint32_t pid, ProcessLink* link, PidStat& stat, int& error) {
  // After the soft limit was lowered, descriptors beyond the budget go back.
  if (link != nullptr) {
    link->stat.GiveBackIfOverBudget();
    link->pidfd.GiveBackIfOverBudget();
  }
  if (ReadsKept(link)) {
    char text[1024];
    const long n = link->stat.ReadAt0(text, sizeof(text));
    if (n > 0 && ParsePidStat(text, static_cast<std::size_t>(n), stat, PidStatFields::kTimes)) return true;
    error = n < 0 ? errno : ENOENT;
    return false;
  }
  return ReadPidStat(pid, stat, &error, PidStatFields::kTimes);
}

Liveness StateOfRead(bool read, const PidStat& stat, std::uint64_t start_ticks, int failure) {
  if (!read) return LacksResources(failure) ? Liveness::kUnreadable : Liveness::kGone;
  return StateOfStat(stat, start_ticks);
}

// Alive: the bound process runs. Exited: it is a zombie (its times are still
// readable). Gone: reaped, or the PID now names another process; for good,
// so a link that saw it gone is not read again. error gets the errno of a
// failed read.
Liveness Probe(const Binding& b, PidStat& stat, int* error = nullptr) {
  if (b.seen == kSeenGone) return Liveness::kGone;
  if (b.link && b.link->unreadable) return AskUnreadable(b.pid, *b.link.get(), error);
  ProcessLink* link = b.link.get();
  const bool kept = ReadsKept(link);
  int failure = 0;
  bool read = ReadLinkedStat(b.pid, link, stat, failure);
  Liveness state = StateOfRead(read, stat, b.start_ticks, failure);
  // A kept number may no longer be ours (a host that closed it, or dup2'd
  // onto it): a reading that would end the process is confirmed first, and
  // when the number names another file now, the process is read by path.
  if (kept && (state == Liveness::kGone || state == Liveness::kExited) && !link->stat.Confirm()) {
    failure = 0;
    read = ReadPidStat(b.pid, stat, &failure, PidStatFields::kTimes);
    state = StateOfRead(read, stat, b.start_ticks, failure);
  }
  if (!read && error != nullptr) *error = failure;
  return state;
}

std::uint8_t StateAtOpen(Liveness state) { return static_cast<std::uint8_t>(static_cast<int>(state) + 1); }

// Every use of a handle takes the state its open found, so that it answers
// at most the first call after the open (a wait of no time) and nothing later.
bool LookUp(HANDLE handle, Binding& b) {
  return WithHandle(handle, HandleKind::kProcess, [&](HandleObject& o) {
    b.pid = o.process.pid;
    b.start_ticks = o.process.start_ticks;
    b.access = o.process.access;
    b.state_at_open = o.process.state_at_open;
    o.process.state_at_open = 0;
    b.link = o.process.link;
    b.seen = b.link ? b.link->seen : 0;
  });
}

KERNEL_USER_TIMES TimesOf(const PidStat& stat) {
  KERNEL_USER_TIMES t{};
  t.CreateTime = static_cast<LONGLONG>(BootFileTime()) + static_cast<LONGLONG>(TicksTo100ns(stat.start_ticks));
  t.ExitTime = 0;
  t.KernelTime = static_cast<LONGLONG>(TicksTo100ns(stat.stime));
  t.UserTime = static_cast<LONGLONG>(TicksTo100ns(stat.utime));
  return t;
}

// Exit code in Windows terms from the waitpid() form of field 52.
DWORD ExitCodeOf(const PidStat& stat) {
  const std::uint32_t status = stat.exit_code;
  if ((status & 0x7f) == 0) return (status >> 8) & 0xff;  // exited normally
  return 128 + (status & 0x7f);                           // ended by a signal
}

// Keeps what a reading of the process found: its times, an exit code, and
// for the link an end it saw (exited or gone, for good), which later opens
// of the PID answer from without reading again.
void Remember(HANDLE handle, const PidStat* stat, Liveness state) {
  WithHandle(handle, HandleKind::kProcess, [&](HandleObject& o) {
    if (ProcessLink* link = o.process.link.get()) {
      if (state == Liveness::kExited || state == Liveness::kGone) {
        if (link->seen != kSeenGone) link->seen = SeenOf(state);
      }
    }
    if (stat == nullptr) return;
    o.process.last_times = TimesOf(*stat);
    o.process.has_last_times = true;
    if (state == Liveness::kExited && stat->has_exit_code) {
      o.process.has_exit_code = true;
      o.process.exit_code = ExitCodeOf(*stat);
    }
  });
}

// Whether a wait on the process is over; a process we cannot read for lack
// of resources is still waited on.
bool WaitsOn(const Binding& b) {
  PidStat stat;
  const Liveness state = Probe(b, stat);
  return state == Liveness::kExited || state == Liveness::kGone;
}

// Waits up to `ms` for the bound process to end: with a pidfd where the
// kernel has one (confirmed to be our process by its start time after
// opening), else by re-checking /proc at short steps.
bool WaitForEnd(const Binding& b, DWORD ms) {
  const std::uint64_t start_ns = MonotonicNs();
  auto elapsed_ms = [&]() -> std::uint64_t { return (MonotonicNs() - start_ns) / 1000000u; };
#ifdef SYS_pidfd_open
  const Descriptor pidfd(OpenPidfdOf(b.pid));
  const int fd = pidfd.get();
  if (fd >= 0) {
    bool ended = WaitsOn(b);
    while (!ended) {
      int timeout = -1;
      if (ms != INFINITE) {
        const std::uint64_t spent = elapsed_ms();
        if (spent >= ms) break;
        timeout = static_cast<int>(ms - spent);
      }
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno != EINTR) break;
      ended = WaitsOn(b);
    }
    return ended;
  }
#endif
  for (;;) {
    if (WaitsOn(b)) return true;
    std::uint64_t step = 10;
    if (ms != INFINITE) {
      const std::uint64_t spent = elapsed_ms();
      if (spent >= ms) return false;
      if (ms - spent < step) step = ms - spent;
    }
    timespec req{0, static_cast<long>(step) * 1000000L};
    nanosleep(&req, nullptr);
  }
}

// A handle to a process that /proc does not show (mounted hidepid, or
// another namespace's /proc) but the kernel knows by its ID: it waits and
// answers liveness like any other, and its times cannot be read. It keeps
// the process's pidfd when the budget allows (opened first, so that the
// "alive" that follows proves it names this process), else asks by ID.
HANDLE OpenUnreadable(HandleObject& object, std::uint32_t pid) {
  LinkRef link = LinkRef::Make();
  link->unreadable = true;
  link->roots = RootsGeneration();
  link->pidfd_tried = true;
  if (link->pidfd.OpenPidfd(pid, KeptUse::kProcess) < 0 && LacksResources(errno)) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  int error = 0;
  const Liveness state = AskUnreadable(pid, *link.get(), &error);
  if (state != Liveness::kAlive) {
    SetLastError(state == Liveness::kUnreadable ? ErrorFromErrno(error) : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  object.process.state_at_open = StateAtOpen(Liveness::kAlive);
  object.process.start_ticks = 0;
  object.process.has_last_times = false;
  object.process.link = std::move(link);
  return InsertHandle(object);
}

// Opening fails for a PID that does not exist, has exited (a zombie) or is
// a thread rather than a process, with ERROR_INVALID_PARAMETER; for lack of
// descriptors or memory with the error that says so (the process may well
// live). While a handle to the PID is held, the new handle binds to that
// handle's process, as on Windows, where a held handle keeps the PID from
// being reused: a process that has died reads as ended even when another
// process has taken its PID since. Such a handle shares the held one's
// descriptor and asks the process through it (one read), unless a reading
// already saw it end; the first wait of no time answers from that reading,
// so the clean-up's "open, wait 0, close" costs one read of a kept
// descriptor and names a process that ended since the tick at once.
HANDLE OpenBound(DWORD access, DWORD pid) {
  if (pid == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HandleObject object;
  object.kind = HandleKind::kProcess;
  object.process.pid = pid;
  object.process.access = access;
  PidStat stat;
  int error = 0;

  ProcessObject held;
  std::uint8_t seen = 0;
  if (FindHeldProcess(pid, held, seen)) {
    Liveness state = Liveness::kGone;
    bool read = false;
    if (seen == kSeenExited || seen == kSeenGone) {
      state = seen == kSeenExited ? Liveness::kExited : Liveness::kGone;
    } else {
      Binding b;
      b.pid = pid;
      b.start_ticks = held.start_ticks;
      b.link = held.link;
      ProcessLink* link = b.link.get();
      const bool fresh_pidfd = link != nullptr && !link->unreadable && OpenLivenessPidfd(pid, *link);
      if (link != nullptr && !link->unreadable && !fresh_pidfd &&
          (PolledAlive(*link) || (!ReadsKept(link) && AnsweredByPidfsInode(pid, *link)))) {
        state = Liveness::kAlive;
      } else {
        const Descriptor witness(fresh_pidfd ? -1 : OpenInodeWitness(pid, link));
        state = Probe(b, stat, &error);
        if (witness.get() >= 0 && state == Liveness::kAlive) LearnPidfsInode(witness.get(), *link);
        if (fresh_pidfd && state != Liveness::kAlive) DropLivenessPidfd(*link);
        if (state == Liveness::kUnreadable) {
          SetLastError(ErrorFromErrno(error));
          return nullptr;
        }
        read = state != Liveness::kGone && !(link != nullptr && link->unreadable);
      }
    }
    object.process.state_at_open = StateAtOpen(state);
    object.process.start_ticks = held.start_ticks;
    object.process.has_last_times = held.has_last_times;
    object.process.last_times = read ? TimesOf(stat) : held.last_times;
    object.process.has_exit_code = held.has_exit_code;
    object.process.exit_code = held.exit_code;
    object.process.link = std::move(held.link);
    if (!object.process.link) object.process.link = LinkRef::Make();
    const HANDLE handle = InsertHandle(object);
    // An end is kept for the next opens; a live process's reading is the
    // new handle's own already.
    if (seen == 0 && state != Liveness::kAlive) Remember(handle, read ? &stat : nullptr, state);
    return handle;
  }

  // Another namespace's /proc shows other processes under these IDs.
  if (!ProcShowsOurNamespace()) return OpenUnreadable(object, pid);
  LinkRef link = LinkRef::Make();
  PathBuffer path;
  if (!BuildPath(path, Root::kProc, "/%u/stat", pid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (link->stat.Open(path, KeptUse::kProcess) < 0) {
    const int failure = errno;
    if (HiddenByProc(failure)) return OpenUnreadable(object, pid);
    SetLastError(ErrorFromErrno(failure));
    return nullptr;
  }
  link->roots = RootsGeneration();
  if (!ReadLinkedStat(pid, link.get(), stat, error)) {
    if (HiddenByProc(error)) return OpenUnreadable(object, pid);
    SetLastError(ErrorFromErrno(error));
    return nullptr;
  }
  // A PID that the last walk of /proc listed with this start time is a
  // process leader (Start registers those); any other is checked.
  if (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x' ||
      (!ListedByLastWalk(pid, stat.start_ticks) && !IsProcessLeader(pid))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  object.process.state_at_open = StateAtOpen(Liveness::kAlive);
  object.process.start_ticks = stat.start_ticks;
  object.process.has_last_times = true;
  object.process.last_times = TimesOf(stat);
  object.process.link = std::move(link);
  return InsertHandle(object);
}

DWORD WaitOnProcess(HANDLE handle, DWORD ms) {
  if (handle == CurrentProcessPseudoHandle()) {
    // Our own process never ends while we wait on it.
    if (ms == INFINITE) {
      for (;;) pause();
    }
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
    return WAIT_TIMEOUT;
  }
  Binding b;
  if (!LookUp(handle, b)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if ((b.access & SYNCHRONIZE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return WAIT_FAILED;
  }
  if (ms == 0 && b.state_at_open != 0) {
    return static_cast<Liveness>(b.state_at_open - 1) == Liveness::kAlive ? WAIT_TIMEOUT : WAIT_OBJECT_0;
  }
  PidStat stat;
  int error = 0;
  const Liveness state = Probe(b, stat, &error);
  if (state == Liveness::kUnreadable) {
    SetLastError(ErrorFromErrno(error));
    return WAIT_FAILED;
  }
  if (state != Liveness::kAlive) {
    Remember(handle, nullptr, state);
    return WAIT_OBJECT_0;
  }
  if (ms == 0) return WAIT_TIMEOUT;
  return WaitForEnd(b, ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL ExitCodeOfProcess(HANDLE handle, LPDWORD exit_code) {
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (handle == CurrentProcessPseudoHandle()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  Binding b;
  if (!LookUp(handle, b)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((b.access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  PidStat stat;
  int error = 0;
  const Liveness state = Probe(b, stat, &error);
  if (state == Liveness::kUnreadable) {
    SetLastError(ErrorFromErrno(error));
    return FALSE;
  }
  if (state == Liveness::kAlive) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  if (state == Liveness::kExited || state == Liveness::kGone) {
    const bool readable = !(b.link && b.link->unreadable);
    Remember(handle, state == Liveness::kExited && readable ? &stat : nullptr, state);
  }
  // Best effort: the code seen while the process was a zombie, else 0 (the
  // kernel shows it only to a tracer, and not at all once reaped).
  DWORD code = 0;
  WithHandle(handle, HandleKind::kProcess, [&](HandleObject& o) {
    if (o.process.has_exit_code) code = o.process.exit_code;
  });
  *exit_code = code;
  return TRUE;
}

}  // namespace

NTSTATUS QueryProcessTimes(HANDLE process, PVOID buffer, ULONG length, ULONG* returned_length) {
  if (buffer == nullptr || length != sizeof(KERNEL_USER_TIMES)) return kStatusInfoLengthMismatch;
  PidStat stat;
  if (process == CurrentProcessPseudoHandle()) {
    if (!ReadSelfStat(stat)) return kStatusUnsuccessful;
    StoreAt(buffer, 0, TimesOf(stat));
    if (returned_length != nullptr) *returned_length = sizeof(KERNEL_USER_TIMES);
    return kStatusSuccess;
  }
  Binding b;
  if (!LookUp(process, b)) return kStatusInvalidHandle;
  if ((b.access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) {
    return kStatusAccessDenied;
  }
  // A process /proc does not show lives on without figures.
  if (b.link && b.link->unreadable) return kStatusAccessDenied;
  int error = 0;
  const Liveness state = Probe(b, stat, &error);
  // Not knowing is not having ended: this reading fails, the next may not.
  if (state == Liveness::kUnreadable) return error == ENOMEM ? kStatusNoMemory : kStatusTooManyOpenedFiles;
  KERNEL_USER_TIMES times{};
  if (state != Liveness::kGone) {
    times = TimesOf(stat);
    Remember(process, &stat, state);
  } else {
    // A gone process reads as its last times, as a handle to an exited
    // process does; never as the times of a newcomer with the same PID.
    bool known = false;
    WithHandle(process, HandleKind::kProcess, [&](HandleObject& o) {
      if (o.process.link) o.process.link->seen = kSeenGone;
      known = o.process.has_last_times;
      times = o.process.last_times;
    });
    if (!known) return kStatusInvalidHandle;
  }
  StoreAt(buffer, 0, times);
  if (returned_length != nullptr) *returned_length = sizeof(KERNEL_USER_TIMES);
  return kStatusSuccess;
}

}  // namespace zelkplat::linux_layer

extern "C" {

HANDLE OpenProcess(DWORD access, BOOL, DWORD pid) { return zelkplat::linux_layer::OpenBound(access, pid); }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return zelkplat::linux_layer::WaitOnProcess(handle, milliseconds);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  return zelkplat::linux_layer::ExitCodeOfProcess(process, exit_code);
}

}  // extern "C"
