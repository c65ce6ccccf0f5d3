#include "platform/linux/graphics_adapters.h"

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

}  // namespace

GraphicsState& Graphics() { return g_state.Get(); }

std::uint64_t GraphicsNow() { return g_clock.load(std::memory_order_relaxed)(); }

void GraphicsState::Discover() {
  if (discovered) return;
  discovered = true;
  DiscoverDevices(devices);
  files.Start(devices, GraphicsNow());  // also completes the devices' node layouts
  adapters.clear();
  for (const GpuDevice& d : devices) {
    GraphicsAdapter a;
    a.device = d;
    char slot[32], text[256];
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
    shared_system_bytes = m.total_kb * 1024u / 2;
  }
}

void GraphicsState::EnterAdapterCall(int a, std::uint32_t kind, std::uint32_t id) {
  const std::uint64_t before = adapter_tick;
  adapter_tick = adapter_calls.Enter(static_cast<std::uint32_t>(a) * 2 + kind, id);
  if (adapter_tick == before && tick_from_adapter_calls) return;
  files.Refresh(GraphicsNow());
  tick_from_adapter_calls = true;
}

void GraphicsState::EnterProcessCall(std::uint32_t pid, std::uint32_t node) {
  if (tick_from_adapter_calls) return;
  const std::uint64_t before = process_tick;
  process_tick = process_calls.Enter(pid, node);
  if (process_tick == before) return;
  files.Refresh(GraphicsNow());
}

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
  if (next_handle < 0x40000000u) next_handle = 0x40000000u;
  open.push_back(OpenAdapter{h, adapter});
  return h;
}

std::uint32_t GraphicsState::SegmentCount(std::size_t adapter) const {
  return adapters[adapter].device.vram_total_bytes > 0 ? 2u : 1u;
}

void ResetGraphicsForTesting() {
  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock);
  s.discovered = false;
  s.devices.clear();
  s.adapters.clear();
  s.files = DrmFiles();
  s.adapter_calls = TickSequence();
  s.process_calls = TickSequence();
  s.adapter_tick = 0;
  s.process_tick = 0;
  s.tick_from_adapter_calls = false;
  s.open.clear();
  s.shared_system_bytes = 0;
}

void SetGraphicsClockForTesting(std::uint64_t (*now_ns)()) {
  g_clock.store(now_ns != nullptr ? now_ns : MonotonicNs, std::memory_order_relaxed);
}

}  // namespace zelkplat::linux_layer::internal
