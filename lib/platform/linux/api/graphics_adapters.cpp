#include "platform/linux/api/graphics_adapters.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/linux/toolkit/clock.h"
#include "platform/linux/api/graphics_test_hooks.h"
#include "platform/linux/toolkit/lasting.h"
#include "platform/linux/sources/meminfo.h"
#include "platform/linux/toolkit/text_scan.h"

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
      if (devices.size() >= kMaxDevices || !DescribePciDevice(pci, d)) continue;
      devices.push_back(std::move(d));
      it = devices.end() - 1;
    }
    it->nvml = true;
    NvmlNodeLayout(it->nodes);
    if (nvml.MemoryTotal(i) > 0) it->vram_total_bytes = nvml.MemoryTotal(i);
  }
  std::sort(devices.begin(), devices.end(),
            [](const GpuDevice& a, const GpuDevice& b) { return PciOrder(a.pci) < PciOrder(b.pci); });
}

}  // namespace

GraphicsState& Graphics() { return g_state.Get(); }

std::uint64_t GraphicsNow() { return g_clock.load(std::memory_order_relaxed)(); }

void GraphicsState::Discover() {
  if (discovered_) return;
  discovered_ = true;
  DiscoverDevices(devices_);
  if (nvml_.Start()) JoinNvmlDevices(nvml_, devices_);
  files_.Start(devices_, GraphicsNow());  // also completes the devices_' node layouts
  adapters_.clear();
  for (const GpuDevice& d : devices_) {
    GraphicsAdapter a;
    a.device = d;
    for (std::size_t i = 0; d.nvml && i < nvml_.DeviceCount(); ++i) {
      if (nvml_.DevicePci(i) == d.pci) a.nvml = static_cast<int>(i);
    }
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
    adapters_.push_back(std::move(a));
  }
  // Windows offers half of the memory to the GPUs as shared system memory.
  MeminfoReader meminfo;
  MeminfoFigures m;
  if (meminfo.Read(m)) shared_system_bytes_ = m.total_kb * 1024u / 2;
}

void GraphicsState::EnterAdapterCall(int a, AdapterCall kind, std::uint32_t id) {
  const std::uint64_t before = adapter_tick_;
  adapter_tick_ = adapter_calls_.Enter(static_cast<std::uint32_t>(a) * 2 + static_cast<std::uint32_t>(kind), id);
  if (adapter_tick_ == before && tick_from_adapter_calls_) return;
  Refresh();
  tick_from_adapter_calls_ = true;
}

void GraphicsState::EnterProcessCall(std::uint32_t pid, std::uint32_t node) {
  if (tick_from_adapter_calls_) return;
  const std::uint64_t before = process_tick_;
  process_tick_ = process_calls_.Enter(pid, node);
  if (process_tick_ == before) return;
  Refresh();
}

void GraphicsState::Refresh() {
  const std::uint64_t now = GraphicsNow();
  files_.Refresh(now);
  nvml_.Refresh(now);
}

void GraphicsState::WatchProcess(int a, std::uint32_t pid) {
  if (adapters_[static_cast<std::size_t>(a)].nvml < 0) files_.Watch(pid, GraphicsNow());
}

int GraphicsState::AdapterOfLuid(const LUID& luid) const {
  for (std::size_t i = 0; i < adapters_.size(); ++i) {
    const GpuDevice& d = adapters_[i].device;
    if (luid.LowPart == d.luid_low && luid.HighPart == d.luid_high) return static_cast<int>(i);
  }
  return -1;
}

int GraphicsState::AdapterOfHandle(d3dkmt::D3DKMT_HANDLE handle) const {
  for (const OpenAdapter& o : open_) {
    if (o.handle == handle) return static_cast<int>(o.adapter);
  }
  return -1;
}

int GraphicsState::AdapterOfInterface(LPCWSTR path) const {
  if (path == nullptr) return -1;
  const std::size_t length = WideLength(path);
  for (std::size_t i = 0; i < adapters_.size(); ++i) {
    const WString& p = adapters_[i].interface_path;
    if (WideEqualsIgnoreCase(p.data(), p.size(), path, length)) return static_cast<int>(i);
  }
  return -1;
}

d3dkmt::D3DKMT_HANDLE GraphicsState::Open(std::size_t adapter) {
  d3dkmt::D3DKMT_HANDLE h = next_handle_;
  next_handle_ += 0x40;
  if (next_handle_ < 0x40000000u) next_handle_ = 0x40000000u;
  open_.push_back(OpenAdapter{h, adapter});
  return h;
}

bool GraphicsState::Close(d3dkmt::D3DKMT_HANDLE handle) {
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->handle == handle) {
      open_.erase(it);
      return true;
    }
  }
  return false;
}

std::uint32_t GraphicsState::SegmentCount(std::size_t adapter) const {
  return adapters_[adapter].device.vram_total_bytes > 0 ? 2u : 1u;
}

std::uint64_t GraphicsState::NodeBusyNs(int a, std::uint32_t node) const {
  const int n = adapters_[a].nvml;
  return n >= 0 ? nvml_.NodeBusyNs(static_cast<std::size_t>(n), node)
                : files_.usage().NodeBusyNs(static_cast<std::size_t>(a), node);
}

bool GraphicsState::ProcessNodeBusyNs(std::uint32_t pid, std::uint64_t start_ticks, int a, std::uint32_t node,
                                      std::uint64_t& ns) const {
  const int n = adapters_[a].nvml;
  return n >= 0 ? nvml_.ProcessNodeBusyNs(pid, start_ticks, static_cast<std::size_t>(n), node, ns)
                : files_.usage().ProcessNodeBusyNs(pid, start_ticks, static_cast<std::size_t>(a), node, ns);
}

std::uint64_t GraphicsState::LocalCommittedBytes(int a) const {
  std::uint64_t bytes = 0;
  const int n = adapters_[a].nvml;
  if (n >= 0) return nvml_.MemoryUsed(static_cast<std::size_t>(n), bytes) ? bytes : 0;
  // The driver's own figure where it has one; else what the clients hold.
  if (ReadVramUsedBytes(adapters_[a].device, bytes)) return bytes;
  bool has_local = false;
  std::uint64_t gtt = 0;
  files_.usage().Memory(static_cast<std::size_t>(a), has_local, bytes, gtt);
  return bytes;
}

std::uint64_t GraphicsState::ApertureCommittedBytes(int a) const {
  bool has_local = false;
  std::uint64_t local = 0, gtt = 0;
  if (adapters_[a].nvml < 0) files_.usage().Memory(static_cast<std::size_t>(a), has_local, local, gtt);
  return gtt;
}

bool GraphicsState::TemperatureTenths(int a, std::uint32_t& tenths) const {
  const int n = adapters_[a].nvml;
  return n >= 0 ? nvml_.TemperatureTenths(static_cast<std::size_t>(n), tenths)
                : ReadTemperatureTenths(adapters_[a].device, tenths);
}

bool GraphicsState::ClocksMhz(int a, std::uint32_t& current_mhz, std::uint32_t& max_mhz) const {
  const int n = adapters_[a].nvml;
  return n >= 0 ? nvml_.ClocksMhz(static_cast<std::size_t>(n), current_mhz, max_mhz)
                : ReadClocksMhz(adapters_[a].device, current_mhz, max_mhz);
}

void GraphicsState::Reset() {
  discovered_ = false;
  devices_.clear();
  adapters_.clear();
  files_ = DrmFiles();
  nvml_.Stop();
  adapter_calls_ = TickSequence();
  process_calls_ = TickSequence();
  adapter_tick_ = 0;
  process_tick_ = 0;
  tick_from_adapter_calls_ = false;
  open_.clear();
  shared_system_bytes_ = 0;
}

void ResetGraphicsForTesting() { ReleaseGraphics(); }

void ReleaseGraphics() {
  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock());
  s.Reset();
}

void SetGraphicsClockForTesting(std::uint64_t (*now_ns)()) {
  g_clock.store(now_ns != nullptr ? now_ns : MonotonicNs, std::memory_order_relaxed);
}

}  // namespace zelkplat::linux_layer::internal
