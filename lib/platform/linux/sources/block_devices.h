// The block devices of /sys/block: whole devices, their partitions and the
// devices stacked on others (device-mapper, md, bcache), numbered as disks;
// and the few files of a disk that its device-control answers read. The
// structures and the small parsers are pure; the Read functions read sysfs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelkplat::linux_layer::internal {

// A block device of /sys/block (whole device) or one of its partitions.
struct BlockNode {
  std::string name;         // "sda", "sda2", "nvme0n1", "dm-0"
  std::uint32_t major = 0;  // from dev ("8:2"); 0:0 when unreadable
  std::uint32_t minor = 0;
  int whole = -1;                   // a partition: index of its whole device; -1 otherwise
  std::uint64_t start_sectors = 0;  // a partition's start, 512-byte sectors
  std::uint64_t size_sectors = 0;
  bool range_known = false;         // size (and a partition's start) could be read
  bool removable = false;           // removable (whole devices)
  std::string mapper_name;          // dm/name of a device-mapper device ("vg0-root")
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

// The product text from a model file: its first line; empty when it has no
// characters before the line end.
std::string ProductFromModelFile(const char* text, std::size_t length);
// A queue flag file ("1\n", or discard_max_bytes "2147450880\n"): false when
// the text holds no number.
bool ParseQueueNumber(const char* text, std::size_t length, std::uint64_t& value);
// Reads the topology of <sys>/block: every device and partition, numbered.
BlockTopology ReadTopology();

// A disk's files, by its /sys/block name: the product text of device/model
// (empty when there is none), removable, and a number of its queue folder
// ("rotational", "discard_max_bytes"). The last two are false when the file
// does not hold a number.
std::string ReadDiskModel(const std::string& disk);
bool ReadDiskRemovable(const std::string& disk, bool& removable);
bool ReadDiskQueueNumber(const std::string& disk, const char* file, std::uint64_t& value);

}  // namespace zelkplat::linux_layer::internal
