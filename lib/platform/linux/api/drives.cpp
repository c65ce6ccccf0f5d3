// Drive letters over the mounted block devices: the mount table
// (sources/mountinfo.h) and the block devices (sources/block_devices.h).
#include "platform/linux/api/drives.h"

#include <algorithm>
#include <mutex>

#include "platform/linux/toolkit/lasting.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"
#include "platform/win32_api.h"

namespace zelkplat::linux_layer::internal {

int ResolveMount(const BlockTopology& topology, const MountLine& mount) {
  const int by_number = topology.FindDevice(mount.major, mount.minor);
  if (by_number >= 0) return by_number;
  if (!StartsWith(mount.source.data(), mount.source.size(), "/dev/")) return -1;
  if (StartsWith(mount.source.data(), mount.source.size(), "/dev/mapper/")) {
    const std::string mapper = mount.source.substr(12);
    for (std::size_t i = 0; i < topology.nodes.size(); ++i) {
      if (!mapper.empty() && topology.nodes[i].mapper_name == mapper) return static_cast<int>(i);
    }
    return -1;
  }
  const std::string name = mount.source.substr(5);
  if (name.find('/') != std::string::npos) return -1;
  return topology.Find(name);
}

std::vector<DriveLetter> AssignLetters(const BlockTopology& topology, const std::vector<MountLine>& mounts) {
  std::vector<DriveLetter> letters;
  std::vector<int> lettered;  // nodes that have a letter
  auto add = [&](const MountLine& m) {
    const int node = ResolveMount(topology, m);
    if (node < 0 || std::find(lettered.begin(), lettered.end(), node) != lettered.end()) return;
    const std::vector<int> disks = topology.BackingDisks(node);
    if (disks.empty() || letters.size() >= 24) return;
    DriveLetter d;
    d.letter = static_cast<char>('C' + letters.size());
    d.device = topology.nodes[node].name;
    d.type = kDriveFixed;
    for (int disk : disks) {
      const BlockNode& n = topology.nodes[topology.disks[disk]];
      if (StartsWith(n.name.data(), n.name.size(), "sr"))
        d.type = kDriveCdrom;
      else if (n.removable && d.type == kDriveFixed)
        d.type = kDriveRemovable;
    }
    if (m.fs_type == "iso9660" || m.fs_type == "udf") d.type = kDriveCdrom;
    lettered.push_back(node);
    letters.push_back(std::move(d));
  };
  int root = -1;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (mounts[i].mount_point == "/") root = static_cast<int>(i);
  }
  if (root >= 0) add(mounts[root]);
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (static_cast<int>(i) != root) add(mounts[i]);
  }
  return letters;
}

namespace {

// The letters of the last GetLogicalDrives, and the roots they came from.
struct LetterState {
  std::mutex lock;
  bool taken = false;
  std::string proc_root;
  std::string sys_root;
  std::vector<DriveLetter> letters;
};
Lasting<LetterState> g_letters;

}  // namespace

std::vector<DriveLetter> CurrentLetters(bool refresh) {
  LetterState& s = g_letters.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  if (refresh || !s.taken || s.proc_root != ProcRoot() || s.sys_root != SysRoot()) {
    s.letters = AssignLetters(ReadTopology(), ReadMounts());
    s.taken = true;
    s.proc_root = ProcRoot();
    s.sys_root = SysRoot();
  }
  return s.letters;
}

char LetterOf(const char* root) {
  if (root == nullptr || root[0] == '\0' || root[1] != ':') return 0;
  const char c = root[0];
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c;
  return 0;
}

void ResetDrivesForTesting() {
  LetterState& s = g_letters.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  s.taken = false;
  s.letters.clear();
}

}  // namespace zelkplat::linux_layer::internal

using namespace zelkplat::linux_layer::internal;

extern "C" {

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  for (const auto& d : CurrentLetters(true)) mask |= 1u << (d.letter - 'A');
  SetLastError(ERROR_SUCCESS);
  return mask;
}

UINT GetDriveTypeA(LPCSTR root) {
  const char letter = LetterOf(root);
  // Only a drive's root directory names it.
  if (letter == 0 || (root[2] != '\0' && !((root[2] == '\\' || root[2] == '/') && root[3] == '\0'))) {
    return DRIVE_NO_ROOT_DIR;
  }
  for (const auto& d : CurrentLetters(false)) {
    if (d.letter == letter) return d.type;
  }
  return DRIVE_NO_ROOT_DIR;
}

}  // extern "C"
