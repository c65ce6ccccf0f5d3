// All report text: the tick lines of a window, the memory lists that follow
// them under memory pressure, and the drive line logged at Init.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zelkperf_collect/core/sample_history.h"
#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/process/process_memory.h"
#include "zelkperf_collect/process/process_tables.h"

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
// line feed. Returns false (and no text) when one of the four required
// sequences is empty.
bool FormatTickLines(const SampleHistory& history, const ProcessTables& tables, std::int32_t print_interval_times,
                     bool gpu_enabled, std::string& text);

// The ticks among the last min(n, print_interval_times) (those the tick lines
// show) whose memory load is above kHighMemoryPercent.
std::uint32_t CountHighMemoryTicks(const SampleHistory& history, std::int32_t print_interval_times);

// "\nTop N Memory: a(5M)| b(3M)\nMonitored Memory: main[9M|child:2M]\n child(1M)".
std::string FormatMemoryLists(std::int32_t n, const ProcessMemoryReport& report, const ProcessTables& tables);

// "Disks: C:[SSD] Model | D:[HDD]": each fixed drive's two root characters,
// its media tag and up to 15 characters of its model.
std::string FormatDrivesLine(const std::vector<DriveInfo>& drives);

}  // namespace zelkperf
