// System-wide disk I/O counters for class 2: /proc/diskstats summed over the
// whole disks of /sys/block, so that partitions, loop, ram and zram devices and
// devices stacked on counted disks are never counted. The parsers and the
// disk set are pure; DiskstatsReader reads the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/toolkit/kept_files.h"

namespace zelkplat::linux_layer::internal {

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

// The reader behind the I/O counters of class 2: lists the whole disks of
// /sys/block (again every kDiskRescanNs) and adds the growth of their
// /proc/diskstats counters to totals that never step back. Not thread-safe
// on its own; the memory answers call it under their lock.
class DiskstatsReader {
 public:
  // Whole disks come and go rarely; /sys/block is listed again this often.
  static constexpr std::uint64_t kDiskRescanNs = 30'000'000'000ull;

  // Reads /proc/diskstats (rescanning /sys/block when due). A missing
  // diskstats leaves the totals as they were.
  void Refresh(std::uint64_t now_ns);
  const DiskCounters& totals() const { return totals_; }
  // Forgets the disks and the totals, as if nothing had been read.
  void Reset();

 private:
  void RescanDisks(std::uint64_t now_ns);

  KeptFile file_;
  std::vector<char> buffer_ = std::vector<char>(16384);
  DiskCounters totals_;
  WholeDiskSet disks_;
  bool scan_attempted_ = false;
  std::uint64_t scan_ns_ = 0;
};

}  // namespace zelkplat::linux_layer::internal
