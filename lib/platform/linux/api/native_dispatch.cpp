/*
 * Routes the native query calls to the linux_layer functions that fill the records, choosing by
 * class number or power level alone. Nothing is validated or stored here: buffers, lengths and
 * handles pass through untouched, and the handler's NTSTATUS goes back unchanged.
 */
#include "platform/nt_records.h"
#include "platform/linux/api/native_classes.h"
#include "platform/native_api.h"

namespace zelkplat {

using namespace zelkplat::nt;

// An unlisted class fails without writing returned_length, so a caller can't size a buffer from
// that failure.
NTSTATUS NtQuerySystemInformation(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length) {
  switch (info_class) {
    case kSystemBasicInformation: return linux_layer::QueryBasicInformation(buffer, length, returned_length);
    case kSystemPerformanceInformation:
      return linux_layer::QueryPerformanceInformation(buffer, length, returned_length);
    case kSystemProcessInformation: return linux_layer::QueryProcessInformation(buffer, length, returned_length);
    case kSystemFileCacheInformation: return linux_layer::QueryFileCacheInformation(buffer, length, returned_length);
    // The braces confine group to this case; without them the jump to default would cross its
    // initialization, which C++ rejects.
    case kSystemProcessorPerformanceInformation: {
      // Without a group input Windows answers for the caller's group.
      USHORT group = 0;
      return linux_layer::QueryProcessorTimes(&group, sizeof(group), buffer, length, returned_length);
    }
    default: return kStatusInvalidInfoClass;
  }
}

// Classes 107 and 100 are reachable only here, since their handlers need an input; class 8 is
// answered by both calls.
NTSTATUS NtQuerySystemInformationEx(ULONG info_class, PVOID input, ULONG input_length, PVOID buffer, ULONG length,
                                    ULONG* returned_length) {
  switch (info_class) {
    case kSystemLogicalProcessorAndGroupInformation:
      return linux_layer::QueryProcessorGroups(input, input_length, buffer, length, returned_length);
    case kSystemProcessorPerformanceInformation:
      return linux_layer::QueryProcessorTimes(input, input_length, buffer, length, returned_length);
    case kSystemProcessorPerformanceDistribution:
      return linux_layer::QueryPerformanceDistribution(input, input_length, buffer, length, returned_length);
    default: return kStatusInvalidInfoClass;
  }
}

NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG info_class, PVOID buffer, ULONG length,
                                   ULONG* returned_length) {
  // QueryProcessTimes checks the length before the handle, so a wrong size with a bad handle
  // reports the length mismatch.
  if (info_class == kProcessTimes) return linux_layer::QueryProcessTimes(process, buffer, length, returned_length);
  return kStatusInvalidInfoClass;
}

NTSTATUS NtPowerInformation(ULONG level, PVOID input, ULONG input_length, PVOID output, ULONG output_length) {
  if (level == kProcessorInformationEx) {
    return linux_layer::QueryProcessorPower(input, input_length, output, output_length);
  }
  // An unknown level is an invalid parameter here, not an invalid class as in the queries above.
  return kStatusInvalidParameter;
}

}  // namespace zelkplat
