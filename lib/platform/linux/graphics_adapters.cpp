/*
 * Builds the list of graphics adapters from the DRM devices and NVML's, and answers queries about
 * them by index into that list. Discover fills devices and adapters once, in PCI order.
 * EnterAdapterCall and EnterProcessCall decide whether a call opens a new tick, and only then read
 * both sources again with one timestamp. The figures then come from NVML for an adapter with an
 * NVML index and from the DRM side otherwise. ReleaseGraphics takes the state's lock and clears it
 * all; the GraphicsState methods here take no lock themselves.
 */
#include "platform/linux/graphics_adapters.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/linux/clock.h"
#include "platform/linux/graphics.h"
#include "platform/linux/lasting.h"
#include "platform/linux/memory_info.h"
#include "platform/linux/text_scan.h"

namespace zelkplat::linux_layer::internal {
namespace {

// Set by tests while no sampler runs; atomic so that a worker reading it is
// never a data race.
std::atomic<std::uint64_t (*)()> g_clock{MonotonicNs};

Lasting<GraphicsState> g_state;

WString Widen(const std::string& text) {
  WString out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(static_cast<WCHAR>(c < 0x80 ? c : '?'));
  return out;
}

// Joins NVML's devices to the DRM devices by PCI address; one that no DRM
// node shows comes from its PCI entry. Both lists stay in PCI order.
void JoinNvmlDevices(const Nvml& nvml, std::vector<GpuDevice>& devices) {
  for (std::size_t i = 0; i < nvml.DeviceCount(); ++i) {
    const PciAddress& pci = nvml.DevicePci(i);
    auto it = std::find_if(devices.begin(), devices.end(), [&](const GpuDevice& d) { return d.pci == pci; });
    if (it == devices.end()) {
      GpuDevice d;
      // A full list or a PCI entry that cannot be described leaves the device out altogether.
      if (devices.size() >= kMaxDevices || !DescribePciDevice(pci, d)) continue;
      devices.push_back(std::move(d));
      // push_back may move the elements, so the iterator is taken anew.
      it = devices.end() - 1;
    }
    it->nvml = true;
    NvmlNodeLayout(it->nodes);
    // A zero total from NVML keeps the figure the device already has.
    if (nvml.MemoryTotal(i) > 0) it->vram_total_bytes = nvml.MemoryTotal(i);
  }
  std::sort(devices.begin(), devices.end(),
            [](const GpuDevice& a, const GpuDevice& b) { return PciOrder(a.pci) < PciOrder(b.pci); });
}

}  // namespace

GraphicsState& Graphics() { return g_state.Get(); }

std::uint64_t GraphicsNow() { return g_clock.load(std::memory_order_relaxed)(); }

void GraphicsState::Discover() {
  if (discovered) return;
  // Set before the work, so that a machine where nothing is found is not searched again on the
  // next call.
  discovered = true;
  DiscoverDevices(devices);
  if (nvml.Start()) JoinNvmlDevices(nvml, devices);
  // The DRM usage is later asked by adapter index, so this needs the final, sorted list, and the
  // loop below must keep its order. The devices are copied into the adapters only afterwards, to
  // carry the completed layouts.
  files.Start(devices, GraphicsNow());  // also completes the devices' node layouts
  adapters.clear();
  for (const GpuDevice& d : devices) {
    GraphicsAdapter a;
    a.device = d;
    for (std::size_t i = 0; d.nvml && i < nvml.DeviceCount(); ++i) {
      // NVML's index can differ from the adapter's, since its list lacks devices it does not
      // drive.
      if (nvml.DevicePci(i) == d.pci) a.nvml = static_cast<int>(i);
    }
    char slot[32], text[256];
    // Domain 0, bus 3, device 0, function 0 gives "0000:03:00.0". The slot keeps the paths of two
    // identical cards apart, which AdapterOfInterface relies on.
    std::snprintf(slot, sizeof(slot), "%04x:%02x:%02x.%x", d.pci.domain, d.pci.bus, d.pci.device, d.pci.function);
    std::snprintf(text, sizeof(text), "\\\\?\\PCI#VEN_%04X&DEV_%04X#%s#{1ca05180-a699-450a-9a0c-de4fbe3ddd89}",
                  d.vendor_id, d.device_id, slot);
    a.interface_path = Widen(text);
    std::snprintf(text, sizeof(text), "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X\\%s", d.vendor_id, d.device_id,
                  d.subsystem_id, d.revision & 0xFFu, slot);
    a.instance_id = Widen(text);
    std::snprintf(text, sizeof(text), "PCI bus %u, device %u, function %u", d.pci.bus, d.pci.device, d.pci.function);
    a.location = Widen(text);
    a.description = Widen(d.description);
    adapters.push_back(std::move(a));
  }
  // Windows offers half of the memory to the GPUs as shared system memory.
  char meminfo[8192];
  PathBuffer path;
  const long got = BuildPath(path, Root::kProc, "/meminfo") ? ReadSmallFile(path, meminfo, sizeof(meminfo)) : -1;
  MeminfoFigures m;
  if (got > 0 && ParseMeminfo(meminfo, static_cast<std::size_t>(got), m)) {
    // A MemTotal of 16777216 kB gives 8589934592 bytes. When the read or the parse fails, the
    // earlier value stays.
    shared_system_bytes = m.total_kb * 1024u / 2;
  }
}

// Adapter and kind are packed into one key, distinct as long as kind is 0 or 1: adapter 3 with
// kind 1 gives 7.
void GraphicsState::EnterAdapterCall(int a, std::uint32_t kind, std::uint32_t id) {
  const std::uint64_t before = adapter_tick;
  adapter_tick = adapter_calls.Enter(static_cast<std::uint32_t>(a) * 2 + kind, id);
  // An unchanged tick is served from the last reading, except before the first adapter call has
  // refreshed: until then the tick number alone proves nothing.
  if (adapter_tick == before && tick_from_adapter_calls) return;
  const std::uint64_t now = GraphicsNow();
  files.Refresh(now);
  nvml.Refresh(now);
  tick_from_adapter_calls = true;
}

// Process calls open ticks only until the first adapter call; after that they use what the adapter
// calls last read, so one tick is not refreshed twice.
void GraphicsState::EnterProcessCall(std::uint32_t pid, std::uint32_t node) {
  if (tick_from_adapter_calls) return;
  const std::uint64_t before = process_tick;
  process_tick = process_calls.Enter(pid, node);
  if (process_tick == before) return;
  const std::uint64_t now = GraphicsNow();
  files.Refresh(now);
  nvml.Refresh(now);
}

// Returns -1 when nothing matches; callers must check, because the methods taking an adapter index
// use it directly.
int GraphicsState::AdapterOfLuid(const LUID& luid) const {
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const GpuDevice& d = adapters[i].device;
    if (luid.LowPart == d.luid_low && luid.HighPart == d.luid_high) return static_cast<int>(i);
  }
  return -1;
}

int GraphicsState::AdapterOfHandle(d3dkmt::D3DKMT_HANDLE handle) const {
  for (const OpenAdapter& o : open) {
    if (o.handle == handle) return static_cast<int>(o.adapter);
  }
  return -1;
}

int GraphicsState::AdapterOfInterface(LPCWSTR path) const {
  if (path == nullptr) return -1;
  const std::size_t length = WideLength(path);
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const WString& p = adapters[i].interface_path;
    if (WideEqualsIgnoreCase(p.data(), p.size(), path, length)) return static_cast<int>(i);
  }
  return -1;
}

d3dkmt::D3DKMT_HANDLE GraphicsState::Open(std::size_t adapter) {
  d3dkmt::D3DKMT_HANDLE h = next_handle;
  next_handle += 0x40;
  // A sum that wraps round to a small value starts again at 0x40000000: 0xFFFFFFC0 plus 0x40 is 0
  // in 32 bits.
  if (next_handle < 0x40000000u) next_handle = 0x40000000u;
  open.push_back(OpenAdapter{h, adapter});
  return h;
}

std::uint32_t GraphicsState::SegmentCount(std::size_t adapter) const {
  return adapters[adapter].device.vram_total_bytes > 0 ? 2u : 1u;
}

std::uint64_t GraphicsState::NodeBusyNs(int a, std::uint32_t node) const {
  const int n = adapters[a].nvml;
  // NVML is asked by its own index, the DRM usage by the adapter's.
  return n >= 0 ? nvml.NodeBusyNs(static_cast<std::size_t>(n), node)
                : files.usage().NodeBusyNs(static_cast<std::size_t>(a), node);
}

bool GraphicsState::ProcessNodeBusyNs(std::uint32_t pid, std::uint64_t start_ticks, int a, std::uint32_t node,
                                      std::uint64_t& ns) const {
  const int n = adapters[a].nvml;
  return n >= 0 ? nvml.ProcessNodeBusyNs(pid, start_ticks, static_cast<std::size_t>(n), node, ns)
                : files.usage().ProcessNodeBusyNs(pid, start_ticks, static_cast<std::size_t>(a), node, ns);
}

std::uint64_t GraphicsState::LocalCommittedBytes(int a) const {
  std::uint64_t bytes = 0;
  const int n = adapters[a].nvml;
  // A failed NVML reading counts as 0 and does not fall back to the DRM figures.
  if (n >= 0) return nvml.MemoryUsed(static_cast<std::size_t>(n), bytes) ? bytes : 0;
  // The driver's own figure where it has one; else what the clients hold.
  if (ReadVramUsedBytes(adapters[a].device, bytes)) return bytes;
  bool has_local = false;
  std::uint64_t gtt = 0;
  files.usage().Memory(static_cast<std::size_t>(a), has_local, bytes, gtt);
  return bytes;
}

std::uint64_t GraphicsState::ApertureCommittedBytes(int a) const {
  bool has_local = false;
  std::uint64_t local = 0, gtt = 0;
  // NVML adapters report 0 here, as only the DRM usage supplies this figure.
  if (adapters[a].nvml < 0) files.usage().Memory(static_cast<std::size_t>(a), has_local, local, gtt);
  return gtt;
}

bool GraphicsState::TemperatureTenths(int a, std::uint32_t& tenths) const {
  const int n = adapters[a].nvml;
  return n >= 0 ? nvml.TemperatureTenths(static_cast<std::size_t>(n), tenths)
                : ReadTemperatureTenths(adapters[a].device, tenths);
}

bool GraphicsState::ClocksMhz(int a, std::uint32_t& current_mhz, std::uint32_t& max_mhz) const {
  const int n = adapters[a].nvml;
  return n >= 0 ? nvml.ClocksMhz(static_cast<std::size_t>(n), current_mhz, max_mhz)
                : ReadClocksMhz(adapters[a].device, current_mhz, max_mhz);
}

void ResetGraphicsForTesting() { ReleaseGraphics(); }

void ReleaseGraphics() {
  GraphicsState& s = Graphics();
  // The caller must not hold this lock already: a std::mutex cannot be taken twice by one thread.
  std::lock_guard<std::mutex> guard(s.lock);
  s.discovered = false;
  s.devices.clear();
  s.adapters.clear();
  s.files = DrmFiles();
  s.nvml.Stop();
  s.adapter_calls = TickSequence();
  s.process_calls = TickSequence();
  s.adapter_tick = 0;
  s.process_tick = 0;
  s.tick_from_adapter_calls = false;
  // next_handle is left as it is, so an old handle does not at once name a newly opened adapter.
  s.open.clear();
  s.shared_system_bytes = 0;
}

void SetGraphicsClockForTesting(std::uint64_t (*now_ns)()) {
  g_clock.store(now_ns != nullptr ? now_ns : MonotonicNs, std::memory_order_relaxed);
}

}  // namespace zelkplat::linux_layer::internal
