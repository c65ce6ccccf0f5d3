// The pieces behind classes 0, 2 and 21: parsers from /proc text to figures,
// the whole-disk bookkeeping for /proc/diskstats, and the record writers.
// Parsers and writers are pure; memory_info.cpp holds the thin readers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkplat::linux_native::memory {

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

// /proc/vmstat.
struct VmstatFigures {
  std::uint64_t pgfault = 0;
  std::uint64_t pgmajfault = 0;
};

// False when neither counter is present.
bool ParseVmstat(const char* text, std::size_t length, VmstatFigures& out);

// One device's counters from a /proc/diskstats line, bytes from 512-byte sectors.
struct DiskCounters {
  std::uint64_t read_ops = 0;
  std::uint64_t write_ops = 0;
  std::uint64_t other_ops = 0;  // discards and flushes (kernels 4.18 and 5.5 onwards)
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t other_bytes = 0;  // discarded bytes
};

// Whether a /sys/block name can be a counted disk: loop, ram, zram, device-
// mapper and md devices are not (the last two would count their members' I/O
// a second time). Stacked devices of other kinds are found by their slaves.
bool IsCountableDiskName(const char* name, std::size_t length);

constexpr std::size_t kMaxWholeDisks = 64;
constexpr std::size_t kMaxDiskName = 32;

// The whole disks being counted, with what each showed last, so that the
// totals only ever grow: a disk that appears adds from its first reading on,
// a counter that steps back (a disk replaced under the same name) restarts
// from its new value, and a disk that goes keeps what it added.
class WholeDiskSet {
 public:
  // Starts a rescan: every disk is marked stale until Keep names it again.
  void BeginRescan();
  // Keeps or adds a disk; false when the name is too long or the set is full.
  bool Keep(const char* name, std::size_t length);
  // Drops the disks that the rescan did not name.
  void EndRescan();

  std::size_t size() const { return count_; }
  const char* name(std::size_t i) const { return disks_[i].name; }

  // Adds the growth of every counted disk in diskstats text to totals. On the
  // very first pass the disks' full counters are the baseline.
  void Accumulate(const char* text, std::size_t length, DiskCounters& totals);

 private:
  struct Disk {
    char name[kMaxDiskName];
    std::size_t length;
    DiskCounters last;
    bool seen;
    bool stale;
  };
  Disk* Find(const char* name, std::size_t length);

  Disk disks_[kMaxWholeDisks];
  std::size_t count_ = 0;
  bool baseline_taken_ = false;
};

// Parses one /proc/diskstats line at p (advancing past it). Understands the
// 11, 15 and 17 counter layouts and the 4-counter partition lines of 2.6
// kernels. False for a line that is neither.
bool ParseDiskstatsLine(const char*& p, const char* end, const char*& name, std::size_t& name_length,
                        DiskCounters& out);

// Record writers. Page counts are clamped to the 32-bit fields.
void WriteBasicRecord(const MeminfoFigures& meminfo, std::uint32_t page_size,
                      std::uint32_t online_processors, void* record64);
void WritePerformanceRecord(const MeminfoFigures& meminfo, std::uint64_t peak_committed_kb,
                            const VmstatFigures& vmstat, const DiskCounters& disks,
                            std::uint32_t page_size, void* record344);
void WriteFileCacheRecord(const MeminfoFigures& meminfo, std::uint64_t peak_cache_kb, void* record64);

// Test seams. ForgetRecentReadsForTesting makes the next call read its files
// again, keeping peaks and disk totals; ResetForTesting also forgets those and
// the disk set, as if no call had been made.
void ForgetRecentReadsForTesting();
void ResetForTesting();

}  // namespace zelkplat::linux_native::memory
