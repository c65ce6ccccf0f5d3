// Time, counters, identity, system information and the process environment.
// Declared here for Linux, answered by lib/platform/linux/api/; on Windows the
// system's headers declare them (platform/win32_api.h, the one header to include).
#pragma once

#include "platform/win32/types.h"

// Processor groups.
#define ALL_PROCESSOR_GROUPS 0xFFFF

extern "C" {
// Time, counters, identity: linux/api/kernel32.cpp; GetSystemInfo linux/api/processor.cpp.
void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTimeAsFileTime(LPFILETIME time);
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
void GetSystemInfo(LPSYSTEM_INFO info);
// Active logical processors of one group, or of all with ALL_PROCESSOR_GROUPS;
// 0 for a group that does not exist: linux/api/processor.cpp.
DWORD GetActiveProcessorCount(WORD group_number);
void Sleep(DWORD milliseconds);

// The process environment: linux/api/kernel32.cpp.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
}
