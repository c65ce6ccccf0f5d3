// The figures of the memory lists appended to a report under memory
// pressure: the largest private-memory users of the machine and the private
// memory of the monitored processes (report/ turns them into text). Worker
// thread, while it builds a report.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zelkperf_collect/process/process_memory.h"
#include "zelkperf_collect/process/process_snapshot.h"
#include "zelkperf_collect/process/process_tables.h"

namespace zelkperf {

// The report for one snapshot: the top n by private bytes (n <= 0: none),
// and a record for every monitored PID (private bytes 0 and the table's name
// when the snapshot lacks it). snapshot_ok false gives the empty report.
ProcessMemoryReport BuildMemoryReportFrom(bool snapshot_ok, const std::vector<ProcessInfo>& snapshot, std::int32_t n,
                                          const std::map<std::uint32_t, std::string>& main_processes,
                                          const std::map<std::uint32_t, std::string>& child_processes);

}  // namespace zelkperf
