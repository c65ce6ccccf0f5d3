// Classes 107, 8, 100 and power level 46 from /proc/stat and cpufreq. Not answered yet.
#include <unistd.h>

#include "base/nt_records.h"
#include "platform/linux/native_classes.h"

namespace zelkplat::linux_native {
using namespace zelkbase::nt;
NTSTATUS QueryProcessorGroups(PVOID, ULONG, PVOID, ULONG, ULONG*) { return kStatusNotImplemented; }
NTSTATUS QueryProcessorTimes(PVOID, ULONG, PVOID, ULONG, ULONG*) { return kStatusNotImplemented; }
NTSTATUS QueryPerformanceDistribution(PVOID, ULONG, PVOID, ULONG, ULONG*) { return kStatusNotImplemented; }
NTSTATUS QueryProcessorPower(PVOID, ULONG, PVOID, ULONG) { return kStatusNotImplemented; }
}  // namespace zelkplat::linux_native

// The structure is cleared first, so every field not assigned below reads as zero. info is written
// without a check and must not be null.
extern "C" void GetSystemInfo(LPSYSTEM_INFO info) {
  *info = SYSTEM_INFO{};
  info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; that and 0 become 1, so the count is never zero.
  info->dwNumberOfProcessors = static_cast<DWORD>(n > 0 ? n : 1);
  // 64 KiB, the granularity Windows reports; it is not the Linux page size.
  info->dwAllocationGranularity = 65536;
}
