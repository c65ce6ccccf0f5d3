// Classes 0, 2 and 21 from /proc/meminfo, /proc/vmstat and /proc/diskstats.
// Not answered yet: the memory layer is still to be written.
#include "base/nt_records.h"
#include "platform/linux/native_classes.h"

namespace zelkplat::linux_native {
using namespace zelkbase::nt;
NTSTATUS QueryBasicInformation(PVOID, ULONG, ULONG*) { return kStatusNotImplemented; }
NTSTATUS QueryPerformanceInformation(PVOID, ULONG, ULONG*) { return kStatusNotImplemented; }
NTSTATUS QueryFileCacheInformation(PVOID, ULONG, ULONG*) { return kStatusNotImplemented; }
}  // namespace zelkplat::linux_native
