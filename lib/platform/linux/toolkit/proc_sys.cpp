/*
 * Reads text files, links and directories of the proc and sysfs trees, under two root paths that
 * tests can replace. BuildPath joins a root and a suffix, and the readers take the finished path;
 * the whole-file, one-record and number readers all end in ReadFileTo. The list of online
 * processors is found once, under a lock, and then kept. SetRootsForTesting swaps the roots,
 * raises the generation by which holders of open files notice the change, and drops the kept list.
 */
#include "platform/linux/toolkit/proc_sys.h"

#include <fcntl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/linux/toolkit/lasting.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer {
namespace internal {
namespace {

constexpr std::size_t kMaxRoot = 512;

// Set only by tests, before any sampler runs; kept in static storage.
char g_proc_root[kMaxRoot] = "/proc";
char g_sys_root[kMaxRoot] = "/sys";

// A null src selects the fallback. Trailing slashes go because suffixes bring their own:
// "/tmp/x//" becomes "/tmp/x", while a lone "/" stays.
void CopyRoot(char* dest, const char* src, const char* fallback) {
  std::snprintf(dest, kMaxRoot, "%s", src != nullptr ? src : fallback);
  std::size_t n = std::strlen(dest);
  while (n > 1 && dest[n - 1] == '/') dest[--n] = '\0';
}

// Compared for equality only: a file opened under another number belongs to the former roots.
std::atomic<std::uint64_t> g_roots_generation{0};

struct OnlineList {
  std::mutex lock;
  bool fixed = false;
  std::vector<std::uint32_t> cpus;
};

Lasting<OnlineList> g_online;

// The cpuN lines at the head of /proc/stat, for a machine without the online list.
void CpusOfProcStat(std::vector<std::uint32_t>& out) {
  PathBuffer path;
  if (!BuildPath(path, Root::kProc, "/stat")) return;
  const Descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) return;
  // Read line by line through a small window: the file can be large and this
  // runs once.
  char window[4096];
  std::size_t kept = 0;
  bool done = false;
  while (!done) {
    // Reads behind the unfinished line carried over from the last round. If 4096 bytes arrive and
    // the last line feed is at index 4000, the 95 bytes after it move to the front and the next
    // read asks for 4001.
    const ssize_t r = ::read(fd, window + kept, sizeof(window) - kept);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const std::size_t have = kept + static_cast<std::size_t>(r);
    const char* p = window;
    const char* end = window + have;
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) break;
      if (StartsWith(p, static_cast<std::size_t>(end - p), "cpu")) {
        const char* q = p + 3;
        std::uint64_t id = 0;
        // The total line, "cpu" followed by a blank, fails the digit test. Ids must rise, so a
        // repeated line adds nothing and the list stays sorted.
        if (q < nl && IsDigit(*q) && ParseU64(q, nl, id) && id < (1u << 16) && (out.empty() || id > out.back())) {
          out.push_back(static_cast<std::uint32_t>(id));
        }
      } else if (!out.empty()) {
        done = true;  // cpu lines come first
        break;
      }
      p = nl + 1;
    }
    kept = static_cast<std::size_t>(end - p);
    if (kept == sizeof(window)) kept = 0;  // a line longer than the window: drop it
    std::memmove(window, p, kept);
  }
}

// Tries the sources in turn, each only while the list is still empty: the sysfs list, the cpuN
// lines, then sysconf. The last one numbers from 0 and gives at least processor 0, so the result
// is never empty.
std::vector<std::uint32_t> FindOnlineProcessors() {
  std::vector<std::uint32_t> cpus;
  PathBuffer path;
  char text[4096];
  if (BuildPath(path, Root::kSys, "/devices/system/cpu/online")) {
    const long n = ReadSmallFile(path, text, sizeof(text));
    if (n > 0) ParseCpuList(text, static_cast<std::size_t>(n), cpus);
  }
  if (cpus.empty()) CpusOfProcStat(cpus);
  if (cpus.empty()) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < (online > 0 ? online : 1); ++i) cpus.push_back(static_cast<std::uint32_t>(i));
  }
  return cpus;
}

}  // namespace

const char* ProcRoot() { return g_proc_root; }

bool RootsAreTheKernels() { return std::strcmp(g_proc_root, "/proc") == 0; }

// Compares the pid that /proc/self names with getpid(). They differ when /proc was mounted for
// another pid namespace, and then the pids it lists are not the ones this process uses. A link
// that cannot be read counts as a mismatch.
bool ProcShowsOurNamespace() {
  if (!RootsAreTheKernels()) return true;
  // The answer of the process that asked last: a forked child (in a new
  // namespace perhaps) asks again.
  static std::atomic<pid_t> asked_by{0};
  static std::atomic<bool> ours{true};
  const pid_t self = ::getpid();
  if (asked_by.load(std::memory_order_acquire) == self) return ours.load(std::memory_order_relaxed);
  char target[32];
  const ssize_t n = ::readlink("/proc/self", target, sizeof(target) - 1);
  bool same = false;
  if (n > 0) {
    target[n] = '\0';
    const char* p = target;
    std::uint64_t shown = 0;
    same = ParseU64(p, target + n, shown) && p == target + n && shown == static_cast<std::uint64_t>(self);
  }
  // The answer is stored before the pid, with release order, so a thread that finds its own pid in
  // asked_by also reads the answer that goes with it.
  ours.store(same, std::memory_order_relaxed);
  asked_by.store(self, std::memory_order_release);
  return same;
}
const char* SysRoot() { return g_sys_root; }
std::uint64_t RootsGeneration() { return g_roots_generation.load(std::memory_order_acquire); }

// Gives a whole path or an empty string with false, never a cut path that might name another file.
bool BuildPath(PathBuffer& out, Root root, const char* suffix_format, ...) {
  const char* base = root == Root::kProc ? g_proc_root : g_sys_root;
  const std::size_t base_length = std::strlen(base);
  if (base_length >= kMaxPath) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, base, base_length);
  va_list args;
  va_start(args, suffix_format);
  const int n = std::vsnprintf(out + base_length, kMaxPath - base_length, suffix_format, args);
  va_end(args);
  // vsnprintf returns the length without the terminator, so a suffix exactly as long as the room
  // left was cut as well.
  if (n < 0 || static_cast<std::size_t>(n) >= kMaxPath - base_length) {
    out[0] = '\0';
    return false;
  }
  return true;
}

namespace {

// Reads up to capacity - 1 bytes and ends them with NUL. A full buffer is not reported as an
// error, so callers who need the whole file must check the count. An error after some bytes still
// returns those bytes; -1 means nothing was read.
long ReadFileTo(const char* path, char* buffer, std::size_t capacity, bool one_record) {
  if (capacity == 0) return -1;
  if (strnlen(path, kMaxPath) >= kMaxPath) {
    buffer[0] = '\0';
    return -1;
  }
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  std::size_t total = 0;
  bool failed = false;
  while (total + 1 < capacity) {
    const std::size_t asked = capacity - 1 - total;
    const ssize_t r = ::read(fd, buffer + total, asked);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed = true;  // ESRCH: the process went between open and read
      break;
    }
    if (r == 0) break;
    total += static_cast<std::size_t>(r);
    // A short read is taken as the end of a single record, which saves the extra read that would
    // return 0.
    if (one_record && static_cast<std::size_t>(r) < asked) break;
  }
  const int read_error = errno;
  ::close(fd);
  errno = read_error;  // callers tell a reaped process (ESRCH) from a lack of descriptors
  buffer[total] = '\0';
  return failed && total == 0 ? -1 : static_cast<long>(total);
}

}  // namespace

long ReadSmallFile(const char* path, char* buffer, std::size_t capacity) {
  return ReadFileTo(path, buffer, capacity, false);
}

long ReadOneRecordFile(const char* path, char* buffer, std::size_t capacity) {
  return ReadFileTo(path, buffer, capacity, true);
}

long ReadWholeFile(const char* path, std::vector<char>& buffer, std::size_t limit) {
  if (buffer.size() < 2) buffer.resize(4096);
  for (;;) {
    const long n = ReadSmallFile(path, buffer.data(), buffer.size());
    if (n < 0) return -1;
    // A text that leaves at least one spare byte is whole. With 4096 bytes, 4094 read is complete,
    // but 4095 may be cut, so the size doubles. Each try starts again from the beginning of the
    // file, so the text comes from one opening.
    if (static_cast<std::size_t>(n) + 1 < buffer.size() || buffer.size() >= limit) return n;
    buffer.resize(buffer.size() * 2);  // cut: grow and read again
  }
}

namespace {

// Room for any number file of sysfs with its line feed.
constexpr std::size_t kNumberFileBytes = 64;

}  // namespace

bool ReadDecimalFile(const char* path, std::uint64_t& value) {
  char text[kNumberFileBytes];
  const long n = ReadSmallFile(path, text, sizeof(text));
  if (n <= 0) return false;
  return ParseDecimalText(text, static_cast<std::size_t>(n), value);
}

bool ReadDecimalFile(const char* path, std::uint32_t& value) {
  std::uint64_t v = 0;
  // A number above 4294967295 is refused rather than truncated, and value is then left as it was.
  if (!ReadDecimalFile(path, v) || v > UINT32_MAX) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

bool ReadSignedDecimalFile(const char* path, std::int64_t& value) {
  char text[kNumberFileBytes];
  const long n = ReadSmallFile(path, text, sizeof(text));
  return n > 0 && ParseSignedDecimal(text, static_cast<std::size_t>(n), value);
}

bool ReadHexFile(const char* path, std::uint32_t& value) {
  char text[kNumberFileBytes];
  const long n = ReadSmallFile(path, text, sizeof(text));
  return n > 0 && ParseHexNumber(text, static_cast<std::size_t>(n), value);
}

long ReadLink(int dir_fd, const char* name, char* buffer, std::size_t capacity) {
  if (capacity == 0) return -1;
  // readlinkat adds no terminator and does not report a cut. Asking for the full capacity shows
  // it: with 64 bytes, a target of 63 fits and a count of 64 is refused.
  const ssize_t n = ::readlinkat(dir_fd, name, buffer, capacity);
  // A target of capacity bytes or more may have been cut.
  if (n <= 0 || static_cast<std::size_t>(n) >= capacity) {
    buffer[0] = '\0';
    return -1;
  }
  buffer[n] = '\0';
  return static_cast<long>(n);
}

std::vector<std::string> ListDirectory(const char* path) {
  std::vector<std::string> names;
  ForEachDirEntry(path, [&](const DirEntry& e) {
    // The entry's name lies in the walk's own buffer, which the next batch overwrites, so it is
    // copied here.
    names.emplace_back(e.name, e.length);
    return true;
  });
  std::sort(names.begin(), names.end());
  return names;
}

int OpenPidfdOf(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int OpenDirectory(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// False means a failed read or a malformed record. A callback that returns false ends the walk
// early, and that still counts as success. The dir_fd stays open and its position moves, so a
// second walk needs a rewind or a new descriptor.
bool WalkDirectory(int dir_fd, DirEntryFn fn, void* context) {
  // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
  constexpr std::size_t kRecordLength = 16;
  constexpr std::size_t kType = 18;
  constexpr std::size_t kName = 19;
  alignas(8) char buffer[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir_fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (long offset = 0; offset < n;) {
      const char* record = buffer + offset;
      std::uint16_t record_length;
      std::memcpy(&record_length, record + kRecordLength, sizeof(record_length));
      // A length of 0 would keep the loop on the same record for ever, and one past n would read
      // beyond what the kernel filled in.
      if (record_length <= kName || offset + record_length > n) return false;
      offset += record_length;
      DirEntry entry;
      entry.name = record + kName;
      entry.length = strnlen(entry.name, record_length - kName);
      entry.type = static_cast<unsigned char>(record[kType]);
      const char* name = entry.name;
      const bool dot = (entry.length == 1 && name[0] == '.') || (entry.length == 2 && name[0] == '.' && name[1] == '.');
      if (!dot && !fn(context, entry)) return true;
    }
  }
}

std::uint32_t PageSize() {
  static const std::uint32_t size = [] {
    const long s = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::uint32_t>(s > 0 ? s : 4096);
  }();
  return size;
}

// The reference outlives the lock. That holds because the list is not changed once fixed, except
// by SetRootsForTesting.
const std::vector<std::uint32_t>& OnlineProcessors() {
  OnlineList& list = g_online.Get();
  std::lock_guard<std::mutex> guard(list.lock);
  if (!list.fixed) {
    list.cpus = FindOnlineProcessors();
    list.fixed = true;
  }
  return list.cpus;
}

// Expands ranges: "0-3,8" gives 0, 1, 2, 3, 8. Text after the last number, such as the line feed,
// ends the parse without an error.
bool ParseCpuList(const char* text, std::size_t length, std::vector<std::uint32_t>& out) {
  constexpr std::uint64_t kCpuIdLimit = 1u << 16;  // far above any kernel's NR_CPUS
  out.clear();
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    std::uint64_t first = 0;
    if (!ParseU64(p, end, first)) break;
    std::uint64_t last = first;
    if (p < end && *p == '-') {
      ++p;
      if (!ParseU64(p, end, last)) return false;
    }
    // Checked before the loop, so a huge range cannot fill memory.
    if (last < first || last >= kCpuIdLimit) return false;
    for (std::uint64_t id = first; id <= last; ++id) {
      if (!out.empty() && id <= out.back()) return false;  // the kernel lists ascending
      out.push_back(static_cast<std::uint32_t>(id));
    }
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    break;
  }
  return !out.empty();
}

}  // namespace internal

void SetRootsForTesting(const char* proc_root, const char* sys_root) {
  internal::CopyRoot(internal::g_proc_root, proc_root, "/proc");
  internal::CopyRoot(internal::g_sys_root, sys_root, "/sys");
  // Raised after both roots are written, so a reader that sees the new number also sees the new
  // paths.
  internal::g_roots_generation.fetch_add(1, std::memory_order_acq_rel);
  internal::OnlineList& list = internal::g_online.Get();
  std::lock_guard<std::mutex> guard(list.lock);
  list.fixed = false;
  list.cpus.clear();
}

}  // namespace zelkplat::linux_layer
