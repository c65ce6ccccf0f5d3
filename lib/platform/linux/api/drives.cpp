// Drive letters and device control over the mounted block devices.
#include "platform/linux/api/drives.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/nt_records.h"
#include "platform/linux/toolkit/handles.h"
#include "platform/linux/toolkit/lasting.h"
#include "platform/linux/sources/disk_counters.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"
#include "platform/win32_api.h"

namespace zelkplat::linux_layer::internal {

using zelkplat::nt::LoadAt;
using zelkplat::nt::StoreAt;

namespace {

// The next field of the line, as a string.
bool TakeField(const char*& p, const char* end, std::string& out) {
  const char* field = nullptr;
  std::size_t length = 0;
  if (!NextField(p, end, field, length)) return false;
  out.assign(field, length);
  return true;
}

}  // namespace

bool ParseMountinfoLine(const char*& p, const char* end, MountLine& out) {
  const char* q = p;
  const char* line_end = TakeLine(p, end);

  std::string field;
  // Mount ID and parent ID, then "major:minor", root, mount point.
  if (!TakeField(q, line_end, field) || !TakeField(q, line_end, field)) return false;
  while (q < line_end && *q == ' ') ++q;
  MountLine m;
  if (!ParseU32(q, line_end, m.major) || q >= line_end || *q != ':') return false;
  ++q;
  if (!ParseU32(q, line_end, m.minor)) return false;
  if (!TakeField(q, line_end, field) || !TakeField(q, line_end, m.mount_point)) return false;
  // Optional fields end at a lone "-".
  for (;;) {
    if (!TakeField(q, line_end, field)) return false;
    if (field == "-") break;
  }
  if (!TakeField(q, line_end, m.fs_type)) return false;
  if (!TakeField(q, line_end, m.source)) m.source.clear();
  out = std::move(m);
  return true;
}

int BlockTopology::Find(const std::string& name) const {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int BlockTopology::FindDevice(std::uint32_t major, std::uint32_t minor) const {
  if (major == 0 && minor == 0) return -1;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].major == major && nodes[i].minor == minor) return static_cast<int>(i);
  }
  return -1;
}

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
  std::sort(disks.begin(), disks.end(), [&](int a, int b) { return nodes[a].name < nodes[b].name; });
}

std::vector<int> BlockTopology::BackingDisks(int node) const {
  std::vector<int> out;
  // Stacks are shallow (LVM on crypt on md on partitions); the depth bound
  // keeps a malformed tree whose slaves loop from recursing without end.
  std::vector<std::pair<int, int>> pending{{node, 0}};
  while (!pending.empty()) {
    const auto [i, depth] = pending.back();
    pending.pop_back();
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
    if (number >= 0) out.push_back(number);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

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
      if (StartsWith(n.name.data(), n.name.size(), "sr")) d.type = kDriveCdrom;
      else if (n.removable && d.type == kDriveFixed) d.type = kDriveRemovable;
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

std::size_t WriteDeviceDescriptor(const std::string& device, const std::string& product, bool removable,
                                  std::vector<unsigned char>& out) {
  using D = STORAGE_DEVICE_DESCRIPTOR;
  const std::size_t size = sizeof(D) + (product.empty() ? 0 : product.size() + 1);
  out.assign(size, 0);
  StoreAt<DWORD>(out.data(), offsetof(D, Version), static_cast<DWORD>(sizeof(D)));
  StoreAt<DWORD>(out.data(), offsetof(D, Size), static_cast<DWORD>(size));
  out[offsetof(D, DeviceType)] = StartsWith(device.data(), device.size(), "sr") ? 5 : 0;  // CD-ROM, else direct access
  out[offsetof(D, RemovableMedia)] = removable ? 1 : 0;
  if (!product.empty()) {
    StoreAt<DWORD>(out.data(), offsetof(D, ProductIdOffset), static_cast<DWORD>(sizeof(D)));
    std::memcpy(out.data() + sizeof(D), product.data(), product.size());
  }
  StoreAt<DWORD>(out.data(), offsetof(D, BusType), BusTypeForName(device));
  return size;
}

std::size_t WriteFlagDescriptor(bool flag, unsigned char (&out)[12]) {
  std::memset(out, 0, sizeof(out));
  StoreAt<DWORD>(out, 0, 12u);
  StoreAt<DWORD>(out, 4, 12u);
  out[8] = flag ? 1 : 0;
  return sizeof(out);
}

std::size_t WriteDiskExtents(const std::vector<Extent>& extents, std::vector<unsigned char>& out) {
  const std::size_t count = extents.empty() ? 1 : extents.size();
  const std::size_t size = offsetof(VOLUME_DISK_EXTENTS, Extents) + count * sizeof(DISK_EXTENT);
  out.assign(size, 0);
  StoreAt<DWORD>(out.data(), offsetof(VOLUME_DISK_EXTENTS, NumberOfDiskExtents),
                 static_cast<DWORD>(extents.size()));
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const std::size_t at = offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(DISK_EXTENT);
    StoreAt<DWORD>(out.data(), at + offsetof(DISK_EXTENT, DiskNumber), extents[i].disk);
    StoreAt<LONGLONG>(out.data(), at + offsetof(DISK_EXTENT, StartingOffset),
                      static_cast<LONGLONG>(extents[i].offset_bytes));
    StoreAt<LONGLONG>(out.data(), at + offsetof(DISK_EXTENT, ExtentLength),
                      static_cast<LONGLONG>(extents[i].length_bytes));
  }
  return size;
}

// One extent per disk the volume lies on: a partition's range on its disk, a
// whole disk from its start. A stacked device's exact ranges are in its
// mapping table; its extents cover the members it is built on.
std::vector<Extent> VolumeExtents(const BlockTopology& topology, int node) {
  std::vector<Extent> out;
  if (node < 0 || static_cast<std::size_t>(node) >= topology.nodes.size()) return out;
  const BlockNode& n = topology.nodes[node];
  std::vector<int> members;
  if (n.slaves.empty()) {
    members.push_back(node);
  } else {
    for (const std::string& s : n.slaves) members.push_back(topology.Find(s));
  }
  for (int m : members) {
    if (m < 0) continue;
    const BlockNode& member = topology.nodes[m];
    for (int disk : topology.BackingDisks(m)) {
      auto it = std::find_if(out.begin(), out.end(), [&](const Extent& e) { return e.disk == static_cast<std::uint32_t>(disk); });
      if (it != out.end()) continue;
      // A range that cannot be read is not guessed: the request fails.
      const BlockNode& range = member.slaves.empty() ? member : topology.nodes[topology.disks[disk]];
      if (!range.range_known) return {};
      Extent e;
      e.disk = static_cast<std::uint32_t>(disk);
      e.offset_bytes = member.slaves.empty() && member.whole != -1 ? member.start_sectors * 512u : 0;
      e.length_bytes = range.size_sectors * 512u;
      out.push_back(e);
    }
  }
  std::sort(out.begin(), out.end(), [](const Extent& a, const Extent& b) { return a.disk < b.disk; });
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
  if (p < end && *p != '\n' && *p != ' ') return false;
  value = v;
  return true;
}

std::uint32_t BusTypeForName(const std::string& name) {
  if (StartsWith(name.data(), name.size(), "nvme")) return BusTypeNvme;
  if (StartsWith(name.data(), name.size(), "mmcblk")) return BusTypeMmc;
  if (StartsWith(name.data(), name.size(), "sd")) return BusTypeScsi;
  return BusTypeUnknown;
}

// ---- Readers ----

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
  major = a;
  minor = b;
  return true;
}

BlockNode ReadNode(const std::string& dir, const std::string& name) {
  BlockNode n;
  n.name = name;
  ReadDevNumber(dir + "/dev", n.major, n.minor);
  n.range_known = ReadDecimalFile((dir + "/size").c_str(), n.size_sectors);
  std::uint64_t v = 0;
  if (ReadDecimalFile((dir + "/removable").c_str(), v)) n.removable = v != 0;
  return n;
}

BlockTopology ReadTopology() {
  BlockTopology t;
  for (const std::string& name : ListDirectory(SysPath({}).c_str())) {
    if (name.size() >= kMaxDiskName) continue;
    const std::string dir = SysPath({&name});
    BlockNode whole = ReadNode(dir, name);
    whole.mapper_name = ReadProduct(dir + "/dm/name");
    whole.slaves = ListDirectory((dir + "/slaves").c_str());
    const int index = static_cast<int>(t.nodes.size());
    t.nodes.push_back(std::move(whole));
    // Partitions are subdirectories named after their disk that hold a
    // "partition" file ("sda1", "nvme0n1p2", "mmcblk0p1").
    for (const std::string& sub : ListDirectory(dir.c_str())) {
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
  t.NumberDisks();
  return t;
}

std::vector<MountLine> ReadMounts() {
  std::vector<MountLine> mounts;
  PathBuffer path;
  if (!BuildPath(path, Root::kProc, "/self/mountinfo")) return mounts;
  // A container host can have thousands of mounts.
  std::vector<char> buffer(1 << 16);
  const long n = ReadWholeFile(path, buffer, 16u << 20);
  if (n <= 0) return mounts;
  const char* p = buffer.data();
  const char* end = p + n;
  while (p < end) {
    MountLine m;
    if (ParseMountinfoLine(p, end, m)) mounts.push_back(std::move(m));
  }
  return mounts;
}

// The letters of the last GetLogicalDrives, and the roots they came from.
struct LetterState {
  std::mutex lock;
  bool taken = false;
  std::string proc_root;
  std::string sys_root;
  std::vector<DriveLetter> letters;
};
Lasting<LetterState> g_letters;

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

// The letter of "X:", "X:\" or "x:/"; 0 when root names none.
char LetterOf(const char* root) {
  if (root == nullptr || root[0] == '\0' || root[1] != ':') return 0;
  const char c = root[0];
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c;
  return 0;
}

enum DeviceKind : int { kVolume = 1, kDisk = 2 };

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Copies a record into the caller's buffer: a header's worth (8 bytes) at
// least, the whole record when it fits, as storage drivers do.
BOOL CopyOut(const unsigned char* record, std::size_t size, LPVOID out, DWORD out_size, LPDWORD returned) {
  if (out == nullptr || out_size < 8) return Fail(ERROR_INSUFFICIENT_BUFFER);
  const std::size_t n = std::min<std::size_t>(size, out_size);
  std::memcpy(out, record, n);
  if (returned != nullptr) *returned = static_cast<DWORD>(n);
  return TRUE;
}

BOOL AnswerExtents(const std::string& device, LPVOID out, DWORD out_size, LPDWORD returned) {
  const BlockTopology t = ReadTopology();
  const int node = t.Find(device);
  if (node < 0) return Fail(ERROR_FILE_NOT_FOUND);
  const std::vector<Extent> extents = VolumeExtents(t, node);
  if (extents.empty()) return Fail(ERROR_INVALID_FUNCTION);
  std::vector<unsigned char> record;
  const std::size_t size = WriteDiskExtents(extents, record);
  if (out == nullptr || out_size < sizeof(VOLUME_DISK_EXTENTS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (out_size < size) {
    // Too small for every extent: the count tells the caller how much to ask for.
    StoreAt<DWORD>(out, 0, static_cast<DWORD>(extents.size()));
    if (returned != nullptr) *returned = sizeof(DWORD);
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(out, record.data(), size);
  if (returned != nullptr) *returned = static_cast<DWORD>(size);
  return TRUE;
}

BOOL AnswerProperty(const std::string& disk, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                    LPDWORD returned) {
  if (in == nullptr || in_size < 8) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD property = LoadAt<DWORD>(in, offsetof(STORAGE_PROPERTY_QUERY, PropertyId));
  const DWORD query = LoadAt<DWORD>(in, offsetof(STORAGE_PROPERTY_QUERY, QueryType));
  if (query != PropertyStandardQuery && query != PropertyExistsQuery) return Fail(ERROR_INVALID_PARAMETER);
  const std::string dir = SysPath({&disk});
  if (property == StorageDeviceProperty) {
    if (query == PropertyExistsQuery) return TRUE;
    const std::string product = ReadProduct(dir + "/device/model");
    std::uint64_t removable = 0;
    ReadDecimalFile((dir + "/removable").c_str(), removable);
    std::vector<unsigned char> record;
    const std::size_t size = WriteDeviceDescriptor(disk, product, removable != 0, record);
    return CopyOut(record.data(), size, out, out_size, returned);
  }
  const char* file = property == StorageDeviceSeekPenaltyProperty ? "/queue/rotational"
                     : property == StorageDeviceTrimProperty      ? "/queue/discard_max_bytes"
                                                                  : nullptr;
  // A disk whose queue does not say answers as a disk that does not support
  // the query.
  std::uint64_t value = 0;
  if (file == nullptr || !ReadDecimalFile((dir + file).c_str(), value)) return Fail(ERROR_NOT_SUPPORTED);
  if (query == PropertyExistsQuery) return TRUE;
  unsigned char record[12];
  const std::size_t size = WriteFlagDescriptor(value != 0, record);
  return CopyOut(record, size, out, out_size, returned);
}

}  // namespace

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

// Opens "\\.\X:" (a volume) or "\\.\PhysicalDriveN" (a disk) for queries.
HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE) {
  if (name == nullptr || std::strncmp(name, "\\\\.\\", 4) != 0 || disposition != OPEN_EXISTING) {
    SetLastError(name == nullptr ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const char* device = name + 4;
  HandleObject object;
  object.kind = HandleKind::kDevice;
  const char letter = LetterOf(device);
  if (letter != 0 && device[2] == '\0') {
    for (const auto& d : CurrentLetters(false)) {
      if (d.letter != letter) continue;
      object.device.kind = kVolume;
      std::snprintf(object.device.name, sizeof(object.device.name), "%s", d.device.c_str());
    }
  } else if (strncasecmp(device, "PhysicalDrive", 13) == 0) {
    const char* digits = device + 13;
    const std::size_t count = std::strspn(digits, "0123456789");
    if (count > 0 && count < 10 && digits[count] == '\0' && (count == 1 || digits[0] != '0')) {
      std::uint32_t n = 0;
      const BlockTopology t = ReadTopology();
      if (ParseDecimalName(digits, n) && n < t.disks.size()) {
        object.device.kind = kDisk;
        object.device.number = static_cast<std::uint32_t>(n);
        std::snprintf(object.device.name, sizeof(object.device.name), "%s", t.nodes[t.disks[n]].name.c_str());
      }
    }
  }
  if (object.device.kind == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(object);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED) {
  DeviceObject object;
  if (!WithHandle(device, HandleKind::kDevice, [&](HandleObject& o) { object = o.device; })) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (returned != nullptr) *returned = 0;
  const std::string name = object.name;
  if (code == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS && object.kind == kVolume) {
    return AnswerExtents(name, out, out_size, returned);
  }
  if (code == IOCTL_STORAGE_QUERY_PROPERTY && object.kind == kDisk) {
    return AnswerProperty(name, in, in_size, out, out_size, returned);
  }
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

}  // extern "C"
