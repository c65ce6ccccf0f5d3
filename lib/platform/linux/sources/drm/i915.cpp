// i915: engines render, copy, video, video-enhance and compute; a discrete
// card's local memory from the region query on its render node (queries.h);
// engine busyness from the driver's perf PMU; the actual clock and RP0; the
// "pkg" sensor, as xe's.
#include <cstdio>
#include <cstring>

#include "platform/linux/sources/drm/busy.h"
#include "platform/linux/sources/drm/devices.h"
#include "platform/linux/sources/drm/driver.h"
#include "platform/linux/sources/drm/perf_events.h"
#include "platform/linux/sources/drm/queries.h"
#include "platform/linux/toolkit/proc_sys.h"

namespace zelkplat::linux_layer::internal {
namespace {

const DrmEngine kEngines[] = {
    {"render", d3dkmt::DXGK_ENGINE_TYPE_3D},          {"copy", d3dkmt::DXGK_ENGINE_TYPE_COPY},
    {"video", d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE}, {"video-enhance", d3dkmt::DXGK_ENGINE_TYPE_VIDEO_PROCESSING},
    {"compute", d3dkmt::DXGK_ENGINE_TYPE_OTHER},
};

// A discrete card's local memory: the region query on its render node.
void FindMemory(GpuDevice& d) {
  if (d.render_node.empty()) return;
  std::uint64_t total = 0, used = 0;
  bool has_used = false;
  if (I915QueryLocalMemory(d.render_node.c_str(), total, has_used, used)) {
    d.vram_total_bytes = total;
    d.vram_used_by_query = has_used;
  }
}

// The actual clock and RP0, the highest the hardware runs at, in the card
// folder (older kernels) or per GT.
bool FindClock(GpuDevice& d) {
  return FindClockPair(d, d.card_dir, "/gt_act_freq_mhz", "/gt_RP0_freq_mhz", "/gt_max_freq_mhz") ||
         FindClockPair(d, d.card_dir, "/gt/gt0/rps_act_freq_mhz", "/gt/gt0/rps_RP0_freq_mhz",
                       "/gt/gt0/rps_max_freq_mhz");
}

bool ReadVramUsed(const GpuDevice& device, std::uint64_t& bytes) {
  if (!device.vram_used_by_query) return false;
  std::uint64_t total = 0;
  bool has_used = false;
  return I915QueryLocalMemory(device.render_node.c_str(), total, has_used, bytes) && has_used;
}

// i915's PMU names its engines by class: rcs0-busy, vcs1-busy, ...
const char* EventClass(const char* node) {
  static const struct {
    const char* node;
    const char* pmu;
  } kClasses[] = {{"render", "rcs"}, {"copy", "bcs"}, {"video", "vcs"}, {"video-enhance", "vecs"}, {"compute", "ccs"}};
  for (const auto& c : kClasses) {
    if (std::strcmp(node, c.node) == 0) return c.pmu;
  }
  return nullptr;
}

void OpenBusy(DeviceBusy& busy, std::size_t device, const GpuDevice& d, const std::string& pmus) {
  std::string pmu_dir = pmus + "/" + PmuName("i915", d.pci);
  char probe[16];
  // An integrated GPU (always at 00:02.0) has the plain "i915" PMU.
  const bool integrated = d.pci.domain == 0 && d.pci.bus == 0 && d.pci.device == 2 && d.pci.function == 0;
  if (ReadSmallFile((pmu_dir + "/type").c_str(), probe, sizeof(probe)) <= 0 && integrated) pmu_dir = pmus + "/i915";
  PmuDevice pmu;
  if (!ReadPmu(pmu_dir, pmu)) return;
  const PerfCalls& perf = busy.perf();
  std::size_t opened = 0;
  for (std::size_t node = 0; node < d.nodes.count && node < kMaxNodes; ++node) {
    const char* cls = EventClass(d.nodes.names[node]);
    if (cls == nullptr) continue;
    for (std::uint32_t i = 0; i < kMaxPmuInstances && opened < kMaxPmuDescriptors; ++i) {
      char event[64];
      std::snprintf(event, sizeof(event), "/events/%s%u-busy", cls, i);
      std::uint64_t config = 0;
      if (!ReadPmuEventTerm(pmu_dir + event, "config", config)) break;
      const int fd = perf.open(pmu.type, config, pmu.cpu);
      if (fd < 0) {
        if (opened == 0) return;  // not permitted here: the clients' sum serves
        break;
      }
      busy.AddPmuNs(device, node, fd);
      ++opened;
    }
  }
}

}  // namespace

// Intel's hwmon names the package sensor "pkg".
const char* const kTemperatureLabels[] = {"pkg", nullptr};

const DrmDriver kI915Driver = {
    "i915",       kEngines, sizeof(kEngines) / sizeof(kEngines[0]), kTemperatureLabels, FindMemory, FindClock, nullptr,
    ReadVramUsed, OpenBusy};

}  // namespace zelkplat::linux_layer::internal
