// Fixed drives with their disks, and system-wide I/O throughput (classes 2 and 21).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/native_calls.h"

namespace zelkperf {

enum MediaType : std::int32_t { MediaUnknown = 0, MediaHdd = 1, MediaSsd = 2 };

struct DriveInfo {
  std::string root;  // "C:\"
  std::string model;
  std::int32_t media_type = MediaUnknown;
};

struct DiskSample {
  std::uint64_t read_operations = 0;
  std::uint64_t write_operations = 0;
  std::uint64_t other_operations = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t other_bytes = 0;
  double read_ops_per_s = 0.0;
  double write_ops_per_s = 0.0;
  double total_ops_per_s = 0.0;
  double read_mb_per_s = 0.0;
  double write_mb_per_s = 0.0;
  double total_mb_per_s = 0.0;
  std::uint64_t file_cache_bytes = 0;
  std::uint64_t file_cache_peak_bytes = 0;
  std::uint32_t file_cache_page_faults = 0;
};

class DiskMonitor {
 public:
  // Monotonic nanoseconds; the performance-counter clock unless a test
  // hands in its own.
  using ClockFn = std::uint64_t (*)();
  explicit DiskMonitor(ClockFn clock = nullptr);

  // Worker thread, once per tick: the I/O counters (class 2) and file cache
  // (class 21), and the read and write rates since the last counted tick.
  // The first call only records (rates 0); a failed class-2 query changes
  // nothing; a failed class-21 query keeps the cache figures.
  void Update();
  // Copies the latest figures.
  void GetSample(DiskSample& out);
  // Init, host thread: the fixed drives in letter order, each with its disk's
  // media type and model when its volume lies on one disk. True when at least
  // one was found; with no drive letter at all the list is left unchanged.
  // Touches no field but the failure record, where the last device call
  // that failed is noted; every device handle is closed again.
  bool ListDrives(std::vector<DriveInfo>& out);
  // The last of its calls that failed: the throughput calls (classes 2 and
  // 21) and the listing's device calls; any thread.
  zelkbase::native::CallFailure LastFailure();

 private:
  void NoteFailure(const char* call, NTSTATUS status);
  zelkbase::native::FailureRecord failures_;
  std::mutex lock_;
  DiskSample sample_;
  DiskSample previous_;
  std::uint64_t last_sample_ms_ = 0;
  ClockFn clock_ns_;
};

// The pieces of the listing, through the drive call slots (disk/drive_calls.h).
// The disk number of the volume of root ("C:\"): its first disk extent, or -1
// when it does not open or does not lie on exactly one disk.
int GetVolumeDiskNumber(const std::string& root);
// NVMe bus, then the seek penalty, then trim, on \\.\PhysicalDrive<n>; the
// first query that answers decides, MediaUnknown when none does.
std::int32_t GetDiskMediaType(int disk_number);
// The disk's product identification without trailing white space; empty when
// the disk does not open or does not say.
std::string GetDiskModel(int disk_number);

}  // namespace zelkperf
