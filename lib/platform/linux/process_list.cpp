// Class 5 from /proc/<pid>. Not answered yet.
#include "base/nt_records.h"
#include "platform/linux/native_classes.h"

namespace zelkplat::linux_native {
using namespace zelkbase::nt;
NTSTATUS QueryProcessInformation(PVOID, ULONG, ULONG*) { return kStatusNotImplemented; }
}  // namespace zelkplat::linux_native
