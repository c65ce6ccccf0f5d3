// The block devices of /sys/block.
#include "platform/linux/sources/block_devices.h"

#include <algorithm>

#include "platform/linux/sources/disk_counters.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {

// Exact match over whole devices and partitions alike. BackingDisks passes the -1 of an unknown
// name on and drops it there.
int BlockTopology::Find(const std::string& name) const {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int BlockTopology::FindDevice(std::uint32_t major, std::uint32_t minor) const {
  // 0:0 is what a node keeps when its dev file could not be read, so looking it up would match an
  // unrelated device.
  if (major == 0 && minor == 0) return -1;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].major == major && nodes[i].minor == minor) return static_cast<int>(i);
  }
  return -1;
}

// A disk number is a position in disks, not a node index: with disks {3, 0}, node 0 is disk 1.
// NumberDisks must have run first.
int BlockTopology::DiskNumber(int node) const {
  for (std::size_t i = 0; i < disks.size(); ++i) {
    if (disks[i] == node) return static_cast<int>(i);
  }
  return -1;
}

void BlockTopology::NumberDisks() {
  disks.clear();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const BlockNode& n = nodes[i];
    if (n.whole != -1 || !n.slaves.empty()) continue;
    if (!IsCountableDiskName(n.name.data(), n.name.size())) continue;
    disks.push_back(static_cast<int>(i));
  }
  // Sorting makes the numbers independent of directory order. The comparison is by character, so
  // sda, sdaa, sdb become 0, 1, 2.
  std::sort(disks.begin(), disks.end(), [&](int a, int b) { return nodes[a].name < nodes[b].name; });
}

// Walks down with an explicit stack: a partition leads to its whole device, a stacked device to
// its slaves, and anything else is looked up as a disk. For dm-0 built on sda2 and sdb1, that
// reaches sda and sdb.
std::vector<int> BlockTopology::BackingDisks(int node) const {
  std::vector<int> out;
  // Stacks are shallow (LVM on crypt on md on partitions); the depth bound
  // keeps a malformed tree whose slaves loop from recursing without end.
  std::vector<std::pair<int, int>> pending{{node, 0}};
  while (!pending.empty()) {
    const auto [i, depth] = pending.back();
    pending.pop_back();
    // A slave name that Find does not know arrives here as -1 and is dropped, leaving the other
    // branches to be followed.
    if (i < 0 || static_cast<std::size_t>(i) >= nodes.size() || depth > 16) continue;
    const BlockNode& n = nodes[i];
    if (n.whole != -1) {
      pending.push_back({n.whole, depth + 1});
      continue;
    }
    if (!n.slaves.empty()) {
      for (const std::string& s : n.slaves) pending.push_back({Find(s), depth + 1});
      continue;
    }
    const int number = DiskNumber(i);
    // A device that is not a numbered disk, such as a loop device, adds nothing, so the result can
    // be empty.
    if (number >= 0) out.push_back(number);
  }
  std::sort(out.begin(), out.end());
  // unique removes only neighbours that are equal, hence the sort before it. Two slaves on one
  // disk then yield its number once.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string ProductFromModelFile(const char* text, std::size_t length) {
  std::size_t n = 0;
  while (n < length && text[n] != '\n' && text[n] != '\0') ++n;
  return std::string(text, n);
}

bool ParseQueueNumber(const char* text, std::size_t length, std::uint64_t& value) {
  const char* p = text;
  const char* end = text + length;
  std::uint64_t v = 0;
  if (!ParseU64(p, end, v)) return false;
  // The digits must end the text or be followed by a line feed or a blank: "1\n" passes, "1x"
  // fails and leaves value untouched.
  if (p < end && *p != '\n' && *p != ' ') return false;
  value = v;
  return true;
}

namespace {

// The sysfs block directory, or that of one device below it; empty when the
// path does not fit.
std::string SysPath(std::initializer_list<const std::string*> parts) {
  std::string suffix = "/block";
  for (const std::string* p : parts) {
    suffix += '/';
    suffix += *p;
  }
  PathBuffer path;
  // The suffix goes through "%s" so that a percent sign in a name is not taken as a format.
  return BuildPath(path, Root::kSys, "%s", suffix.c_str()) ? std::string(path) : std::string();
}

// The product text of a device's model file; empty when there is none.
std::string ReadProduct(const std::string& path) {
  char text[256];
  const long n = ReadSmallFile(path.c_str(), text, sizeof(text));
  return n > 0 ? ProductFromModelFile(text, static_cast<std::size_t>(n)) : std::string();
}

bool ReadDevNumber(const std::string& path, std::uint32_t& major, std::uint32_t& minor) {
  char text[64];
  const long n = ReadSmallFile(path.c_str(), text, sizeof(text));
  if (n <= 0) return false;
  const char* p = text;
  const char* end = text + n;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  if (!ParseU32(p, end, a) || p >= end || *p != ':') return false;
  ++p;
  if (!ParseU32(p, end, b)) return false;
  // Both numbers are stored only after both have parsed, so a failure leaves the caller's 0:0 in
  // place.
  major = a;
  minor = b;
  return true;
}

BlockNode ReadNode(const std::string& dir, const std::string& name) {
  BlockNode n;
  n.name = name;
  ReadDevNumber(dir + "/dev", n.major, n.minor);
  // Covers the size alone; ReadTopology also requires the start for a partition.
  n.range_known = ReadDecimalFile((dir + "/size").c_str(), n.size_sectors);
  std::uint64_t v = 0;
  if (ReadDecimalFile((dir + "/removable").c_str(), v)) n.removable = v != 0;
  return n;
}

}  // namespace

BlockTopology ReadTopology() {
  BlockTopology t;
  for (const std::string& name : ListDirectory(SysPath({}).c_str())) {
    if (name.size() >= kMaxDiskName) continue;
    const std::string dir = SysPath({&name});
    BlockNode whole = ReadNode(dir, name);
    whole.mapper_name = ReadProduct(dir + "/dm/name");
    whole.slaves = ListDirectory((dir + "/slaves").c_str());
    // Partitions refer to their disk by index because push_back may move the nodes; nodes are only
    // appended here, so the index stays valid.
    const int index = static_cast<int>(t.nodes.size());
    t.nodes.push_back(std::move(whole));
    // Partitions are subdirectories named after their disk that hold a
    // "partition" file ("sda1", "nvme0n1p2", "mmcblk0p1").
    for (const std::string& sub : ListDirectory(dir.c_str())) {
      // Cheap test before a file is opened: under sda, "queue" is dropped and "sda1" goes on to
      // the partition check.
      if (sub.size() <= name.size() || sub.compare(0, name.size(), name) != 0) continue;
      const std::string part_dir = dir + "/" + sub;
      std::uint64_t number = 0;
      if (!ReadDecimalFile((part_dir + "/partition").c_str(), number)) continue;
      BlockNode part = ReadNode(part_dir, sub);
      part.range_known = part.range_known && ReadDecimalFile((part_dir + "/start").c_str(), part.start_sectors);
      part.whole = index;
      part.removable = false;
      t.nodes.push_back(std::move(part));
    }
  }
  // Comes last, since disks holds indices into the finished node list.
  t.NumberDisks();
  return t;
}

std::string ReadDiskModel(const std::string& disk) { return ReadProduct(SysPath({&disk}) + "/device/model"); }

// On failure removable keeps the caller's value; any nonzero number counts as true.
bool ReadDiskRemovable(const std::string& disk, bool& removable) {
  std::uint64_t value = 0;
  if (!ReadDecimalFile((SysPath({&disk}) + "/removable").c_str(), value)) return false;
  removable = value != 0;
  return true;
}

bool ReadDiskQueueNumber(const std::string& disk, const char* file, std::uint64_t& value) {
  return ReadDecimalFile((SysPath({&disk}) + "/queue/" + file).c_str(), value);
}

}  // namespace zelkplat::linux_layer::internal
