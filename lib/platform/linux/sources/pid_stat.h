// /proc/<pid>/stat of one process: the few fields the layer needs, parsed
// from caller text without allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkplat::linux_layer::internal {

struct PidStat {
  char state = '?';               // field 3: R, S, D, Z, X, ...
  std::uint32_t ppid = 0;         // field 4
  std::uint64_t utime = 0;        // field 14, clock ticks
  std::uint64_t stime = 0;        // field 15, clock ticks
  std::uint32_t num_threads = 0;  // field 20
  std::uint64_t start_ticks = 0;  // field 22, clock ticks since boot
  std::uint64_t vsize = 0;        // field 23, bytes
  std::uint64_t rss_pages = 0;    // field 24, pages
  const char* comm = nullptr;     // field 2 without its parentheses, inside the parsed text
  std::size_t comm_length = 0;
  bool has_exit_code = false;
  std::uint32_t exit_code = 0;  // field 52, waitpid() form; 0 unless we may trace
};

// How far the parser reads: the times and the start time (to field 22), or
// also the memory figures (fields 23 and 24). The exit code (field 52, far
// beyond) is read only for a zombie, the one state that has one.
enum class PidStatFields : std::uint8_t { kTimes, kMemory };

// Parses the text of /proc/<pid>/stat. The command name (field 2) may hold
// spaces and ')', so fields are counted from the last ')'. False when the
// text is cut before field 22.
bool ParsePidStat(const char* text, std::size_t length, PidStat& out, PidStatFields fields = PidStatFields::kMemory);

// Reads and parses <proc root>/<pid>/stat into a stack buffer. False when the
// file is missing (no such process), unreadable or malformed; error, when
// given, then receives the errno of the failing call (ENOENT for a missing or
// malformed file, ESRCH for a process reaped while being read, EMFILE or
// ENOMEM when we lack the resources to tell).
bool ReadPidStat(std::uint32_t pid, PidStat& out, int* error = nullptr, PidStatFields fields = PidStatFields::kMemory);

// This process's stat through /proc/self, which names the caller whatever
// namespace /proc belongs to. False when it cannot be read or parsed.
bool ReadSelfStat(PidStat& out);

// Whether pid is a process and not one of its threads: /proc/<tid> also
// answers for a thread that is not its process's leader; the Tgid of
// /proc/<pid>/status tells them apart. True when status cannot be read.
bool IsProcessLeader(std::uint32_t pid);

// The processes that the last walk of /proc (class 5) listed, each with its
// start time. /proc lists process leaders only (a thread's /proc/<tid> can be
// opened but is not listed), and a task with a listed PID and the same start
// time is that leader still, so an open of it needs no Tgid check.
//
// A walk records itself through one of these, made before it starts: Add
// each process read; on destruction the record replaces the last walk's.
// Walks on two threads take turns.
class ProcessWalkRecord {
 public:
  ProcessWalkRecord();
  ~ProcessWalkRecord();
  ProcessWalkRecord(const ProcessWalkRecord&) = delete;
  ProcessWalkRecord& operator=(const ProcessWalkRecord&) = delete;
  void Add(std::uint32_t pid, std::uint64_t start_ticks);
};
// Whether the last walk of the current roots listed pid with this start time.
bool ListedByLastWalk(std::uint32_t pid, std::uint64_t start_ticks);

}  // namespace zelkplat::linux_layer::internal
