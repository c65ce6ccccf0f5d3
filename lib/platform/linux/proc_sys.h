// The toolkit of the Linux layer: every file of lib/platform/linux reads
// /proc and /sys, walks directories, tells time and converts kernel units
// through these helpers, each defined once here.
//
// Paths: every /proc and /sys path is the layer's root for it followed by a
// suffix, built by BuildPath into a PathBuffer (one size for all). Tests
// point the roots at fixture trees. Reads go into caller buffers; nothing here
// allocates except the online-processor list, once.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace zelkplat::linux_layer {

// Internal test seam (not exported by the shared library): roots without a
// trailing slash; null restores "/proc" or "/sys". Changing the roots is
// changing the machine, so the online-processor list is taken again at its
// next use. Call it before any sampler runs.
void SetRootsForTesting(const char* proc_root, const char* sys_root);

// Internal test seam: a manual clock for the whole layer. Started, the
// monotonic clock (and with it the performance counter) and the wall clock
// (GetSystemTimeAsFileTime) stand still at their values of that moment, the
// wall clock at start_filetime_100ns, until advanced; stopped, both follow
// the system again. A golden run steps it by the tick interval so that every
// share and rate is exact. Waits with a timeout do not end while it stands.
void StartManualClockForTesting(std::uint64_t start_filetime_100ns);
void AdvanceManualClockForTesting(std::uint64_t ns);
void StopManualClockForTesting();

namespace internal {

// Roots, "/proc" and "/sys" unless a test changed them.
const char* ProcRoot();
const char* SysRoot();
// Counts the changes of the roots, so that descriptors kept open under the
// old roots can tell they name another machine's files.
std::uint64_t RootsGeneration();

enum class Root : std::uint8_t { kProc, kSys };

// Room for a root of up to 511 bytes and the longest suffix the layer builds.
constexpr std::size_t kMaxPath = 1024;
using PathBuffer = char[kMaxPath];

// Formats the root followed by the printf-style suffix into out. False (out
// then empty) when the path does not fit.
bool BuildPath(PathBuffer& out, Root root, const char* suffix_format, ...)
    __attribute__((format(printf, 3, 4)));

// Reads up to capacity - 1 bytes of a file into buffer, to its end, and
// NUL-terminates it. Returns the byte count, or -1 when the file cannot be
// opened or read (a process that went).
long ReadSmallFile(const char* path, char* buffer, std::size_t capacity);

// Reads a file whole into buffer (NUL-terminated), growing the buffer when the
// file fills it, up to limit bytes. Returns the byte count, or -1 as
// ReadSmallFile does. A buffer that is large enough is not reallocated, so
// readers that keep theirs allocate nothing once it has grown.
long ReadWholeFile(const char* path, std::vector<char>& buffer, std::size_t limit = 4u << 20);

// Opens a directory for ForEachDirEntry and openat; -1 on failure.
int OpenDirectory(const char* path);

// One directory entry as getdents64 gives it; name is NUL-terminated.
struct DirEntry {
  const char* name;
  std::size_t length;
  unsigned char type;  // DT_DIR, DT_LNK, ..., DT_UNKNOWN when the file system does not say
};

// Calls f(const DirEntry&) for every entry of the open directory except "."
// and "..", until f returns false. Reads with getdents64 into a stack buffer,
// so a walk allocates nothing. False when the directory cannot be read.
template <class F>
bool ForEachDirEntry(int dir_fd, F&& f);
// The same for a path; false when the directory cannot be opened.
template <class F>
bool ForEachDirEntry(const char* path, F&& f);

// CLOCK_MONOTONIC in nanoseconds (or the manual clock).
std::uint64_t MonotonicNs();
// CLOCK_MONOTONIC in nanoseconds, never the manual clock: for the layer's
// own pacing, which a test's clock must not stop.
std::uint64_t SystemMonotonicNs();
// CLOCK_REALTIME in 100 ns units since 1601-01-01 (or the manual clock).
std::uint64_t RealtimeFileTime();

// The page size in bytes (sysconf, 4096 if it fails).
std::uint32_t PageSize();

// Clock ticks per second of the times in /proc (USER_HZ).
std::uint64_t ClockTicksPerSecond();

// Clock ticks to 100 ns units, without overflow.
std::uint64_t TicksTo100ns(std::uint64_t ticks, std::uint64_t ticks_per_second = ClockTicksPerSecond());

// 100 ns units from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr std::uint64_t kEpoch1601To1970In100ns = 116444736000000000ull;

// The online processors, in ascending CPU number: devices/system/cpu/online,
// else the cpuN lines of /proc/stat, else 0 .. sysconf(online) - 1. Fixed at
// first use, as the processor information is on Windows: a processor that
// goes offline later keeps its place, one that comes online is not added.
// Every answer that counts or lists processors uses this list. Never empty.
const std::vector<std::uint32_t>& OnlineProcessors();

// Parsing helpers over [p, end).
// An unsigned decimal at p (leading blanks skipped), advancing past it; false
// when no digit is found.
bool ParseU64(const char*& p, const char* end, std::uint64_t& value);
// Advances p past the next line feed (or to end).
void SkipLine(const char*& p, const char* end);
// The end of the line that starts at p (its line feed or end); p moves past
// the line feed.
const char* TakeLine(const char*& p, const char* end);
// "0-3,5,7-8" (the online or present list) into ascending CPU numbers.
bool ParseCpuList(const char* text, std::size_t length, std::vector<std::uint32_t>& out);

// Which calls of a sampler share one reading of its files. Reuse follows the
// calls of a tick, not a time window: at short intervals ticks come less than
// a millisecond apart, and a reading served to the next tick would give that
// tick no growth and the one after two ticks' worth. A tick makes its calls
// in a fixed order of steps, and within a step of slots (a processor group,
// or the n-th call of a step made more than once). A call that does not come
// after the tick's last call in that order opens the next tick, whose files
// are then read afresh. Not thread-safe: its owner's lock guards it.
class TickSequence {
 public:
  // Counts the call of step at slot; returns the tick it belongs to (never 0).
  std::uint64_t Enter(std::uint32_t step, std::uint32_t slot) {
    const bool continues = open_ && (step > step_ || (step == step_ && slot > slot_));
    if (!continues) {
      ++tick_;
      open_ = true;
    }
    step_ = step;
    slot_ = slot;
    return tick_;
  }
  // The same for a step without slots of its own, made up to calls times a
  // tick: its calls take slots 0, 1, ... in turn, and one more opens a tick.
  std::uint64_t EnterRepeated(std::uint32_t step, std::uint32_t calls) {
    std::uint32_t slot = open_ && step == step_ ? slot_ + 1 : 0;
    if (slot >= calls) slot = 0;
    return Enter(step, slot);
  }
  // The next call opens a tick.
  void Close() { open_ = false; }

 private:
  std::uint64_t tick_ = 0;
  bool open_ = false;
  std::uint32_t step_ = 0;
  std::uint32_t slot_ = 0;
};

// --- implementation of the walker ---
using DirEntryFn = bool (*)(void* context, const DirEntry& entry);
bool WalkDirectory(int dir_fd, DirEntryFn fn, void* context);

template <class F>
bool ForEachDirEntry(int dir_fd, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return WalkDirectory(
      dir_fd, [](void* context, const DirEntry& entry) { return (*static_cast<Fn*>(context))(entry); },
      &f);
}

template <class F>
bool ForEachDirEntry(const char* path, F&& f) {
  const int fd = OpenDirectory(path);
  if (fd < 0) return false;
  const bool ok = ForEachDirEntry(fd, f);
  ::close(fd);
  return ok;
}

}  // namespace internal
}  // namespace zelkplat::linux_layer
