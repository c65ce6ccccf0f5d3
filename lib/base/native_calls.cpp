#include "base/native_calls.h"

#include "platform/native_api.h"

namespace zelkbase::native {

NativeCallSlots PlatformSlots() {
  return NativeCallSlots{&zelkplat::NtQuerySystemInformation, &zelkplat::NtQuerySystemInformationEx,
                         &zelkplat::NtQueryInformationProcess, &zelkplat::NtPowerInformation};
}

// Stores the pointer, not a copy of the text, so call must outlive the record.
void NoteFailure(CallFailure& failure, const char* call, std::uint32_t status) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  failure.call = call;
  failure.status = status;
  // The high half is widened before the shift, or its bits would be lost. High 1 and low 5 give
  // 4294967301.
  failure.when = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The table is built once even when first calls coincide.
NativeCallSlots& Slots() {
  static NativeCallSlots slots = PlatformSlots();
  return slots;
}

}  // namespace zelkbase::native

using zelkbase::native::Slots;

NTSTATUS ZBZwQuerySystemInformation(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length) {
  return Slots().query_system_information(info_class, buffer, length, returned_length);
}

NTSTATUS ZBZwQuerySystemInformationEx(ULONG info_class, PVOID input, ULONG input_length, PVOID buffer, ULONG length,
                                      ULONG* returned_length) {
  return Slots().query_system_information_ex(info_class, input, input_length, buffer, length, returned_length);
}

NTSTATUS ZBZwQueryInformationProcess(HANDLE process, ULONG info_class, PVOID buffer, ULONG length,
                                     ULONG* returned_length) {
  return Slots().query_information_process(process, info_class, buffer, length, returned_length);
}

NTSTATUS ZBZwPowerInformation(ULONG level, PVOID input, ULONG input_length, PVOID output, ULONG output_length) {
  return Slots().power_information(level, input, input_length, output, output_length);
}
