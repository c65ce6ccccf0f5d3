// The GPUs of the machine as sysfs shows them: every PCI device behind a
// /sys/class/drm card or render node, with its identity, location, NUMA
// node, engine nodes and the driver files for memory, temperature and clock.
// Discovery runs once (it may allocate); the per-tick reads use the paths it
// found and caller buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/sources/drm/driver.h"
#include "platform/linux/sources/drm/text.h"
#include "platform/linux/sources/drm/usage.h"

namespace zelkplat::linux_layer::internal {

enum class ClockSource : std::uint8_t {
  kNone,
  kDpmTable,      // amdgpu: pp_dpm_sclk, the current level marked
  kCurrentAndMax  // i915, xe: one file of the actual clock, one of the highest, in MHz
};

struct GpuDevice {
  PciAddress pci;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t subsystem_id = 0;  // subsystem device << 16 | subsystem vendor, as Windows shows it
  std::uint32_t revision = 0;
  bool has_numa_node = false;
  std::uint32_t numa_node = 0;
  std::string driver;               // DRIVER of the device's uevent
  std::string description;          // "NVIDIA ...", "AMD ...", "Intel ..."
  std::vector<std::string> minors;  // card0, renderD128: the /dev/dri names of the device
  std::string device_dir;           // <sys>/class/drm/cardN/device
  std::string card_dir;             // <sys>/class/drm/cardN (empty for a render-only device)
  NodeLayout nodes;

  std::string render_node;             // renderD128: where the driver's queries go
  std::uint64_t vram_total_bytes = 0;  // 0: no local memory the driver tells of
  std::string vram_used_path;          // amdgpu's mem_info_vram_used
  bool vram_used_by_query = false;     // xe, i915: the render node's region query, with CAP_PERFMON
  std::string temperature_path;        // hwmon temp<N>_input, millidegrees Celsius
  std::string busy_percent_path;       // amdgpu's gpu_busy_percent
  ClockSource clock_source = ClockSource::kNone;
  std::string clock_path;  // pp_dpm_sclk, or the actual clock
  std::string max_clock_path;
  bool nvml = false;  // served by NVML (nvml.h): its DRM files are not read

  // The LUID the graphics calls use: non-zero, stable, ordered as PCI addresses.
  std::uint32_t luid_low = 0;
  std::int32_t luid_high = 0;
};

// The vendor's name for the three vendors the collector knows, else null.
const char* VendorName(std::uint32_t vendor_id);

// "<vendor> <product name>" where sysfs has a product name, else
// "<vendor> 0x<device id>"; an unknown vendor shows its ID too.
std::string DescribeDevice(std::uint32_t vendor_id, std::uint32_t device_id, const char* product, std::size_t length);

// The engine classes a driver reports in fdinfo, in node order; an unknown
// driver's come from the files seen at discovery.
void AddKnownEngines(const DrmDriver& driver, NodeLayout& layout);

// hwmon's temperature file names: "temp2_input" gives index 2 and kind
// "input". False for any other name.
bool ParseTemperatureName(const char* name, std::uint32_t& index, const char*& kind);

// Lists the GPUs below the sys root, in PCI order, with their nodes taken
// from the driver's known engines (callers add those seen in fdinfo).
void DiscoverDevices(std::vector<GpuDevice>& out);

// A PCI device that no DRM node shows (an NVIDIA GPU without nvidia-drm),
// from <sys>/bus/pci/devices/<slot>: identity, NUMA node, description and
// LUID, no driver files. False when sysfs has no such device.
bool DescribePciDevice(const PciAddress& pci, GpuDevice& out);

// For the drivers' discovery (driver.h): whether a file of the device can be
// read; and a clock from a file of the actual clock beside one of the highest
// (max_first, else max_second) below base. False when base has no such pair.
bool DeviceFileExists(const std::string& path);
bool FindClockPair(GpuDevice& device, const std::string& base, const char* current, const char* max_first,
                   const char* max_second);
// The local memory in use from the file discovery found (vram_used_path).
bool ReadVramUsedFile(const GpuDevice& device, std::uint64_t& bytes);

// Per-tick reads through the paths found by discovery. False when the device
// has no such file or it cannot be read.
bool ReadTemperatureTenths(const GpuDevice& device, std::uint32_t& tenths);
bool ReadClocksMhz(const GpuDevice& device, std::uint32_t& current_mhz, std::uint32_t& max_mhz);
bool ReadVramUsedBytes(const GpuDevice& device, std::uint64_t& bytes);

}  // namespace zelkplat::linux_layer::internal
