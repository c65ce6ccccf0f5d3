// The memory lists appended to a report: top private-memory users and the
// monitored processes' private memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process/process_memory.h"
#include "process/process_snapshot.h"
#include "process/process_tables.h"

namespace zelkperf {

// Builds the report from a snapshot (snapshot_ok false: the empty report).
ProcessMemoryReport BuildMemoryReportFrom(bool snapshot_ok, const std::vector<ProcessInfo>& snapshot,
                                          std::int32_t n,
                                          const std::map<std::uint32_t, std::string>& main_processes,
                                          const std::map<std::uint32_t, std::string>& child_processes);

// "\nTop N Memory: ...\nMonitored Memory: ..."
std::string FormatMemoryLists(std::int32_t n, const ProcessMemoryReport& report,
                              const ProcessTables& tables);

}  // namespace zelkperf
