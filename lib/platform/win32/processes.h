// Processes and handles: access rights, OpenProcess, waits, exit codes, CloseHandle.
// Declared here for Linux, answered by lib/platform/linux/api/; on Windows the
// system's headers declare them (platform/win32_api.h, the one header to include).
#pragma once

#include "platform/win32/types.h"

// Process access rights.
#define SYNCHRONIZE 0x00100000L
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000

extern "C" {
// Handles and processes: linux/api/kernel32.cpp (GetCurrentProcess, CloseHandle), linux/api/processes.cpp.
HANDLE GetCurrentProcess();
BOOL CloseHandle(HANDLE handle);
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
}
