// The processor texts: CPU lists ("0-3,5"), /proc/stat, /proc/cpuinfo and
// cpufreq's stats/time_in_state. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/sources/processor_files.h"

namespace cpu = zelkplat::linux_layer::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<char> text(data + 1, data + size);
  const char* begin = text.data();
  const std::size_t length = text.size();
  constexpr std::size_t kCpus = 8;
  switch (data[0] % 4) {
    case 0: {
      std::vector<std::uint32_t> list;
      if (cpu::ParseCpuList(begin, length, list) && list.size() > (1u << 20)) __builtin_trap();
      break;
    }
    case 1: {
      cpu::CpuTicks ticks[kCpus];
      std::uint8_t seen[kCpus] = {};
      // A CPU's line given twice is stored twice: only the memory is checked.
      cpu::ParseProcStatCpus(begin, length, ticks, seen, kCpus);
      for (const auto& t : ticks) {
        const auto record = cpu::ToPerformanceRecord(t, 100);
        (void)record;
        (void)cpu::TotalTicks(t);
      }
      cpu::KeepMonotonic(ticks[0], ticks[1]);
      break;
    }
    case 2: {
      std::uint32_t khz[kCpus] = {};
      std::uint8_t seen[kCpus] = {};
      cpu::ParseCpuinfoKhz(begin, length, khz, seen, kCpus);
      break;
    }
    default: {
      cpu::StateTotals totals;
      const std::uint32_t max_khz = size > 1 ? static_cast<std::uint32_t>(data[1]) * 100000u : 0;
      // Numbers past 64 bits wrap (the kernel never prints them), so the
      // weighted total is not checked against the total here.
      cpu::ParseTimeInState(begin, length, max_khz, 100, totals);
      break;
    }
  }
  return 0;
}
