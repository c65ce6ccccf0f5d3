#include "disk/disk_monitor.h"

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "base/timing.h"

namespace zelkperf {
namespace {

using namespace zelkplat::nt;

constexpr double kMebibyte = 1.0 / 1048576.0;

}  // namespace

DiskMonitor::DiskMonitor(ClockFn clock)
    : clock_ns(clock != nullptr ? clock : &zelkbase::utils::MonotonicNanoseconds) {}

void DiskMonitor::Update() {
  const std::uint64_t now_ms = clock_ns() / 1000000u;

  using P = SYSTEM_PERFORMANCE_INFORMATION;
  unsigned char performance[sizeof(P)] = {};
  if (!NtSuccess(ZBZwQuerySystemInformation(kSystemPerformanceInformation, performance,
                                            sizeof(performance), nullptr))) {
    return;
  }
  using C = SYSTEM_FILECACHE_INFORMATION;
  unsigned char cache[sizeof(C)] = {};
  const bool cache_ok = NtSuccess(
      ZBZwQuerySystemInformation(kSystemFileCacheInformation, cache, sizeof(cache), nullptr));

  std::lock_guard<std::mutex> guard(lock);
  previous = sample;
  sample.read_operations = LoadAt<ULONG>(performance, offsetof(P, IoReadOperationCount));
  sample.write_operations = LoadAt<ULONG>(performance, offsetof(P, IoWriteOperationCount));
  sample.other_operations = LoadAt<ULONG>(performance, offsetof(P, IoOtherOperationCount));
  sample.read_bytes = static_cast<std::uint64_t>(LoadAt<LONGLONG>(performance, offsetof(P, IoReadTransferCount)));
  sample.write_bytes = static_cast<std::uint64_t>(LoadAt<LONGLONG>(performance, offsetof(P, IoWriteTransferCount)));
  sample.other_bytes = static_cast<std::uint64_t>(LoadAt<LONGLONG>(performance, offsetof(P, IoOtherTransferCount)));
  if (cache_ok) {
    sample.file_cache_bytes = LoadAt<ULONGLONG>(cache, offsetof(C, CurrentSize));
    sample.file_cache_peak_bytes = LoadAt<ULONGLONG>(cache, offsetof(C, PeakSize));
    sample.file_cache_page_faults = LoadAt<ULONG>(cache, offsetof(C, PageFaultCount));
  }

  if (last_sample_ms != 0 && now_ms > last_sample_ms) {
    const double elapsed = static_cast<double>(clock_ns() / 1000000u - last_sample_ms) / 1000.0;
    if (elapsed > 0) {
      // The operation counters are 32 bits wide at the source: take their
      // differences modulo 2^32 so that a wrap is not a burst of 2^64 ops.
      auto ops = [](std::uint64_t now, std::uint64_t before) {
        return static_cast<double>(static_cast<std::uint32_t>(now - before));
      };
      auto bytes = [](std::uint64_t now, std::uint64_t before) {
        return static_cast<double>(now - before);
      };
      sample.read_ops_per_s = ops(sample.read_operations, previous.read_operations) / elapsed;
      sample.write_ops_per_s = ops(sample.write_operations, previous.write_operations) / elapsed;
      sample.total_ops_per_s = sample.write_ops_per_s + sample.read_ops_per_s;
      sample.read_mb_per_s = bytes(sample.read_bytes, previous.read_bytes) / elapsed * kMebibyte;
      sample.write_mb_per_s = bytes(sample.write_bytes, previous.write_bytes) / elapsed * kMebibyte;
      sample.total_mb_per_s = sample.write_mb_per_s + sample.read_mb_per_s;
    }
  }
  last_sample_ms = now_ms;
}

void DiskMonitor::GetSample(DiskSample& out) {
  std::lock_guard<std::mutex> guard(lock);
  out = sample;
}

// Drive discovery is not built yet: no drive is found, and the caller's list
// is left as it was, as when the system reports no drive letter.
bool DiskMonitor::ListDrives(std::vector<DriveInfo>&) { return false; }

}  // namespace zelkperf
