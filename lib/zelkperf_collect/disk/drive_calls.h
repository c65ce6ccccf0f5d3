// The drive and device calls of the drive listing. Each goes through a
// process-wide slot that starts at the platform's own call; tests may install
// fakes to answer and record them.
#pragma once

#include "platform/win32_api.h"

namespace zelkperf {

using GetLogicalDrivesFn = DWORD(WINAPI*)();
using GetDriveTypeFn = UINT(WINAPI*)(LPCSTR root);
using CreateFileFn = HANDLE(WINAPI*)(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                     DWORD disposition, DWORD flags, HANDLE template_file);
using DeviceIoControlFn = BOOL(WINAPI*)(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                        LPDWORD returned, LPOVERLAPPED overlapped);
using CloseHandleFn = BOOL(WINAPI*)(HANDLE handle);

struct DriveCallSlots {
  GetLogicalDrivesFn get_logical_drives;
  GetDriveTypeFn get_drive_type;
  CreateFileFn create_file;
  DeviceIoControlFn device_io_control;
  CloseHandleFn close_handle;
};

// The live slots. Replace them only while no drive listing runs.
DriveCallSlots& DriveSlots();
// The platform's own calls, for restoring the slots after a test.
DriveCallSlots PlatformDriveSlots();

}  // namespace zelkperf
