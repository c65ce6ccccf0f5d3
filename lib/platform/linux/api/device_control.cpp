// The volume and storage device-control answers: CreateFileA opens a volume
// or a disk for queries, DeviceIoControl answers the extents of a volume and
// the storage properties of a disk from /sys/block (sources/block_devices.h).
#include "platform/linux/api/device_control.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/nt_records.h"
#include "platform/linux/api/drives.h"
#include "platform/linux/toolkit/handles.h"
#include "platform/linux/toolkit/text_scan.h"
#include "platform/win32_api.h"

namespace zelkplat::linux_layer::internal {

using zelkplat::nt::LoadAt;
using zelkplat::nt::StoreAt;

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
  StoreAt<DWORD>(out.data(), offsetof(VOLUME_DISK_EXTENTS, NumberOfDiskExtents), static_cast<DWORD>(extents.size()));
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
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const Extent& e) { return e.disk == static_cast<std::uint32_t>(disk); });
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

std::uint32_t BusTypeForName(const std::string& name) {
  if (StartsWith(name.data(), name.size(), "nvme")) return BusTypeNvme;
  if (StartsWith(name.data(), name.size(), "mmcblk")) return BusTypeMmc;
  if (StartsWith(name.data(), name.size(), "sd")) return BusTypeScsi;
  return BusTypeUnknown;
}

namespace {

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

BOOL AnswerProperty(const std::string& disk, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned) {
  if (in == nullptr || in_size < 8) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD property = LoadAt<DWORD>(in, offsetof(STORAGE_PROPERTY_QUERY, PropertyId));
  const DWORD query = LoadAt<DWORD>(in, offsetof(STORAGE_PROPERTY_QUERY, QueryType));
  if (query != PropertyStandardQuery && query != PropertyExistsQuery) return Fail(ERROR_INVALID_PARAMETER);
  if (property == StorageDeviceProperty) {
    if (query == PropertyExistsQuery) return TRUE;
    const std::string product = ReadDiskModel(disk);
    bool removable = false;
    ReadDiskRemovable(disk, removable);
    std::vector<unsigned char> record;
    const std::size_t size = WriteDeviceDescriptor(disk, product, removable, record);
    return CopyOut(record.data(), size, out, out_size, returned);
  }
  const char* file = property == StorageDeviceSeekPenaltyProperty ? "rotational"
                     : property == StorageDeviceTrimProperty      ? "discard_max_bytes"
                                                                  : nullptr;
  // A disk whose queue does not say answers as a disk that does not support
  // the query.
  std::uint64_t value = 0;
  if (file == nullptr || !ReadDiskQueueNumber(disk, file, value)) return Fail(ERROR_NOT_SUPPORTED);
  if (query == PropertyExistsQuery) return TRUE;
  unsigned char record[12];
  const std::size_t size = WriteFlagDescriptor(value != 0, record);
  return CopyOut(record, size, out, out_size, returned);
}

}  // namespace

}  // namespace zelkplat::linux_layer::internal

using namespace zelkplat::linux_layer::internal;

extern "C" {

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

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned,
                     LPOVERLAPPED) {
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
