// Drive letters, from the mount table (sources/mountinfo.h) and the block
// devices of /sys/block (sources/block_devices.h). The decisions are pure
// functions over those structures; drives.cpp holds the Windows entry points
// (GetLogicalDrives, GetDriveTypeA). The device-control answers are in
// device_control.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/sources/block_devices.h"
#include "platform/linux/sources/mountinfo.h"

namespace zelkplat::linux_layer::internal {

// The node a mount's file system lives on: by device number, else by the
// source's /dev name (file systems such as btrfs show an anonymous device
// number); -1 when it is not on a block device.
int ResolveMount(const BlockTopology& topology, const MountLine& mount);

// Drive types, as GetDriveTypeA gives them.
constexpr unsigned kDriveRemovable = 2;
constexpr unsigned kDriveFixed = 3;
constexpr unsigned kDriveCdrom = 5;

struct DriveLetter {
  char letter = 0;     // 'C' to 'Z'
  std::string device;  // the node's name
  unsigned type = kDriveFixed;
};

// Letters for the mounted file systems: "/" (its visible mount, the last at
// "/") as C: when it lies on a disk, then every other file system on a disk,
// in mount order, at its first mount point, up to Z:. Further mounts of a
// device that has a letter (bind mounts) get none, and so do file systems
// that lie on no disk (loop, ram, zram, memory and network file systems).
// When "/" lies on no disk, letters start with the first mount that does.
std::vector<DriveLetter> AssignLetters(const BlockTopology& topology, const std::vector<MountLine>& mounts);

// The letters as GetLogicalDrives last took them from the mount table, or
// taken again when refresh is set or the roots changed. Thread-safe.
std::vector<DriveLetter> CurrentLetters(bool refresh);

// The letter of "X:", "X:\" or "x:/"; 0 when root names none.
char LetterOf(const char* root);

// Test seam: forgets the letters taken from the mount table.
void ResetDrivesForTesting();

}  // namespace zelkplat::linux_layer::internal
