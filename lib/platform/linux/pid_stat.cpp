#include "platform/linux/pid_stat.h"

#include <cerrno>
#include <cstring>

#include "platform/linux/proc_sys.h"

namespace zelkplat::linux_layer::internal {

namespace {

// Advances p past the next field separator run; false at the end.
bool NextField(const char*& p, const char* end) {
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
  return p < end;
}

}  // namespace

bool ParsePidStat(const char* text, std::size_t length, PidStat& out) {
  if (text == nullptr || length == 0) return false;
  const char* end = text + length;
  const char* close = nullptr;
  for (const char* q = end; q > text;) {
    --q;
    if (*q == ')') {
      close = q;
      break;
    }
  }
  if (close == nullptr) return false;
  const char* p = close + 1;
  while (p < end && *p == ' ') ++p;
  if (p >= end) return false;

  PidStat s;
  const char* open =
      static_cast<const char*>(std::memchr(text, '(', static_cast<std::size_t>(close - text)));
  if (open != nullptr) {
    s.comm = open + 1;
    s.comm_length = static_cast<std::size_t>(close - open - 1);
  }
  s.state = *p;
  // p is at field 3; walk to each wanted field in turn.
  int field = 3;
  auto seek = [&](int wanted) {
    while (field < wanted) {
      if (!NextField(p, end)) return false;
      ++field;
    }
    return true;
  };
  std::uint64_t v = 0;
  if (!seek(4) || !ParseU64(p, end, v)) return false;
  s.ppid = static_cast<std::uint32_t>(v);
  if (!seek(14) || !ParseU64(p, end, s.utime)) return false;
  if (!seek(15) || !ParseU64(p, end, s.stime)) return false;
  if (!seek(20) || !ParseU64(p, end, v)) return false;
  s.num_threads = static_cast<std::uint32_t>(v);
  if (!seek(22) || !ParseU64(p, end, s.start_ticks)) return false;
  if (seek(23)) ParseU64(p, end, s.vsize);
  if (seek(24)) ParseU64(p, end, s.rss_pages);
  // Field 52 exists since Linux 3.5.
  if (seek(52) && ParseU64(p, end, v)) {
    s.has_exit_code = true;
    s.exit_code = static_cast<std::uint32_t>(v);
  }
  out = s;
  return true;
}

bool ReadPidStat(std::uint32_t pid, PidStat& out, int* error) {
  int failure = ENOENT;
  PathBuffer path;
  if (BuildPath(path, Root::kProc, "/%u/stat", pid)) {
    char text[2048];
    errno = 0;
    const long got = ReadSmallFile(path, text, sizeof(text));
    // An empty read of a process's stat is a process reaped under us
    // (the read fails with ESRCH) or an empty fixture file.
    if (got > 0 && ParsePidStat(text, static_cast<std::size_t>(got), out)) return true;
    if (got <= 0 && errno != 0) failure = errno;
  }
  if (error != nullptr) *error = failure;
  return false;
}

}  // namespace zelkplat::linux_layer::internal
