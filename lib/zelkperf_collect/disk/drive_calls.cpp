/*
 * Holds the table of drive calls, filled with the system's ANSI functions when first asked for.
 */
#include "zelkperf_collect/disk/drive_calls.h"

namespace zelkperf {

DriveCallSlots PlatformDriveSlots() {
  return DriveCallSlots{&::GetLogicalDrives, &::GetDriveTypeA, &::CreateFileA, &::DeviceIoControl, &::CloseHandle};
}

DriveCallSlots& DriveSlots() {
  static DriveCallSlots slots = PlatformDriveSlots();
  return slots;
}

}  // namespace zelkperf
