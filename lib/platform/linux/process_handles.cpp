// Process handles bound to one process (PID and start time). Not answered yet.
#include "base/nt_records.h"
#include "platform/linux/handles.h"
#include "platform/linux/native_classes.h"

namespace zelkplat::linux_native {
using namespace zelkbase::nt;
NTSTATUS QueryProcessTimes(HANDLE, PVOID, ULONG, ULONG*) { return kStatusNotImplemented; }
}  // namespace zelkplat::linux_native

extern "C" {
HANDLE OpenProcess(DWORD, BOOL, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}
DWORD WaitForSingleObject(HANDLE, DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}
BOOL GetExitCodeProcess(HANDLE, LPDWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
}
