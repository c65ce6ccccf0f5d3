// The platform's answers to the four native information calls: on Windows the
// system's own (zelkbase_native_crt), on Linux our layer.
#pragma once

#include "platform/win32_api.h"

namespace zelkplat {

NTSTATUS NtQuerySystemInformation(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length);
NTSTATUS NtQuerySystemInformationEx(ULONG info_class, PVOID input, ULONG input_length, PVOID buffer, ULONG length,
                                    ULONG* returned_length);
NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG info_class, PVOID buffer, ULONG length,
                                   ULONG* returned_length);
NTSTATUS NtPowerInformation(ULONG level, PVOID input, ULONG input_length, PVOID output, ULONG output_length);

}  // namespace zelkplat
