/*
 * Turns two system information records into memory figures in bytes. The basic record gives the
 * page size and physical page count, which are read once and kept; each update then reads the
 * performance record, scales its page counts by that page size and publishes the sample under the
 * lock for readers to copy. A failed query is noted and leaves the previous sample standing. The
 * process report takes a separate path, from a fresh process snapshot and none of the stored
 * state.
 */
#include "zelkperf_collect/system/system_memory_monitor.h"

#include "base/native_calls.h"
#include "zelkperf_collect/process/memory_lists.h"
#include "zelkperf_collect/process/process_snapshot.h"
#include "platform/nt_records.h"

namespace zelkperf {
namespace {

using namespace zelkplat::nt;

// Class 0: page size and physical page count; false on a failed query.
bool QueryBasic(std::uint32_t& page_size, std::uint32_t& physical_pages, NTSTATUS& status) {
  unsigned char record[sizeof(SYSTEM_BASIC_INFORMATION)] = {};
  status = ZBZwQuerySystemInformation(kSystemBasicInformation, record, sizeof(record), nullptr);
  if (!NtSuccess(status)) return false;
  page_size = LoadAt<ULONG>(record, offsetof(SYSTEM_BASIC_INFORMATION, PageSize));
  physical_pages = LoadAt<ULONG>(record, offsetof(SYSTEM_BASIC_INFORMATION, NumberOfPhysicalPages));
  return true;
}

std::uint64_t Pages(const unsigned char* record, std::size_t offset, std::uint32_t page_size) {
  // Widened before the multiplication: 2,097,152 pages of 4,096 bytes are 8 GiB, which would wrap
  // to 0 in 32 bits.
  return static_cast<std::uint64_t>(LoadAt<ULONG>(record, offset)) * page_size;
}

}  // namespace

std::int64_t SystemMemoryMonitor::Init() {
  std::uint32_t size = 0;
  std::uint32_t pages = 0;
  NTSTATUS status = kStatusSuccess;
  if (!QueryBasic(size, pages, status)) {
    NoteFailure("ZBZwQuerySystemInformation(0)", status);
    // A failing status is negative, so the 64-bit return value tells it apart from a page count,
    // which stays non-negative even above 2^31.
    return status;
  }
  page_size_ = size;
  physical_pages_ = pages;
  basic_info_valid_ = true;
  return physical_pages_;
}

void SystemMemoryMonitor::Update() {
  // Reached when Init failed or was not called, and tried again on each update until it succeeds.
  // QueryBasic writes its outputs only after a successful query, so a failure leaves both members
  // as they were.
  if (!basic_info_valid_) {
    NTSTATUS status = kStatusSuccess;
    if (!QueryBasic(page_size_, physical_pages_, status)) {
      NoteFailure("ZBZwQuerySystemInformation(0)", status);
      return;
    }
    basic_info_valid_ = true;
  }

  using P = SYSTEM_PERFORMANCE_INFORMATION;
  unsigned char record[sizeof(P)] = {};
  const NTSTATUS status = ZBZwQuerySystemInformation(kSystemPerformanceInformation, record, sizeof(record), nullptr);
  if (!NtSuccess(status)) {
    NoteFailure("ZBZwQuerySystemInformation(2)", status);
    return;
  }

  const std::uint64_t total = static_cast<std::uint64_t>(physical_pages_) * page_size_;
  const std::uint64_t available = Pages(record, offsetof(P, AvailablePages), page_size_);
  // Available can only exceed total on a record that disagrees with class 0;
  // clamp rather than wrap to an absurd figure.
  const std::uint64_t used = available < total ? total - available : 0;
  const std::uint64_t committed = Pages(record, offsetof(P, CommittedPages), page_size_);

  // Taken only after the query, so readers wait for plain assignments and get figures that all
  // come from one record.
  std::lock_guard<std::mutex> guard(lock_);
  sample_.total_bytes = total;
  sample_.available_bytes = available;
  sample_.used_bytes = used;
  sample_.committed_bytes = committed;
  sample_.used_percent = total != 0 ? static_cast<double>(used) / static_cast<double>(total) * 100.0 : 0.0;
  sample_.commit_limit_bytes = Pages(record, offsetof(P, CommitLimit), page_size_);
  sample_.peak_commit_bytes = Pages(record, offsetof(P, PeakCommitment), page_size_);
  sample_.paged_pool_bytes = Pages(record, offsetof(P, PagedPoolPages), page_size_);
  sample_.nonpaged_pool_bytes = Pages(record, offsetof(P, NonPagedPoolPages), page_size_);
  sample_.system_cache_bytes = Pages(record, offsetof(P, ResidentSystemCachePage), page_size_);
  sample_.page_fault_count = LoadAt<ULONG>(record, offsetof(P, PageFaultCount));
  sample_.page_read_count = LoadAt<ULONG>(record, offsetof(P, PageReadCount));
}

void SystemMemoryMonitor::GetSample(SystemMemorySample& out) {
  std::lock_guard<std::mutex> guard(lock_);
  out = sample_;
}

void SystemMemoryMonitor::NoteFailure(const char* call, NTSTATUS status) {
  failures_.Note(call, static_cast<std::uint32_t>(status));
}

zelkbase::native::CallFailure SystemMemoryMonitor::LastFailure() { return failures_.Last(); }

ProcessMemoryReport SystemMemoryMonitor::BuildMemoryReport(
    std::int32_t n, const std::map<std::uint32_t, std::string>& main_processes,
    const std::map<std::uint32_t, std::string>& child_processes) {
  std::vector<ProcessInfo> snapshot;
  const bool ok = QueryAllProcesses(snapshot);
  // The flag travels with the list, so a failed snapshot stays distinct from an empty one.
  return BuildMemoryReportFrom(ok, snapshot, n, main_processes, child_processes);
}

}  // namespace zelkperf
