/*
 * Builds paths under two replaceable roots, reads whole small files into a caller's buffer and
 * scans the text in place. A typical pass is BuildPath, then ReadSmallFile, then the two scanners,
 * which share a cursor p that they move towards end. The roots are plain static buffers without a
 * lock, so they must be set before other threads read them.
 */
#include "platform/linux/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zelkplat::linux_fs {
namespace {

// Set only by tests, before any sampler runs; kept in static storage.
char g_proc_root[512] = "/proc";
char g_sys_root[512] = "/sys";

void CopyRoot(char* dest, const char* src, const char* fallback) {
  const char* s = src != nullptr ? src : fallback;
  std::snprintf(dest, 512, "%s", s);
  // Trailing slashes go because suffixes bring their own: "/tmp/x/" becomes "/tmp/x", while a lone
  // "/" stays.
  std::size_t n = std::strlen(dest);
  while (n > 1 && dest[n - 1] == '/') dest[--n] = '\0';
}

}  // namespace

const char* ProcRoot() { return g_proc_root; }
const char* SysRoot() { return g_sys_root; }

void SetRootsForTesting(const char* proc_root, const char* sys_root) {
  CopyRoot(g_proc_root, proc_root, "/proc");
  CopyRoot(g_sys_root, sys_root, "/sys");
}

bool BuildPath(char* out, std::size_t capacity, const char* root, const char* suffix) {
  const int n = std::snprintf(out, capacity, "%s%s", root, suffix);
  // snprintf returns the length it wanted, so 10 characters do not fit a capacity of 10.
  return n >= 0 && static_cast<std::size_t>(n) < capacity;
}

long ReadSmallFile(const char* path, char* buffer, std::size_t capacity) {
  if (capacity == 0) return -1;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  std::size_t total = 0;
  // One read may return only part of the file, so reading goes on until end of file, an error or a
  // full buffer; one byte stays free for the NUL.
  while (total + 1 < capacity) {
    const ssize_t r = ::read(fd, buffer + total, capacity - 1 - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    total += static_cast<std::size_t>(r);
  }
  ::close(fd);
  buffer[total] = '\0';
  return static_cast<long>(total);
}

bool ParseU64(const char*& p, const char* end, std::uint64_t& value) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // On failure value is untouched, but p has already passed the blanks.
  if (p >= end || *p < '0' || *p > '9') return false;
  std::uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    // There is no overflow check: the value wraps modulo 2^64.
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  value = v;
  return true;
}

void SkipLine(const char*& p, const char* end) {
  while (p < end && *p != '\n') ++p;
  if (p < end) ++p;
}

}  // namespace zelkplat::linux_fs
