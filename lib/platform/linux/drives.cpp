// Drive letters and device control over mounted block devices. Not answered yet:
// no drive is reported.
#include "platform/win32_api.h"

extern "C" {
DWORD GetLogicalDrives() { return 0; }
UINT GetDriveTypeA(LPCSTR) { return DRIVE_NO_ROOT_DIR; }
HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}
BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
}
