#include "zelkperf_collect/disk/disk_monitor.h"

#include <cstdio>
#include <cstring>

#include "base/native_calls.h"
#include "zelkperf_collect/disk/drive_calls.h"
#include "platform/nt_records.h"
#include "base/timing.h"

namespace zelkperf {
namespace {

using namespace zelkplat::nt;

// A multiplier from bytes to MiB, not a size: 2097152 bytes times this is 2.0.
constexpr double kMebibyte = 1.0 / 1048576.0;

// The records of the volume and storage requests, at the offsets the
// collector reads them from (on Windows the system's own declarations).
static_assert(offsetof(VOLUME_DISK_EXTENTS, NumberOfDiskExtents) == 0, "VOLUME_DISK_EXTENTS");
static_assert(offsetof(VOLUME_DISK_EXTENTS, Extents) == 8, "VOLUME_DISK_EXTENTS");
static_assert(offsetof(DISK_EXTENT, DiskNumber) == 0, "DISK_EXTENT");
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12, "STORAGE_PROPERTY_QUERY");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == 16, "STORAGE_DEVICE_DESCRIPTOR");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28, "STORAGE_DEVICE_DESCRIPTOR");
static_assert(offsetof(DEVICE_SEEK_PENALTY_DESCRIPTOR, IncursSeekPenalty) == 8, "DEVICE_SEEK_PENALTY_DESCRIPTOR");
static_assert(offsetof(DEVICE_TRIM_DESCRIPTOR, TrimEnabled) == 8, "DEVICE_TRIM_DESCRIPTOR");
// The seek-penalty and trim descriptors are read as one layout.
static_assert(offsetof(DEVICE_TRIM_DESCRIPTOR, Version) == offsetof(DEVICE_SEEK_PENALTY_DESCRIPTOR, Version) &&
                  offsetof(DEVICE_TRIM_DESCRIPTOR, Size) == offsetof(DEVICE_SEEK_PENALTY_DESCRIPTOR, Size),
              "DEVICE_TRIM_DESCRIPTOR");

// Eight bytes up to the first extent plus one 24-byte extent.
constexpr DWORD kVolumeExtentsLength = 32;
constexpr DWORD kDeviceDescriptorLength = 4096;
constexpr DWORD kPropertyQueryLength = 12;
constexpr DWORD kFlagDescriptorLength = 12;  // seek penalty and trim
constexpr DWORD kBusTypeNvme = 17;
constexpr DWORD kSeekPenaltyProperty = 7;
constexpr DWORD kTrimProperty = 8;

// Queries only: no read or write access, shared for reading and writing.
HANDLE OpenDevice(const char* path) {
  return DriveSlots().create_file(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

HANDLE OpenPhysicalDisk(int disk_number) {
  char path[40];
  // The prefix takes 17 characters and an unsigned number at most 10 digits, so the longest path
  // needs 28 bytes with its terminator and fits in 40.
  std::snprintf(path, sizeof(path), "\\\\.\\PhysicalDrive%u", static_cast<unsigned>(disk_number));
  return OpenDevice(path);
}

using zelkbase::native::CallFailure;

// Notes a failed device call in failure (when there is one) with the call's
// last error, taken before anything else can change it.
void NoteDeviceFailure(CallFailure* failure, const char* call) {
  const DWORD error = GetLastError();
  if (failure != nullptr) zelkbase::native::NoteFailure(*failure, call, static_cast<std::uint32_t>(error));
}

const char* PropertyCallName(DWORD property_id) {
  switch (property_id) {
    case 0: return "DeviceIoControl(StorageDeviceProperty)";
    case kSeekPenaltyProperty: return "DeviceIoControl(StorageDeviceSeekPenaltyProperty)";
    case kTrimProperty: return "DeviceIoControl(StorageDeviceTrimProperty)";
    default: return "DeviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY)";
  }
}

// One IOCTL_STORAGE_QUERY_PROPERTY standard query into out (zeroed first).
bool QueryProperty(HANDLE disk, DWORD property_id, unsigned char* out, DWORD out_length, DWORD* returned,
                   CallFailure* failure) {
  unsigned char query[kPropertyQueryLength] = {};
  StoreAt<DWORD>(query, offsetof(STORAGE_PROPERTY_QUERY, PropertyId), property_id);
  StoreAt<DWORD>(query, offsetof(STORAGE_PROPERTY_QUERY, QueryType), 0u);  // PropertyStandardQuery
  std::memset(out, 0, out_length);
  DWORD ignored = 0;
  if (DriveSlots().device_io_control(disk, IOCTL_STORAGE_QUERY_PROPERTY, query, kPropertyQueryLength, out, out_length,
                                     returned != nullptr ? returned : &ignored, nullptr) != FALSE) {
    return true;
  }
  NoteDeviceFailure(failure, PropertyCallName(property_id));
  return false;
}

// A seek-penalty or trim descriptor that came back whole: its flag, else -1.
int FlagDescriptor(HANDLE disk, DWORD property_id, CallFailure* failure) {
  using D = DEVICE_SEEK_PENALTY_DESCRIPTOR;
  // Left uninitialised because QueryProperty zeroes it before the call. A reply that is too short
  // thus leaves Version or Size at zero and fails the check below.
  unsigned char d[kFlagDescriptorLength];
  if (!QueryProperty(disk, property_id, d, sizeof(d), nullptr, failure)) return -1;
  // Both fields carry the structure's length in a full reply, so a value under 12 means the flag
  // byte cannot be relied on.
  if (LoadAt<DWORD>(d, offsetof(D, Version)) < kFlagDescriptorLength ||
      LoadAt<DWORD>(d, offsetof(D, Size)) < kFlagDescriptorLength) {
    return -1;
  }
  return LoadAt<BYTE>(d, offsetof(D, IncursSeekPenalty)) != 0 ? 1 : 0;
}

// The pieces of the listing; a device call that fails is noted in failure.
int VolumeDiskNumber(const std::string& root, CallFailure* failure) {
  char path[8] = "\\\\.\\";
  std::strncat(path, root.c_str(), 2);
  const HANDLE volume = OpenDevice(path);
  if (volume == INVALID_HANDLE_VALUE) return -1;
  // Room for one extent: a volume on several disks does not fit, and fails.
  unsigned char extents[kVolumeExtentsLength] = {};
  DWORD returned = 0;
  const BOOL ok = DriveSlots().device_io_control(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents,
                                                 sizeof(extents), &returned, nullptr);
  if (!ok) NoteDeviceFailure(failure, "DeviceIoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)");
  DriveSlots().close_handle(volume);
  if (!ok || LoadAt<DWORD>(extents, offsetof(VOLUME_DISK_EXTENTS, NumberOfDiskExtents)) == 0) return -1;
  return static_cast<int>(
      LoadAt<DWORD>(extents, offsetof(VOLUME_DISK_EXTENTS, Extents) + offsetof(DISK_EXTENT, DiskNumber)));
}

// Falls through from one query to the next while the answer is missing. An NVMe bus settles it at
// once; another bus type, or a failed descriptor query, moves on to the seek penalty, and trim is
// asked only when that gives -1. The disk handle is closed on the single way out.
std::int32_t DiskMediaType(int disk_number, CallFailure* failure) {
  const HANDLE disk = OpenPhysicalDisk(disk_number);
  if (disk == INVALID_HANDLE_VALUE) return MediaUnknown;
  std::int32_t result = MediaUnknown;
  std::vector<unsigned char> descriptor(kDeviceDescriptorLength);
  if (QueryProperty(disk, 0, descriptor.data(), kDeviceDescriptorLength, nullptr, failure) &&
      LoadAt<DWORD>(descriptor.data(), offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType)) == kBusTypeNvme) {
    result = MediaSsd;
  } else if (const int penalty = FlagDescriptor(disk, kSeekPenaltyProperty, failure); penalty >= 0) {
    // A seek penalty means moving heads, hence a hard disk; an answer of no penalty means solid
    // state.
    result = penalty != 0 ? MediaHdd : MediaSsd;
  } else if (FlagDescriptor(disk, kTrimProperty, failure) == 1) {
    // Only a positive trim answer counts. Lack of trim does not prove a rotating disk, so 0 and -1
    // both leave the type unknown.
    result = MediaSsd;
  }
  DriveSlots().close_handle(disk);
  return result;
}

std::string DiskModel(int disk_number, CallFailure* failure) {
  const HANDLE disk = OpenPhysicalDisk(disk_number);
  if (disk == INVALID_HANDLE_VALUE) return std::string();
  std::string model;
  std::vector<unsigned char> descriptor(kDeviceDescriptorLength);
  DWORD returned = 0;
  if (QueryProperty(disk, 0, descriptor.data(), kDeviceDescriptorLength, &returned, failure)) {
    // A count beyond the buffer is the caller's error: never read past it.
    const DWORD count = returned < kDeviceDescriptorLength ? returned : kDeviceDescriptorLength;
    // The product text lies inside the same buffer, at an offset given by the device. Offset 0
    // means that no product text was supplied.
    const DWORD o = LoadAt<DWORD>(descriptor.data(), offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset));
    if (o >= 1 && o <= kDeviceDescriptorLength - 1 && o < count) {
      const char* text = reinterpret_cast<const char*>(descriptor.data() + o);
      // The length is bounded by the bytes really returned, so text without a terminator still
      // ends: with 100 bytes returned and offset 60, at most 40 are read.
      model.assign(text, strnlen(text, count - o));
      const std::size_t last = model.find_last_not_of(" \t\r\n");
      // For "ABC  " the last kept index is 2 and erasing starts at 3. Text made only of white
      // space finds no such index and is erased whole.
      model.erase(last == std::string::npos ? 0 : last + 1);
    }
  }
  DriveSlots().close_handle(disk);
  return model;
}

}  // namespace

DiskMonitor::DiskMonitor(ClockFn clock)
    : clock_ns_(clock != nullptr ? clock : &zelkbase::utils::MonotonicNanoseconds) {}

void DiskMonitor::NoteFailure(const char* call, NTSTATUS status) {
  failures_.Note(call, static_cast<std::uint32_t>(status));
}

zelkbase::native::CallFailure DiskMonitor::LastFailure() { return failures_.Last(); }

void DiskMonitor::Update() {
  const std::uint64_t now_ms = clock_ns_() / 1000000u;

  using P = SYSTEM_PERFORMANCE_INFORMATION;
  unsigned char performance[sizeof(P)] = {};
  const NTSTATUS status =
      ZBZwQuerySystemInformation(kSystemPerformanceInformation, performance, sizeof(performance), nullptr);
  if (!NtSuccess(status)) {
    NoteFailure("ZBZwQuerySystemInformation(2)", status);
    return;
  }
  using C = SYSTEM_FILECACHE_INFORMATION;
  unsigned char cache[sizeof(C)] = {};
  const NTSTATUS cache_status = ZBZwQuerySystemInformation(kSystemFileCacheInformation, cache, sizeof(cache), nullptr);
  const bool cache_ok = NtSuccess(cache_status);
  if (!cache_ok) NoteFailure("ZBZwQuerySystemInformation(21)", cache_status);

  std::lock_guard<std::mutex> guard(lock_);
  previous_ = sample_;
  sample_.read_operations = LoadAt<ULONG>(performance, offsetof(P, IoReadOperationCount));
  sample_.write_operations = LoadAt<ULONG>(performance, offsetof(P, IoWriteOperationCount));
  sample_.other_operations = LoadAt<ULONG>(performance, offsetof(P, IoOtherOperationCount));
  sample_.read_bytes = static_cast<std::uint64_t>(LoadAt<LONGLONG>(performance, offsetof(P, IoReadTransferCount)));
  sample_.write_bytes = static_cast<std::uint64_t>(LoadAt<LONGLONG>(performance, offsetof(P, IoWriteTransferCount)));
  sample_.other_bytes = static_cast<std::uint64_t>(LoadAt<LONGLONG>(performance, offsetof(P, IoOtherTransferCount)));
  if (cache_ok) {
    sample_.file_cache_bytes = LoadAt<ULONGLONG>(cache, offsetof(C, CurrentSize));
    sample_.file_cache_peak_bytes = LoadAt<ULONGLONG>(cache, offsetof(C, PeakSize));
    sample_.file_cache_page_faults = LoadAt<ULONG>(cache, offsetof(C, PageFaultCount));
  }

  if (last_sample_ms_ != 0 && now_ms > last_sample_ms_) {
    const double elapsed = static_cast<double>(clock_ns_() / 1000000u - last_sample_ms_) / 1000.0;
    if (elapsed > 0) {
      // The operation counters are 32 bits wide at the source: take their
      // differences modulo 2^32 so that a wrap is not a burst of 2^64 ops.
      auto ops = [](std::uint64_t now, std::uint64_t before) {
        return static_cast<double>(static_cast<std::uint32_t>(now - before));
      };
      auto bytes = [](std::uint64_t now, std::uint64_t before) { return static_cast<double>(now - before); };
      sample_.read_ops_per_s = ops(sample_.read_operations, previous_.read_operations) / elapsed;
      sample_.write_ops_per_s = ops(sample_.write_operations, previous_.write_operations) / elapsed;
      sample_.total_ops_per_s = sample_.write_ops_per_s + sample_.read_ops_per_s;
      sample_.read_mb_per_s = bytes(sample_.read_bytes, previous_.read_bytes) / elapsed * kMebibyte;
      sample_.write_mb_per_s = bytes(sample_.write_bytes, previous_.write_bytes) / elapsed * kMebibyte;
      sample_.total_mb_per_s = sample_.write_mb_per_s + sample_.read_mb_per_s;
    }
  }
  last_sample_ms_ = now_ms;
}

void DiskMonitor::GetSample(DiskSample& out) {
  std::lock_guard<std::mutex> guard(lock_);
  out = sample_;
}

bool DiskMonitor::ListDrives(std::vector<DriveInfo>& out) {
  const DWORD mask = DriveSlots().get_logical_drives();
  if (mask == 0) return false;
  std::vector<DriveInfo> drives;
  CallFailure failure;
  for (int i = 0; i < 26; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    const char root[4] = {static_cast<char>('A' + i), ':', '\\', '\0'};
    if (DriveSlots().get_drive_type(root) != DRIVE_FIXED) continue;
    DriveInfo drive;
    drive.root = root;
    const int number = VolumeDiskNumber(drive.root, &failure);
    if (number != -1) {
      drive.media_type = DiskMediaType(number, &failure);
      drive.model = DiskModel(number, &failure);
    }
    drives.push_back(std::move(drive));
  }
  if (failure.call != nullptr) failures_.Keep(failure);
  out = std::move(drives);
  return !out.empty();
}

// These free functions have no monitor to report to, so null is passed and failed calls go
// unrecorded.
int GetVolumeDiskNumber(const std::string& root) { return VolumeDiskNumber(root, nullptr); }

std::int32_t GetDiskMediaType(int disk_number) { return DiskMediaType(disk_number, nullptr); }

std::string GetDiskModel(int disk_number) { return DiskModel(disk_number, nullptr); }

}  // namespace zelkperf
