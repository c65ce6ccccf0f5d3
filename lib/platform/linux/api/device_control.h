// The records of the volume and storage device-control answers, written
// from the block devices of /sys/block. device_control.cpp holds CreateFileA
// and DeviceIoControl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/sources/block_devices.h"

namespace zelkplat::linux_layer::internal {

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

// BusType for a disk name: NVMe for nvme, SCSI for sd, MMC for mmcblk.
std::uint32_t BusTypeForName(const std::string& name);

}  // namespace zelkplat::linux_layer::internal
