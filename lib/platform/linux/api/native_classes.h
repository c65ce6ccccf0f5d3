// The Linux answers to the native information classes, one function each,
// dispatched by native_dispatch.cpp. Each fills the documented 64-bit record
// and returns an NTSTATUS; a buffer that is too small gives
// STATUS_INFO_LENGTH_MISMATCH with the required length when asked for.
#pragma once

#include "platform/win32_api.h"

namespace zelkplat::linux_layer {

// memory.cpp
NTSTATUS QueryBasicInformation(PVOID buffer, ULONG length, ULONG* returned_length);        // 0
NTSTATUS QueryPerformanceInformation(PVOID buffer, ULONG length, ULONG* returned_length);  // 2
NTSTATUS QueryFileCacheInformation(PVOID buffer, ULONG length, ULONG* returned_length);    // 21

// process_list.cpp
NTSTATUS QueryProcessInformation(PVOID buffer, ULONG length, ULONG* returned_length);  // 5

// processor.cpp; input is the 16-bit group number (class 107: the relationship)
NTSTATUS QueryProcessorGroups(PVOID input, ULONG input_length, PVOID buffer, ULONG length,
                              ULONG* returned_length);  // 107
NTSTATUS QueryProcessorTimes(PVOID input, ULONG input_length, PVOID buffer, ULONG length,
                             ULONG* returned_length);  // 8
NTSTATUS QueryPerformanceDistribution(PVOID input, ULONG input_length, PVOID buffer, ULONG length,
                                      ULONG* returned_length);  // 100
NTSTATUS QueryProcessorPower(PVOID input, ULONG input_length, PVOID buffer,
                             ULONG length);  // power level 46

// processes.cpp
NTSTATUS QueryProcessTimes(HANDLE process, PVOID buffer, ULONG length,
                           ULONG* returned_length);  // process class 4
// The Windows error for a failed read of /proc: EMFILE and ENFILE are
// ERROR_TOO_MANY_OPEN_FILES, ENOMEM ERROR_NOT_ENOUGH_MEMORY, EACCES and EPERM
// ERROR_ACCESS_DENIED, and anything else (ESRCH, ENOENT) no such process,
// ERROR_INVALID_PARAMETER, as OpenProcess gives it.
DWORD ErrorFromErrno(int error);

}  // namespace zelkplat::linux_layer
