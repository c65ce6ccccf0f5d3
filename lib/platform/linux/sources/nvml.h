// NVIDIA GPUs through NVML, whose driver prints no usage keys in fdinfo.
//
// The library is loaded at run time (libnvidia-ml.so.1, then libnvidia-ml.so)
// and its entry points resolved by name; a machine without it, or where
// nvmlInit_v2 fails, simply has no NVML device. A missing entry point leaves
// its figure out, not the device.
//
// Running times are what the D3DKMT answers need: NVML gives percentages of
// its last sample period, so each reading adds percent x the time since the
// previous reading to a per-node accumulator (3D = graphics/SM, decode,
// encode). Per process the same from the process utilisation samples newer
// than the last timestamp seen (values above 100 are discarded), kept per
// PID and start time. The first reading only primes.
//
// Not thread-safe: the graphics state's lock serialises every call. After
// Start, a reading allocates only when a process is seen for the first time
// or more samples come than ever before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/sources/drm/text.h"
#include "platform/linux/sources/drm/usage.h"
#include "platform/linux/sources/nvml_records.h"

namespace zelkplat::linux_layer::internal {

// The nodes of an NVML device, in node order.
enum NvmlNode : std::size_t { kNvml3D = 0, kNvmlDecode = 1, kNvmlEncode = 2, kNvmlNodeCount = 3 };

// Fills layout with the three NVML nodes.
void NvmlNodeLayout(NodeLayout& layout);

class Nvml {
 public:
  Nvml() = default;
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;
  // Leaves NVML loaded: the layer's state goes at unload, when NVML's own
  // finalisers may have run already.
  ~Nvml() = default;

  // Loads and initialises NVML and lists its devices (at most kMaxDevices).
  // False, with no device, when the library or nvmlInit_v2 fails. May allocate.
  bool Start();
  // Shuts NVML down and unloads it; the devices and figures go. For tests,
  // and before a new Start.
  void Stop();

  std::size_t DeviceCount() const { return devices_.size(); }
  const PciAddress& DevicePci(std::size_t device) const { return devices_[device].pci; }
  // Total local memory from the memory information, bytes; 0 when unknown.
  std::uint64_t MemoryTotal(std::size_t device) const { return devices_[device].memory_total; }

  // One reading of every device at now_ns (monotonic).
  void Refresh(std::uint64_t now_ns);

  std::uint64_t NodeBusyNs(std::size_t device, std::size_t node) const;
  // False when NVML never gave a sample of the process on the device.
  bool ProcessNodeBusyNs(std::uint32_t pid, std::uint64_t start_ticks, std::size_t device, std::size_t node,
                         std::uint64_t& out) const;
  // Used local memory of the last reading; false when NVML did not say.
  bool MemoryUsed(std::size_t device, std::uint64_t& bytes) const;
  // Read when asked, as the sysfs files are.
  bool TemperatureTenths(std::size_t device, std::uint32_t& tenths) const;
  bool ClocksMhz(std::size_t device, std::uint32_t& current_mhz, std::uint32_t& max_mhz) const;

  std::size_t ProcessCountForTesting() const { return processes_.size(); }

 private:
  struct Api {
    nvml::PFN_nvmlInit_v2 init = nullptr;
    nvml::PFN_nvmlShutdown shutdown = nullptr;
    nvml::PFN_nvmlDeviceGetCount_v2 get_count = nullptr;
    nvml::PFN_nvmlDeviceGetHandleByIndex_v2 get_handle = nullptr;
    nvml::PFN_nvmlDeviceGetPciInfo_v3 get_pci = nullptr;
    nvml::PFN_nvmlDeviceGetUtilizationRates get_utilization = nullptr;
    nvml::PFN_nvmlDeviceGetCodecUtilization get_decoder = nullptr;
    nvml::PFN_nvmlDeviceGetCodecUtilization get_encoder = nullptr;
    nvml::PFN_nvmlDeviceGetMemoryInfo_v2 get_memory = nullptr;
    nvml::PFN_nvmlDeviceGetTemperature get_temperature = nullptr;
    nvml::PFN_nvmlDeviceGetClock get_clock = nullptr;
    nvml::PFN_nvmlDeviceGetClock get_max_clock = nullptr;
    nvml::PFN_nvmlDeviceGetProcessUtilization get_process_utilization = nullptr;
  };
  struct Device {
    nvml::nvmlDevice_t handle = nullptr;
    PciAddress pci;
    std::uint64_t memory_total = 0;
    bool has_memory_used = false;
    std::uint64_t memory_used = 0;
    std::uint64_t acc_ns[kNvmlNodeCount] = {};
    unsigned long long last_seen = 0;  // newest process sample timestamp, microseconds
  };
  struct Process {
    std::size_t device = 0;
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;
    std::uint64_t acc_ns[kNvmlNodeCount] = {};
  };

  bool Resolve();
  void ReadDevice(Device& d, std::uint64_t elapsed_ns, bool integrate);
  // The versioned memory record; false when NVML has no such call or it fails.
  bool ReadMemory(nvml::nvmlDevice_t handle, nvml::nvmlMemory_v2_t& memory) const;
  void ReadProcesses(std::size_t device, std::uint64_t elapsed_ns, bool integrate);
  void ForgetGoneProcesses();

  void* library_ = nullptr;
  bool initialised_ = false;
  Api api_;
  std::vector<Device> devices_;
  std::vector<Process> processes_;
  std::vector<nvml::nvmlProcessUtilizationSample_t> samples_;
  bool primed_ = false;
  std::uint64_t last_ns_ = 0;
  std::uint64_t last_liveness_ns_ = 0;
};

// The library names NVML is loaded by, tried in order; names null restores
// libnvidia-ml.so.1 then libnvidia-ml.so, count 0 means no NVML at all. The
// names must outlive their use. Takes effect at the next discovery.
void SetNvmlLibraryNamesForTesting(const char* const* names, std::size_t count);

}  // namespace zelkplat::linux_layer::internal
