// The pieces behind classes 0, 2 and 21: parsers from /proc text to figures
// and the record writers (the I/O counters come from disk_counters.h).
// Parsers and writers are pure; memory.cpp holds the thin readers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/sources/disk_counters.h"

namespace zelkplat::linux_layer::internal {

// /proc/meminfo, in kB as the kernel prints them.
struct MeminfoFigures {
  std::uint64_t total_kb = 0;          // MemTotal
  std::uint64_t free_kb = 0;           // MemFree
  std::uint64_t available_kb = 0;      // MemAvailable, or the estimate below
  std::uint64_t buffers_kb = 0;        // Buffers
  std::uint64_t cached_kb = 0;         // Cached
  std::uint64_t committed_kb = 0;      // Committed_AS
  std::uint64_t commit_limit_kb = 0;   // CommitLimit
  std::uint64_t sreclaimable_kb = 0;   // SReclaimable
  std::uint64_t sunreclaim_kb = 0;     // SUnreclaim
  bool available_estimated = false;    // kernel older than 3.14: no MemAvailable
};

// False when MemTotal is missing. Without MemAvailable the available figure
// is MemFree + Buffers + Cached + SReclaimable, capped at MemTotal.
bool ParseMeminfo(const char* text, std::size_t length, MeminfoFigures& out);

// /proc/vmstat. The layer does not read it (no printed figure needs the
// fault counters): its class 2 answer passes zero figures, leaving
// PageFaultCount and PageReadCount 0.
struct VmstatFigures {
  std::uint64_t pgfault = 0;
  std::uint64_t pgmajfault = 0;
};

// False when neither counter is present.
bool ParseVmstat(const char* text, std::size_t length, VmstatFigures& out);

// Record writers. Page counts are clamped to the 32-bit fields.
void WriteBasicRecord(const MeminfoFigures& meminfo, std::uint32_t page_size,
                      std::uint32_t online_processors, void* record64);
void WritePerformanceRecord(const MeminfoFigures& meminfo, std::uint64_t peak_committed_kb,
                            const VmstatFigures& vmstat, const DiskCounters& disks,
                            std::uint32_t page_size, void* record344);
void WriteFileCacheRecord(const MeminfoFigures& meminfo, std::uint64_t peak_cache_kb, void* record64);

// Test seams. ForgetRecentMemoryReadsForTesting makes the next call read its
// files again, keeping peaks and disk totals; ResetMemoryStateForTesting also
// forgets those and the disk set, as if no call had been made.
void ForgetRecentMemoryReadsForTesting();
void ResetMemoryStateForTesting();

}  // namespace zelkplat::linux_layer::internal
