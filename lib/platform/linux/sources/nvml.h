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
// PID and start time. The first reading only primes; so does a reading whose
// newest process sample is far older than the newest seen before (the
// sample clock stepped back), which starts that device's series again.
//
// NVML runs on a thread of its own: a driver that wedges (a GPU that fell off
// the bus blocks nvmlInit_v2 or any query) holds that thread, never the
// caller. Start waits for the device list at most kNvmlStartWaitMs, a reading
// for its answer at most kNvmlReadingWaitMs (and not at all while an earlier
// one is still unanswered), Stop for the thread's end at most kNvmlStopWaitMs;
// a thread still inside NVML is then left to itself with its own state, and
// the library is kept mapped, since its code may still run there.
//
// Not thread-safe: the graphics state's lock serialises every call. After
// Start, a reading allocates only when a process is seen for the first time
// or more samples come than ever before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/sources/drm/text.h"
#include "platform/linux/sources/drm/usage.h"
#include "platform/linux/sources/nvml_records.h"

namespace zelkplat::linux_layer::internal {

// The nodes of an NVML device, in node order.
enum NvmlNode : std::size_t { kNvml3D = 0, kNvmlDecode = 1, kNvmlEncode = 2, kNvmlNodeCount = 3 };

// Fills layout with the three NVML nodes.
void NvmlNodeLayout(NodeLayout& layout);

// What one reading of NVML gave, as the tick takes it.
struct NvmlFigures {
  struct Device {
    std::uint64_t acc_ns[kNvmlNodeCount] = {};
    bool has_memory_used = false;
    std::uint64_t memory_used = 0;
    bool has_temperature = false;
    std::uint32_t temperature_tenths = 0;
    bool has_clocks = false;
    std::uint32_t current_mhz = 0;
    std::uint32_t max_mhz = 0;
  };
  struct Process {
    std::size_t device = 0;
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;
    std::uint64_t acc_ns[kNvmlNodeCount] = {};
  };
  std::vector<Device> devices;
  std::vector<Process> processes;
};

struct NvmlDeviceInfo {
  PciAddress pci;
  std::uint64_t memory_total = 0;
};

class Nvml {
 public:
  Nvml() = default;
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;
  // Ends the thread without shutting NVML down or unloading it: at unload
  // NVML's own finalisers may have run already.
  ~Nvml();

  // Starts the NVML thread, which loads and initialises NVML and lists its
  // devices (at most kMaxDevices, and no index beyond that). False, with no
  // device, when the library or nvmlInit_v2 fails or does not answer in time
  // (said in the debug-output log). May allocate.
  bool Start();
  // Ends the thread, which shuts NVML down and unloads it; the devices and
  // figures go. Uninit calls it (through the graphics state), and a new Start.
  void Stop();

  std::size_t DeviceCount() const { return devices_.size(); }
  const PciAddress& DevicePci(std::size_t device) const { return devices_[device].pci; }
  // Total local memory from the memory information, bytes; 0 when unknown.
  std::uint64_t MemoryTotal(std::size_t device) const { return devices_[device].memory_total; }

  // Asks for a reading of every device at now_ns (monotonic) and takes the
  // latest answer: this one, unless it did not come in time.
  void Refresh(std::uint64_t now_ns);

  std::uint64_t NodeBusyNs(std::size_t device, std::size_t node) const;
  // False when NVML never gave a sample of the process on the device.
  bool ProcessNodeBusyNs(std::uint32_t pid, std::uint64_t start_ticks, std::size_t device, std::size_t node,
                         std::uint64_t& out) const;
  // Used local memory of the last reading; false when NVML did not say.
  bool MemoryUsed(std::size_t device, std::uint64_t& bytes) const;
  bool TemperatureTenths(std::size_t device, std::uint32_t& tenths) const;
  bool ClocksMhz(std::size_t device, std::uint32_t& current_mhz, std::uint32_t& max_mhz) const;

  std::size_t ProcessCountForTesting() const { return taken_.processes.size(); }

  struct Channel;

 private:
  // Asks the thread to end (shutting NVML down when asked) and waits at most
  // wait_ms for it; a thread that does not end is left to itself.
  void End(bool shut_down, unsigned wait_ms);

  std::shared_ptr<Channel> channel_;
  std::thread thread_;
  std::vector<NvmlDeviceInfo> devices_;
  NvmlFigures taken_;
};

// The longest waits, in ms: for the device list at Start, for a reading's
// answer, for the thread's end at Stop.
constexpr unsigned kNvmlStartWaitMs = 5000;
constexpr unsigned kNvmlReadingWaitMs = 1000;
constexpr unsigned kNvmlStopWaitMs = 1000;
// Shorter waits for tests; zeros restore the ones above.
void SetNvmlWaitsForTesting(unsigned start_ms, unsigned reading_ms, unsigned stop_ms);

// The library names NVML is loaded by, tried in order; names null restores
// libnvidia-ml.so.1 then libnvidia-ml.so, count 0 means no NVML at all. The
// names must outlive their use. Takes effect at the next discovery.
void SetNvmlLibraryNamesForTesting(const char* const* names, std::size_t count);

}  // namespace zelkplat::linux_layer::internal
