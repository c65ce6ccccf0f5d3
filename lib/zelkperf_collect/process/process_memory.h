// Records of the memory lists that a report appends under memory pressure.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace zelkperf {

// The fields of ProcessInfo with a UTF-16 name; only pid, name and
// private_bytes are filled.
struct ProcessMemoryInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  zelkbase::utils::WString name;
  std::uint64_t working_set_size = 0;
  std::uint64_t virtual_size = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t paged_pool = 0;
  std::uint64_t non_paged_pool = 0;
  std::uint32_t handle_count = 0;
  std::uint32_t thread_count = 0;
};

struct ProcessMemoryReport {
  std::vector<ProcessMemoryInfo> top;
  std::unordered_map<std::uint32_t, ProcessMemoryInfo> main_process_memory;
  std::unordered_map<std::uint32_t, ProcessMemoryInfo> child_process_memory;
};

}  // namespace zelkperf
