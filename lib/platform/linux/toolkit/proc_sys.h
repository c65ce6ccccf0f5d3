// The toolkit of the Linux layer: every file of lib/platform/linux reads
// /proc and /sys and walks directories through these helpers, each defined
// once here. Its other parts: text_scan.h (numbers, prefixes, fields, lines,
// key-value lines), clock.h (the clocks and the kernel's clock ticks) and
// tick_sequence.h (which calls of a tick share one reading).
//
// Paths: every /proc and /sys path is the layer's root for it followed by a
// suffix, built by BuildPath into a PathBuffer (one size for all). Tests
// point the roots at fixture trees. Reads go into caller buffers; nothing here
// allocates except the online-processor list, once, and ListDirectory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace zelkplat::linux_layer {

// Internal test seam (not exported by the shared library): roots without a
// trailing slash; null restores "/proc" or "/sys". Changing the roots is
// changing the machine, so the online-processor list is taken again at its
// next use. Call it before any sampler runs.
void SetRootsForTesting(const char* proc_root, const char* sys_root);

namespace internal {

// Roots, "/proc" and "/sys" unless a test changed them.
const char* ProcRoot();
const char* SysRoot();
// Counts the changes of the roots, so that descriptors kept open under the
// old roots can tell they name another machine's files.
std::uint64_t RootsGeneration();

// Whether the roots are the running kernel's own /proc and /sys, not a
// fixture tree: only then may a process ID also be asked of the kernel
// itself (pidfd_open, kill).
bool RootsAreTheKernels();

// Whether the /proc root shows this process under the ID getpid() gives, so
// that an ID of this process's namespace names the same process there. Not
// so in a host that entered a PID namespace of its own without mounting a
// /proc of its own: there /proc is another namespace's, and its /proc/<pid>
// is another process. Checked once per process (one readlink of
// /proc/self); a fixture tree is taken as its own machine's.
bool ProcShowsOurNamespace();

enum class Root : std::uint8_t { kProc, kSys };

// Room for a root of up to 511 bytes and the longest suffix the layer builds.
constexpr std::size_t kMaxPath = 1024;
using PathBuffer = char[kMaxPath];

// Formats the root followed by the printf-style suffix into out. False (out
// then empty) when the path does not fit.
bool BuildPath(PathBuffer& out, Root root, const char* suffix_format, ...) __attribute__((format(printf, 3, 4)));

// Reads up to capacity - 1 bytes of a file into buffer, to its end, and
// NUL-terminates it. Returns the byte count, or -1 when the file cannot be
// opened or read (a process that went) or its path is kMaxPath bytes or longer.
long ReadSmallFile(const char* path, char* buffer, std::size_t capacity);

// The same for a file of one record, such as /proc/<pid>/stat: the kernel
// gives such a record whole to a read that has room for it, so a read that
// does not fill the room asked for is the end, and no second read is made
// to see it (open, read, close).
long ReadOneRecordFile(const char* path, char* buffer, std::size_t capacity);

// A sysfs file holding one number and a line feed: an unsigned decimal
// ("1\n"), a signed one ("-1\n" in numa_node), a hexadecimal one ("0x10de\n").
// False when the file cannot be read or holds anything else, or the number
// does not fit.
bool ReadDecimalFile(const char* path, std::uint64_t& value);
bool ReadDecimalFile(const char* path, std::uint32_t& value);
bool ReadSignedDecimalFile(const char* path, std::int64_t& value);
bool ReadHexFile(const char* path, std::uint32_t& value);

// The target of the symbolic link name in directory dir_fd (AT_FDCWD: name
// is a path), NUL-terminated in buffer. Returns its length, or -1 when it is
// no link, cannot be read or does not fit in capacity - 1 bytes.
long ReadLink(int dir_fd, const char* name, char* buffer, std::size_t capacity);

// Reads a file whole into buffer (NUL-terminated), growing the buffer when the
// file fills it, up to limit bytes. Returns the byte count, or -1 as
// ReadSmallFile does. A buffer that is large enough is not reallocated, so
// readers that keep theirs allocate nothing once it has grown.
long ReadWholeFile(const char* path, std::vector<char>& buffer, std::size_t limit = 4u << 20);

// Owns one descriptor and closes it on every way out of its scope, a thrown
// exception included (an allocation failing in the middle of a walk).
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a directory for ForEachDirEntry and openat; -1 on failure.
int OpenDirectory(const char* path);

// A pidfd of pid (close-on-exec from the start); -1 with errno set when
// there is none (ENOSYS where the system has no pidfds).
int OpenPidfdOf(std::uint32_t pid);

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

// The names in a directory but "." and "..", sorted, so that discovery does
// not depend on the order the file system lists them in; empty when it
// cannot be read. Allocates: for discovery, not for a tick.
std::vector<std::string> ListDirectory(const char* path);

// The page size in bytes (sysconf, 4096 if it fails).
std::uint32_t PageSize();

// The online processors, in ascending CPU number: devices/system/cpu/online,
// else the cpuN lines of /proc/stat, else 0 .. sysconf(online) - 1. Fixed at
// first use, as the processor information is on Windows: a processor that
// goes offline later keeps its place, one that comes online is not added.
// Every answer that counts or lists processors uses this list. Never empty.
const std::vector<std::uint32_t>& OnlineProcessors();

// "0-3,5,7-8" (the online or present list) into ascending CPU numbers.
bool ParseCpuList(const char* text, std::size_t length, std::vector<std::uint32_t>& out);

// --- implementation of the walker ---
using DirEntryFn = bool (*)(void* context, const DirEntry& entry);
bool WalkDirectory(int dir_fd, DirEntryFn fn, void* context);

template <class F>
bool ForEachDirEntry(int dir_fd, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return WalkDirectory(
      dir_fd, [](void* context, const DirEntry& entry) { return (*static_cast<Fn*>(context))(entry); }, &f);
}

template <class F>
bool ForEachDirEntry(const char* path, F&& f) {
  const Descriptor dir(OpenDirectory(path));
  if (dir.get() < 0) return false;
  return ForEachDirEntry(dir.get(), f);
}

}  // namespace internal
}  // namespace zelkplat::linux_layer
