// Text formats behind the graphics answers: DRM fdinfo (the kernel's DRM
// client usage stats), the few sysfs files of a GPU, and the table from the
// drivers' engine names to the node engine types of the graphics kernel.
// Every function is pure: text in, figures out, nothing allocated; names
// handed back point into the caller's text, except the driver and ring names
// of amdgpu's fdinfo before drm-usage-stats, which are the layer's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/d3dkmt_records.h"

namespace zelkplat::linux_layer::internal {

// A PCI function address, domain:bus:device.function ("0000:03:00.0").
struct PciAddress {
  std::uint32_t domain = 0;
  std::uint32_t bus = 0;
  std::uint32_t device = 0;
  std::uint32_t function = 0;
};

inline bool operator==(const PciAddress& a, const PciAddress& b) {
  return a.domain == b.domain && a.bus == b.bus && a.device == b.device && a.function == b.function;
}
// One number that orders addresses as PCI does: domain, then bus, device, function.
inline std::uint64_t PciOrder(const PciAddress& a) {
  return (static_cast<std::uint64_t>(a.domain) << 16) | (a.bus << 8) | (a.device << 3) | a.function;
}

// "dddd:bb:dd.f" with hexadecimal fields, trailing white space allowed.
bool ParsePciAddress(const char* text, std::size_t length, PciAddress& out);

// A node's engine type as the graphics kernel's node metadata gives it.
using EngineType = d3dkmt::DXGK_ENGINE_TYPE;

// One engine class of one fdinfo file.
struct FdinfoEngine {
  const char* name = nullptr;  // inside the parsed text
  std::size_t name_length = 0;
  bool has_ns = false;        // drm-engine-<e>: busy time in ns
  std::uint64_t busy_ns = 0;  // repeated keys (amdgpu prints "dec" for two IPs) add up
  bool has_cycles = false;    // drm-cycles-<e> and drm-total-cycles-<e>
  std::uint64_t cycles = 0;
  bool has_total_cycles = false;
  std::uint64_t total_cycles = 0;
  std::uint32_t capacity = 1;  // drm-engine-capacity-<e>, 1 when absent
  // amdgpu before drm-usage-stats (kernels 5.14 to 5.18): "<ring><n>: 70.59%",
  // the ring's busy share of the span the driver last measured, in
  // hundredths of a percent; the largest ring of the kind.
  bool has_percent = false;
  std::uint32_t percent_hundredths = 0;
};

constexpr std::size_t kMaxFdinfoEngines = 24;

// What one /proc/<pid>/fdinfo/<fd> of a DRM file says.
struct Fdinfo {
  const char* driver = nullptr;  // drm-driver; null: not a DRM file
  std::size_t driver_length = 0;
  bool has_pdev = false;
  PciAddress pdev;  // drm-pdev
  bool has_client_id = false;
  std::uint64_t client_id = 0;  // drm-client-id: unique per device while the file is open
  std::size_t engine_count = 0;
  FdinfoEngine engines[kMaxFdinfoEngines];
  // Local memory in bytes: the vram regions only (vram, vram0, vram1, ...),
  // from drm-total-, else drm-resident-, else amdgpu's older drm-memory-.
  // The shared part (drm-shared-, with drm-total- only) is held by other
  // clients too, so a sum over clients counts it once.
  bool has_local_memory = false;
  std::uint64_t local_memory_bytes = 0;
  std::uint64_t local_shared_bytes = 0;
  // GPU-mapped system memory (the gtt region), counted the same way.
  bool has_gtt_memory = false;
  std::uint64_t gtt_memory_bytes = 0;
  std::uint64_t gtt_shared_bytes = 0;
};

// Parses fdinfo text. Lines that are not "key:<white space>value" are
// skipped; numbers may carry a unit (ns, KiB, MiB, GiB; none is bytes for
// memory). Engines beyond kMaxFdinfoEngines are left out. Always succeeds;
// out.driver stays null when the text has no drm-driver key, except for
// amdgpu's format of kernels 5.14 to 5.18 (no drm- key: "pdev:", "pasid:",
// "vram mem:", per-ring percentages), which reads as driver "amdgpu" with
// its pasid, unique per open file, as the client ID.
void ParseFdinfo(const char* text, std::size_t length, Fdinfo& out);

// The index of the engine named so in info, or -1.
int FindEngine(const Fdinfo& info, const char* name, std::size_t length);

// A device's uevent: "KEY=value" lines. The value of key, or null.
const char* UeventValue(const char* text, std::size_t length, const char* key, std::size_t& value_length);

// amdgpu's pp_dpm_sclk: "0: 500Mhz\n1: 1500Mhz *\n2: 2000Mhz\n". The marked
// line is the current clock whatever its label (in deep sleep a first
// "S: 35Mhz *" line, and the levels after it unmarked); the highest numbered
// level is the maximum. Both in MHz; false without a numbered level or a mark.
bool ParseDpmClock(const char* text, std::size_t length, std::uint32_t& current_mhz, std::uint32_t& max_mhz);

}  // namespace zelkplat::linux_layer::internal
