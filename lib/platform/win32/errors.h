// Errors and waits: the error codes, the wait results, the thread's last error.
// Declared here for Linux, answered by lib/platform/linux/api/; on Windows the
// system's headers declare them (platform/win32_api.h, the one header to include).
#pragma once

#include "platform/win32/types.h"

// Errors and waits.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_MORE_DATA 234L
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu
#define STILL_ACTIVE 259

extern "C" {
// Errors: linux/api/kernel32.cpp.
DWORD GetLastError();
void SetLastError(DWORD code);
}
