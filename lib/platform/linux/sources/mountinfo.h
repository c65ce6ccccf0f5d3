// The mount table, /proc/self/mountinfo: a pure parser of its lines and the
// reader that lists the mounts in their order.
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

// The mounts of <proc>/self/mountinfo in mount order; empty when it cannot
// be read.
std::vector<MountLine> ReadMounts();

}  // namespace zelkplat::linux_layer::internal
