// /proc/<pid>/stat of one process: the few fields the layer needs, parsed
// from caller text without allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkplat::linux_layer::internal {

struct PidStat {
  char state = '?';                // field 3: R, S, D, Z, X, ...
  std::uint32_t ppid = 0;          // field 4
  std::uint64_t utime = 0;         // field 14, clock ticks
  std::uint64_t stime = 0;         // field 15, clock ticks
  std::uint32_t num_threads = 0;   // field 20
  std::uint64_t start_ticks = 0;   // field 22, clock ticks since boot
  std::uint64_t vsize = 0;         // field 23, bytes
  std::uint64_t rss_pages = 0;     // field 24, pages
  const char* comm = nullptr;      // field 2 without its parentheses, inside the parsed text
  std::size_t comm_length = 0;
  bool has_exit_code = false;
  std::uint32_t exit_code = 0;     // field 52, waitpid() form; 0 unless we may trace
};

// Parses the text of /proc/<pid>/stat. The command name (field 2) may hold
// spaces and ')', so fields are counted from the last ')'. False when the
// text is cut before field 22.
bool ParsePidStat(const char* text, std::size_t length, PidStat& out);

// Reads and parses <proc root>/<pid>/stat into a stack buffer. False when the
// file is missing (no such process), unreadable or malformed; error, when
// given, then receives the errno of the failing call (ENOENT for a missing or
// malformed file, ESRCH for a process reaped while being read, EMFILE or
// ENOMEM when we lack the resources to tell).
bool ReadPidStat(std::uint32_t pid, PidStat& out, int* error = nullptr);

}  // namespace zelkplat::linux_layer::internal
