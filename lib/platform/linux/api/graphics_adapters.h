// The adapters that the graphics calls share: the D3DKMT entry points
// (d3dkmt.cpp), DXGI (dxgi.cpp) and the configuration manager (cfgmgr32.cpp)
// all answer for the PCI GPUs of /sys/class/drm, found once, with running
// times and memory from DRM fdinfo (sources/drm/files.h). A machine without such a
// device has no interface, no DXGI adapter, and pays nothing per tick.
//
// One adapter per PCI device. Its LUID is {0x10000 | bus:device.function,
// domain}: stable across runs and ordered as PCI addresses. Its nodes are the
// engine classes of its driver; its segments are the local memory (when the
// driver tells of any) and one aperture segment for GPU-mapped system memory.
//
// An NVIDIA device that NVML lists (nvml.h) is matched by its PCI address to
// the DRM device of that slot, or is an adapter of its own from its PCI entry
// when no DRM node shows it. Its identity stays sysfs's; its nodes are 3D,
// decode and encode, and every figure comes from NVML, not from fdinfo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/d3dkmt_records.h"
#include "platform/linux/sources/drm/devices.h"
#include "platform/linux/sources/drm/files.h"
#include "platform/linux/sources/nvml.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/tick_sequence.h"
#include "platform/win32_api.h"

namespace zelkplat::linux_layer::internal {

using WString = std::basic_string<WCHAR>;

struct GraphicsAdapter {
  GpuDevice device;
  WString interface_path;  // \\?\PCI#VEN_10DE&DEV_2684#0000:01:00.0#{display interface class}
  WString instance_id;     // PCI\VEN_10DE&DEV_2684&SUBSYS_...&REV_A1\0000:01:00.0
  WString location;        // PCI bus 1, device 0, function 0
  WString description;
  int nvml = -1;  // NVML's device index when NVML serves it
};

// The graphics layer's one state. Every member is guarded by lock(); each
// entry point takes it once and then calls the rest.
class GraphicsState {
 public:
  // What an adapter's query of a tick asks for (EnterAdapterCall).
  enum class AdapterCall : std::uint32_t { kNode = 0, kSegment = 1 };

  std::mutex& lock() { return lock_; }

  // Finds the devices below the current roots, once; may allocate.
  void Discover();
  // Forgets the devices and every reading, so that the next call discovers
  // again. Open adapter handles become invalid.
  void Reset();

  // A node or segment query of adapter a: the first call of a tick reads
  // the DRM files and NVML afresh.
  void EnterAdapterCall(int a, AdapterCall kind, std::uint32_t id);
  // A process-node query: after the adapters' calls it belongs to their tick,
  // in whatever order the processes come; a caller that asks for processes
  // alone gets a tick per pass over them in their own order.
  void EnterProcessCall(std::uint32_t pid, std::uint32_t node);
  // Reads the DRM files of a process that showed none yet from the next
  // pass on (no rescan wait), unless NVML serves adapter a.
  void WatchProcess(int a, std::uint32_t pid);

  // Adapter index, or -1.
  int AdapterOfLuid(const LUID& luid) const;
  int AdapterOfHandle(d3dkmt::D3DKMT_HANDLE handle) const;
  int AdapterOfInterface(LPCWSTR path) const;

  // A handle for adapter a, and its release; Close is false for a handle
  // that names no open adapter.
  d3dkmt::D3DKMT_HANDLE Open(std::size_t adapter);
  bool Close(d3dkmt::D3DKMT_HANDLE handle);

  const std::vector<GraphicsAdapter>& adapters() const { return adapters_; }
  const GraphicsAdapter& adapter(int a) const { return adapters_[static_cast<std::size_t>(a)]; }
  // The system memory the adapters may map: half of MemTotal, as Windows offers.
  std::uint64_t shared_system_bytes() const { return shared_system_bytes_; }
  const DrmFiles& files() const { return files_; }

  // The figures of adapter a from whichever source serves it. The node and
  // segment figures are those of the current tick's reading.
  std::uint64_t NodeBusyNs(int a, std::uint32_t node) const;
  bool ProcessNodeBusyNs(std::uint32_t pid, std::uint64_t start_ticks, int a, std::uint32_t node,
                         std::uint64_t& ns) const;
  // Committed bytes of local memory and of the aperture.
  std::uint64_t LocalCommittedBytes(int a) const;
  std::uint64_t ApertureCommittedBytes(int a) const;
  bool TemperatureTenths(int a, std::uint32_t& tenths) const;
  bool ClocksMhz(int a, std::uint32_t& current_mhz, std::uint32_t& max_mhz) const;
  // Segment 0 is local memory when the driver tells of any; the last is the aperture.
  std::uint32_t SegmentCount(std::size_t adapter) const;

 private:
  struct OpenAdapter {
    d3dkmt::D3DKMT_HANDLE handle;
    std::size_t adapter;
  };

  // A new reading of the DRM files and of NVML.
  void Refresh();

  std::mutex lock_;
  bool discovered_ = false;
  std::vector<GpuDevice> devices_;
  std::vector<GraphicsAdapter> adapters_;
  DrmFiles files_;
  Nvml nvml_;
  // Which calls share one reading of the DRM files: the collector's calls of
  // one tick, in their order (adapters in turn, each its nodes then its
  // segments; then the monitored processes, each its nodes). A call that does
  // not follow the one before opens a tick and reads afresh, so a reading never
  // serves two ticks however close they come.
  TickSequence adapter_calls_;
  TickSequence process_calls_;
  std::uint64_t adapter_tick_ = 0;
  std::uint64_t process_tick_ = 0;
  bool tick_from_adapter_calls_ = false;
  std::vector<OpenAdapter> open_;
  d3dkmt::D3DKMT_HANDLE next_handle_ = 0x40000000u;
  std::uint64_t shared_system_bytes_ = 0;
};

// The one state of the process, built on first use.
GraphicsState& Graphics();

// Forgets the devices and every reading and closes what the graphics layer
// holds (DRM files, device counters, NVML), so that the next graphics call
// discovers again below the current roots. Open adapter handles become
// invalid. Uninit calls it once the collector has closed its adapters.
void ReleaseGraphics();

// The monotonic clock (ns) the readings are stamped with.
std::uint64_t GraphicsNow();

}  // namespace zelkplat::linux_layer::internal
