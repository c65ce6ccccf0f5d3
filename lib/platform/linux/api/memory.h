// The record writers behind classes 0, 2 and 21, from the figures of
// /proc/meminfo (sources/meminfo.h) and the I/O counters of /proc/diskstats
// (sources/disk_counters.h). The writers are pure; memory.cpp holds the
// answers, which read through those sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/sources/disk_counters.h"
#include "platform/linux/sources/meminfo.h"

namespace zelkplat::linux_layer::internal {

// Record writers. Page counts are clamped to the 32-bit fields.
void WriteBasicRecord(const MeminfoFigures& meminfo, std::uint32_t page_size, std::uint32_t online_processors,
                      void* record64);
// PageFaultCount and PageReadCount stay 0: no printed figure uses them.
void WritePerformanceRecord(const MeminfoFigures& meminfo, std::uint64_t peak_committed_kb, const DiskCounters& disks,
                            std::uint32_t page_size, void* record344);
void WriteFileCacheRecord(const MeminfoFigures& meminfo, std::uint64_t peak_cache_kb, void* record64);

// Test seams. ForgetRecentMemoryReadsForTesting makes the next call read its
// files again, keeping peaks and disk totals; ResetMemoryStateForTesting also
// forgets those and the disk set, as if no call had been made.
void ForgetRecentMemoryReadsForTesting();
void ResetMemoryStateForTesting();

}  // namespace zelkplat::linux_layer::internal
