// System memory figures from the basic (class 0) and performance (class 2)
// information records, in bytes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/native_calls.h"
#include "zelkperf_collect/process/process_memory.h"

namespace zelkperf {

struct SystemMemorySample {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t used_bytes = 0;
  double used_percent = 0.0;
  std::uint64_t committed_bytes = 0;
  std::uint64_t commit_limit_bytes = 0;
  std::uint64_t peak_commit_bytes = 0;
  std::uint64_t paged_pool_bytes = 0;
  std::uint64_t nonpaged_pool_bytes = 0;
  std::uint64_t system_cache_bytes = 0;
  std::uint32_t page_fault_count = 0;
  std::uint32_t page_read_count = 0;
};

class SystemMemoryMonitor {
 public:
  // Reads page size and physical pages (class 0). Host thread, before the
  // worker exists. Returns the physical page count, or the negative status.
  std::int64_t Init();
  // Worker thread, once per tick. A failed query keeps the previous figures.
  void Update();
  // Copies the latest figures (all zero before the first success).
  void GetSample(SystemMemorySample& out);

  // The top-N private-memory users and the monitored processes' memory, from
  // a fresh process snapshot. Uses none of this object's state.
  ProcessMemoryReport BuildMemoryReport(std::int32_t n, const std::map<std::uint32_t, std::string>& main_processes,
                                        const std::map<std::uint32_t, std::string>& child_processes);

  // The last of its native calls (classes 0 and 2) that failed; any thread.
  zelkbase::native::CallFailure LastFailure();

 private:
  std::mutex lock_;
  std::uint32_t page_size_ = 0;
  std::uint32_t physical_pages_ = 0;
  bool basic_info_valid_ = false;
  SystemMemorySample sample_;
  zelkbase::native::FailureRecord failures_;

  void NoteFailure(const char* call, NTSTATUS status);
};

}  // namespace zelkperf
