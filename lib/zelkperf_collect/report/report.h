// The report text: one line per tick of the window.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/sample_history.h"
#include "process/process_tables.h"

namespace zelkperf {

// A tick counts as high-memory above this load; the memory lists follow the
// tick lines when more than half of a window's ticks do, with this many entries.
constexpr double kHighMemoryPercent = 85.0;
constexpr std::int32_t kMemoryListCount = 10;

std::string FormatCpuSegment(const CoreSampleMap& cores);
std::string FormatGpuSegment(const AdapterSampleMap& adapters);
std::string FormatProcessSegment(const ProcessCpuMap& percentages, const ProcessGpuMap& gpu,
                                 const std::map<std::uint32_t, std::string>& main_processes,
                                 const std::map<std::uint32_t, std::vector<std::uint32_t>>& child_pids_by_parent);

// The tick lines of the last min(n, print_interval_times) ticks, each after a
// line feed. Counts the covered ticks above 85.0 percent memory in
// high_memory_ticks. Returns false (and no text) when one of the four
// required sequences is empty.
bool FormatTickLines(const SampleHistory& history, const ProcessTables& tables,
                     std::int32_t print_interval_times, bool gpu_enabled, std::string& text,
                     std::uint32_t& high_memory_ticks);

}  // namespace zelkperf
