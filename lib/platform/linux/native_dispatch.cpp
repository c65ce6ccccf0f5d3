#include "base/nt_records.h"
#include "platform/linux/native_classes.h"
#include "platform/native_api.h"

namespace zelkplat {

using namespace zelkbase::nt;
namespace ln = linux_native;

NTSTATUS NtQuerySystemInformation(ULONG info_class, PVOID buffer, ULONG length,
                                  ULONG* returned_length) {
  switch (info_class) {
    case kSystemBasicInformation:
      return ln::QueryBasicInformation(buffer, length, returned_length);
    case kSystemPerformanceInformation:
      return ln::QueryPerformanceInformation(buffer, length, returned_length);
    case kSystemProcessInformation:
      return ln::QueryProcessInformation(buffer, length, returned_length);
    case kSystemFileCacheInformation:
      return ln::QueryFileCacheInformation(buffer, length, returned_length);
    case kSystemProcessorPerformanceInformation: {
      // Without a group input Windows answers for the caller's group.
      USHORT group = 0;
      return ln::QueryProcessorTimes(&group, sizeof(group), buffer, length, returned_length);
    }
    default:
      return kStatusInvalidInfoClass;
  }
}

NTSTATUS NtQuerySystemInformationEx(ULONG info_class, PVOID input, ULONG input_length,
                                    PVOID buffer, ULONG length, ULONG* returned_length) {
  switch (info_class) {
    case kSystemLogicalProcessorAndGroupInformation:
      return ln::QueryProcessorGroups(input, input_length, buffer, length, returned_length);
    case kSystemProcessorPerformanceInformation:
      return ln::QueryProcessorTimes(input, input_length, buffer, length, returned_length);
    case kSystemProcessorPerformanceDistribution:
      return ln::QueryPerformanceDistribution(input, input_length, buffer, length,
                                              returned_length);
    default:
      return kStatusInvalidInfoClass;
  }
}

NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG info_class, PVOID buffer, ULONG length,
                                   ULONG* returned_length) {
  if (info_class == kProcessTimes) return ln::QueryProcessTimes(process, buffer, length, returned_length);
  return kStatusInvalidInfoClass;
}

NTSTATUS NtPowerInformation(ULONG level, PVOID input, ULONG input_length, PVOID output,
                            ULONG output_length) {
  if (level == kProcessorInformationEx) {
    return ln::QueryProcessorPower(input, input_length, output, output_length);
  }
  return kStatusInvalidParameter;
}

}  // namespace zelkplat
