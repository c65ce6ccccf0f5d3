// Records of the memory lists that a report appends under memory pressure.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "zelkperf_collect/process/process_snapshot.h"

namespace zelkperf {

// The fields of ProcessInfo with a UTF-16 name; only pid, name and
// private_bytes are filled.
using ProcessMemoryInfo = ProcessRecord<zelkbase::utils::WString>;

struct ProcessMemoryReport {
  std::vector<ProcessMemoryInfo> top;
  std::unordered_map<std::uint32_t, ProcessMemoryInfo> main_process_memory;
  std::unordered_map<std::uint32_t, ProcessMemoryInfo> child_process_memory;
};

}  // namespace zelkperf
