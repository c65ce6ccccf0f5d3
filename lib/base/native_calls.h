// The four native information calls. Each goes through a process-wide slot
// that starts at the platform's own answer; tests may install fakes.
#pragma once

#include "platform/win32_api.h"

namespace zelkbase::native {

using QuerySystemInformationFn = NTSTATUS (*)(ULONG info_class, PVOID buffer, ULONG length,
                                              ULONG* returned_length);
using QuerySystemInformationExFn = NTSTATUS (*)(ULONG info_class, PVOID input, ULONG input_length,
                                                PVOID buffer, ULONG length,
                                                ULONG* returned_length);
using QueryInformationProcessFn = NTSTATUS (*)(HANDLE process, ULONG info_class, PVOID buffer,
                                               ULONG length, ULONG* returned_length);
using PowerInformationFn = NTSTATUS (*)(ULONG level, PVOID input, ULONG input_length,
                                        PVOID output, ULONG output_length);

struct NativeCallSlots {
  QuerySystemInformationFn query_system_information;
  QuerySystemInformationExFn query_system_information_ex;
  QueryInformationProcessFn query_information_process;
  PowerInformationFn power_information;
};

// The live slots. Replace a slot only while no sampler runs.
NativeCallSlots& Slots();
// The platform's own answers, for restoring slots after a test.
NativeCallSlots PlatformSlots();

}  // namespace zelkbase::native

// The call-throughs the collector uses.
NTSTATUS ZBZwQuerySystemInformation(ULONG info_class, PVOID buffer, ULONG length,
                                    ULONG* returned_length);
NTSTATUS ZBZwQuerySystemInformationEx(ULONG info_class, PVOID input, ULONG input_length,
                                      PVOID buffer, ULONG length, ULONG* returned_length);
NTSTATUS ZBZwQueryInformationProcess(HANDLE process, ULONG info_class, PVOID buffer,
                                     ULONG length, ULONG* returned_length);
NTSTATUS ZBZwPowerInformation(ULONG level, PVOID input, ULONG input_length, PVOID output,
                              ULONG output_length);
