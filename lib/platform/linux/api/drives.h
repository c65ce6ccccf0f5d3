// Drive letters and the volume and storage device-control answers, from the
// mount table (/proc/self/mountinfo) and the block devices of /sys/block.
// The parsers and the decisions are pure functions over the structures below;
// drives.cpp holds the thin readers and the Windows entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelkplat::linux_layer::internal {

// One line of /proc/<pid>/mountinfo: "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw".
struct MountLine {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string mount_point;  // as the kernel escapes it ("\040" for a blank)
  std::string fs_type;
  std::string source;
};

// Parses the line at p, advancing past it. False for a line without the
// device number, the mount point or the " - " separator with type and source.
bool ParseMountinfoLine(const char*& p, const char* end, MountLine& out);

// A block device of /sys/block (whole device) or one of its partitions.
struct BlockNode {
  std::string name;          // "sda", "sda2", "nvme0n1", "dm-0"
  std::uint32_t major = 0;   // from dev ("8:2"); 0:0 when unreadable
  std::uint32_t minor = 0;
  int whole = -1;            // a partition: index of its whole device; -1 otherwise
  std::uint64_t start_sectors = 0;  // a partition's start, 512-byte sectors
  std::uint64_t size_sectors = 0;
  bool range_known = false;  // size (and a partition's start) could be read
  bool removable = false;    // removable (whole devices)
  std::string mapper_name;   // dm/name of a device-mapper device ("vg0-root")
  std::vector<std::string> slaves;  // the devices it is built on (dm, md, bcache)
};

struct BlockTopology {
  std::vector<BlockNode> nodes;
  // The physical disks in sorted name order: index = disk number. Whole
  // devices that are not loop, ram, zram, device-mapper or md and are not
  // built on other devices.
  std::vector<int> disks;

  int Find(const std::string& name) const;
  int FindDevice(std::uint32_t major, std::uint32_t minor) const;
  int DiskNumber(int node) const;  // -1 when the node is not a disk
  // The disk numbers the node's data lies on, ascending and distinct: a
  // partition its disk's, a stacked device those of its slaves.
  std::vector<int> BackingDisks(int node) const;
  // Fills `disks` from `nodes`.
  void NumberDisks();
};

// The node a mount's file system lives on: by device number, else by the
// source's /dev name (file systems such as btrfs show an anonymous device
// number); -1 when it is not on a block device.
int ResolveMount(const BlockTopology& topology, const MountLine& mount);

// Drive types, as GetDriveTypeA gives them.
constexpr unsigned kDriveRemovable = 2;
constexpr unsigned kDriveFixed = 3;
constexpr unsigned kDriveCdrom = 5;

struct DriveLetter {
  char letter = 0;       // 'C' to 'Z'
  std::string device;    // the node's name
  unsigned type = kDriveFixed;
};

// Letters for the mounted file systems: "/" (its visible mount, the last at
// "/") as C: when it lies on a disk, then every other file system on a disk,
// in mount order, at its first mount point, up to Z:. Further mounts of a
// device that has a letter (bind mounts) get none, and so do file systems
// that lie on no disk (loop, ram, zram, memory and network file systems).
// When "/" lies on no disk, letters start with the first mount that does.
std::vector<DriveLetter> AssignLetters(const BlockTopology& topology, const std::vector<MountLine>& mounts);

// Record writers for the answers of the storage and volume requests. Each
// returns the record's full length; the caller copies what fits.

// STORAGE_DEVICE_DESCRIPTOR (40 bytes) and the product text after it.
std::size_t WriteDeviceDescriptor(const std::string& device, const std::string& product, bool removable,
                                  std::vector<unsigned char>& out);
// DEVICE_SEEK_PENALTY_DESCRIPTOR or DEVICE_TRIM_DESCRIPTOR (12 bytes).
std::size_t WriteFlagDescriptor(bool flag, unsigned char (&out)[12]);
// VOLUME_DISK_EXTENTS with one DISK_EXTENT per disk.
struct Extent {
  std::uint32_t disk = 0;
  std::uint64_t offset_bytes = 0;
  std::uint64_t length_bytes = 0;
};
std::size_t WriteDiskExtents(const std::vector<Extent>& extents, std::vector<unsigned char>& out);
// The extents of a volume on `node`; empty when a range it needs is unknown.
std::vector<Extent> VolumeExtents(const BlockTopology& topology, int node);

// The product text from a model file: its first line; empty when it has no
// characters before the line end.
std::string ProductFromModelFile(const char* text, std::size_t length);
// A queue flag file ("1\n", or discard_max_bytes "2147450880\n"): false when
// the text holds no number.
bool ParseQueueNumber(const char* text, std::size_t length, std::uint64_t& value);
// BusType for a disk name: NVMe for nvme, SCSI for sd, MMC for mmcblk.
std::uint32_t BusTypeForName(const std::string& name);

// Test seam: forgets the letters taken from the mount table.
void ResetDrivesForTesting();

}  // namespace zelkplat::linux_layer::internal
