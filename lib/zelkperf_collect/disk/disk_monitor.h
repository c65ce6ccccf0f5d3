// Fixed drives with their disks, and system-wide I/O throughput (classes 2 and 21).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
  // Worker thread, once per tick.
  void Update();
  void GetSample(DiskSample& out);
  // Init: the fixed drives in letter order; true when at least one was found.
  bool ListDrives(std::vector<DriveInfo>& out);

 private:
  std::mutex lock;
  DiskSample sample;
  DiskSample previous;
  std::uint64_t last_sample_ms = 0;
};

// Exposed for the drive listing and its tests.
int GetVolumeDiskNumber(const std::string& root);
std::int32_t GetDiskMediaType(int disk_number);
std::string GetDiskModel(int disk_number);

}  // namespace zelkperf
