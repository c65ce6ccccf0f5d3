#include "platform/linux/sources/pid_stat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/linux/toolkit/lasting.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {

bool ParsePidStat(const char* text, std::size_t length, PidStat& out, PidStatFields fields) {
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
  const char* open = static_cast<const char*>(std::memchr(text, '(', static_cast<std::size_t>(close - text)));
  if (open != nullptr) {
    s.comm = open + 1;
    s.comm_length = static_cast<std::size_t>(close - open - 1);
  }
  s.state = *p;
  // p is at field 3. number(n, value) walks on to field n, in ascending n,
  // and reads it.
  int next = 3;
  auto number = [&](int wanted, std::uint64_t& value) {
    const char* f = nullptr;
    std::size_t n = 0;
    while (next <= wanted) {
      if (!NextField(p, end, f, n)) return false;
      ++next;
    }
    return f != nullptr && ParseU64(f, f + n, value);
  };
  std::uint64_t v = 0;
  if (!number(4, v)) return false;
  s.ppid = static_cast<std::uint32_t>(v);
  if (!number(14, s.utime) || !number(15, s.stime)) return false;
  if (!number(20, v)) return false;
  s.num_threads = static_cast<std::uint32_t>(v);
  if (!number(22, s.start_ticks)) return false;
  if (fields == PidStatFields::kMemory) {
    number(23, s.vsize);
    number(24, s.rss_pages);
  }
  // Field 52 exists since Linux 3.5.
  const bool exited = s.state == 'Z' || s.state == 'X' || s.state == 'x';
  if (exited && number(52, v)) {
    s.has_exit_code = true;
    s.exit_code = static_cast<std::uint32_t>(v);
  }
  out = s;
  return true;
}

bool ReadPidStat(std::uint32_t pid, PidStat& out, int* error, PidStatFields fields) {
  int failure = ENOENT;
  PathBuffer path;
  if (BuildPath(path, Root::kProc, "/%u/stat", pid)) {
    char text[2048];
    errno = 0;
    const long got = ReadOneRecordFile(path, text, sizeof(text));
    // An empty read of a process's stat is a process reaped under us
    // (the read fails with ESRCH) or an empty fixture file.
    if (got > 0 && ParsePidStat(text, static_cast<std::size_t>(got), out, fields)) return true;
    if (got <= 0 && errno != 0) failure = errno;
  }
  if (error != nullptr) *error = failure;
  return false;
}

namespace {

struct Walks {
  std::mutex walking;  // held by the record of the walk under way
  std::mutex lock;     // guards the two lists
  struct Entry {
    std::uint32_t pid;
    std::uint64_t start_ticks;
    bool operator<(const Entry& other) const {
      return pid != other.pid ? pid < other.pid : start_ticks < other.start_ticks;
    }
  };
  std::vector<Entry> building;  // kept for its room
  std::vector<Entry> last;
  std::uint64_t last_roots = 0;
  bool has_last = false;
};

Lasting<Walks> g_walks;

}  // namespace

ProcessWalkRecord::ProcessWalkRecord() {
  Walks& w = g_walks.Get();
  w.walking.lock();
  w.building.clear();
}

ProcessWalkRecord::~ProcessWalkRecord() {
  Walks& w = g_walks.Get();
  std::sort(w.building.begin(), w.building.end());
  {
    std::lock_guard<std::mutex> guard(w.lock);
    w.last.swap(w.building);
    w.last_roots = RootsGeneration();
    w.has_last = true;
  }
  w.walking.unlock();
}

void ProcessWalkRecord::Add(std::uint32_t pid, std::uint64_t start_ticks) {
  try {
    g_walks.Get().building.push_back(Walks::Entry{pid, start_ticks});
  } catch (...) {
    // Without room the process is simply checked as any other.
  }
}

bool ListedByLastWalk(std::uint32_t pid, std::uint64_t start_ticks) {
  Walks& w = g_walks.Get();
  std::lock_guard<std::mutex> guard(w.lock);
  if (!w.has_last || w.last_roots != RootsGeneration()) return false;
  return std::binary_search(w.last.begin(), w.last.end(), Walks::Entry{pid, start_ticks});
}

// /proc/<tid> also answers for a thread that is not its process's leader:
// such an ID is not a process. Tgid of /proc/<pid>/status tells them apart.
bool IsProcessLeader(std::uint32_t pid) {
  PathBuffer path;
  char text[2048];
  if (!BuildPath(path, Root::kProc, "/%u/status", pid)) return true;
  const long got = ReadSmallFile(path, text, sizeof(text));
  if (got <= 0) return true;  // status unreadable: trust stat
  bool leader = true;
  ForEachKeyValue(text, static_cast<std::size_t>(got), ':',
                  [&](const char* key, std::size_t key_length, const char* value, std::size_t value_length) {
                    if (!Equals(key, key_length, "Tgid")) return true;
                    std::uint64_t tgid = 0;
                    leader = !ParseU64(value, value + value_length, tgid) || tgid == pid;
                    return false;
                  });
  return leader;
}

bool ReadSelfStat(PidStat& stat) {
  PathBuffer path;
  char text[2048];
  if (!BuildPath(path, Root::kProc, "/self/stat")) return false;
  const long n = ReadSmallFile(path, text, sizeof(text));
  return n > 0 && ParsePidStat(text, static_cast<std::size_t>(n), stat);
}

}  // namespace zelkplat::linux_layer::internal
