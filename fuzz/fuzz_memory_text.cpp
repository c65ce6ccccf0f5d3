// The memory and disk texts of /proc: meminfo, diskstats (line by
// line and through the whole-disk totals) and the disk-name filter. The first
// byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/sources/disk_counters.h"
#include "platform/linux/sources/meminfo.h"

namespace mem = zelkplat::linux_layer::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<char> text(data + 1, data + size);
  const char* begin = text.data();
  const std::size_t length = text.size();
  switch (data[0] % 4) {
    case 0: {
      mem::MeminfoFigures figures;
      if (mem::ParseMeminfo(begin, length, figures) && figures.available_kb > figures.total_kb &&
          figures.available_estimated) {
        __builtin_trap();  // the estimate is capped at MemTotal
      }
      break;
    }
    case 1: {
      const char* p = begin;
      const char* end = begin + length;
      while (p < end) {
        const char* before = p;
        const char* name = nullptr;
        std::size_t name_length = 0;
        mem::DiskCounters counters;
        if (mem::ParseDiskstatsLine(p, end, name, name_length, counters)) {
          if (name < begin || name + name_length > end) __builtin_trap();
        }
        if (p <= before) break;  // a line that does not advance ends the walk
      }
      break;
    }
    case 2: {
      // Two passes over the same text under a set that keeps every name.
      mem::WholeDiskSet set;
      for (int pass = 0; pass < 2; ++pass) {
        set.BeginRescan();
        for (const char* name : {"sda", "nvme0n1", "vda"}) set.Keep(name, std::strlen(name));
        set.EndRescan();
        mem::DiskCounters totals;
        set.Accumulate(begin, length, totals);
      }
      break;
    }
    default: mem::IsCountableDiskName(begin, length); break;
  }
  return 0;
}
