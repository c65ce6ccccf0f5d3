/*
 * Turns one process snapshot into the figures of the memory report. One pass converts each entry
 * to a UTF-16 record and copies those of monitored PIDs aside, so that sorting and cutting the
 * full list to the top n cannot lose a monitored process with little memory.
 */
#include "zelkperf_collect/process/memory_lists.h"

#include <algorithm>

namespace zelkperf {

namespace {

using zelkbase::utils::AnsiToWide;

ProcessMemoryInfo MakeRecord(std::uint32_t pid, const std::string& name, std::uint64_t private_bytes) {
  ProcessMemoryInfo record;
  record.pid = pid;
  record.name = AnsiToWide(name);
  record.private_bytes = private_bytes;
  return record;
}

// A found record keeps the snapshot's name, even an empty one; the table's name serves only a PID
// the snapshot lacks.
void FillMonitored(const std::map<std::uint32_t, std::string>& table,
                   const std::unordered_map<std::uint32_t, ProcessMemoryInfo>& found,
                   std::unordered_map<std::uint32_t, ProcessMemoryInfo>& out) {
  for (const auto& [pid, name] : table) {
    const auto it = found.find(pid);
    out[pid] = it != found.end() ? it->second : MakeRecord(pid, name, 0);
  }
}

}  // namespace

ProcessMemoryReport BuildMemoryReportFrom(bool snapshot_ok, const std::vector<ProcessInfo>& snapshot, std::int32_t n,
                                          const std::map<std::uint32_t, std::string>& main_processes,
                                          const std::map<std::uint32_t, std::string>& child_processes) {
  ProcessMemoryReport report;
  if (!snapshot_ok) return report;

  std::vector<ProcessMemoryInfo> all;
  all.reserve(snapshot.size());
  std::unordered_map<std::uint32_t, ProcessMemoryInfo> found;
  for (const ProcessInfo& entry : snapshot) {
    all.push_back(MakeRecord(entry.pid, entry.name, entry.private_bytes));
    if (main_processes.count(entry.pid) != 0 || child_processes.count(entry.pid) != 0) {
      found[entry.pid] = all.back();  // a PID met twice keeps its last record
    }
  }
  // Largest first; std::sort is not stable, so equal sizes come in no set order.
  std::sort(all.begin(), all.end(),
            [](const ProcessMemoryInfo& a, const ProcessMemoryInfo& b) { return a.private_bytes > b.private_bytes; });
  // A negative n must become 0 before the cast: -1 as size_t would be the largest value and keep
  // the whole list.
  const std::size_t limit = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (all.size() > limit) all.resize(limit);
  report.top = std::move(all);

  FillMonitored(main_processes, found, report.main_process_memory);
  FillMonitored(child_processes, found, report.child_process_memory);
  return report;
}

}  // namespace zelkperf
