// /proc/meminfo: a pure parser from the kernel's text to figures, and the
// thin reader that the memory answers (api/memory.h) use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/toolkit/kept_files.h"

namespace zelkplat::linux_layer::internal {

// /proc/meminfo, in kB as the kernel prints them.
struct MeminfoFigures {
  std::uint64_t total_kb = 0;         // MemTotal
  std::uint64_t free_kb = 0;          // MemFree
  std::uint64_t available_kb = 0;     // MemAvailable, or the estimate below
  std::uint64_t buffers_kb = 0;       // Buffers
  std::uint64_t cached_kb = 0;        // Cached
  std::uint64_t committed_kb = 0;     // Committed_AS
  std::uint64_t commit_limit_kb = 0;  // CommitLimit
  std::uint64_t sreclaimable_kb = 0;  // SReclaimable
  std::uint64_t sunreclaim_kb = 0;    // SUnreclaim
  bool available_estimated = false;   // kernel older than 3.14: no MemAvailable
};

// False when MemTotal is missing. Without MemAvailable the available figure
// is MemFree + Buffers + Cached + SReclaimable, capped at MemTotal.
bool ParseMeminfo(const char* text, std::size_t length, MeminfoFigures& out);

// Reads <proc>/meminfo through a kept descriptor into a buffer kept between
// calls, growing only when the file outgrows it. Not thread-safe on its own;
// the memory answers call it under their lock.
class MeminfoReader {
 public:
  // False when the file cannot be read or has no MemTotal; out is then as it was.
  // Throws std::bad_alloc only when the buffer must grow and cannot.
  bool Read(MeminfoFigures& out);

 private:
  KeptFile file_;
  std::vector<char> buffer_ = std::vector<char>(4096);
};

}  // namespace zelkplat::linux_layer::internal
