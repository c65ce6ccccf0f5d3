// xe: engines rcs, bcs, vcs, vecs and ccs, busy in cycles in its fdinfo;
// local memory from the region query on its render node (queries.h); engine
// busyness from the driver's perf PMU in active and total ticks; the actual
// and the RP0 clock per GT; the "pkg" sensor.
#include <cstring>

#include "platform/linux/sources/drm/busy.h"
#include "platform/linux/sources/drm/devices.h"
#include "platform/linux/sources/drm/driver.h"
#include "platform/linux/sources/drm/perf_events.h"
#include "platform/linux/sources/drm/queries.h"

namespace zelkplat::linux_layer::internal {
namespace {

// In the order of the uapi's engine class numbers, which the PMU's config uses.
const DrmEngine kEngines[] = {
    {"rcs", d3dkmt::DXGK_ENGINE_TYPE_3D},           {"bcs", d3dkmt::DXGK_ENGINE_TYPE_COPY},
    {"vcs", d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE}, {"vecs", d3dkmt::DXGK_ENGINE_TYPE_VIDEO_PROCESSING},
    {"ccs", d3dkmt::DXGK_ENGINE_TYPE_OTHER},
};
constexpr std::size_t kEngineCount = sizeof(kEngines) / sizeof(kEngines[0]);

const char* const kTemperatureLabels[] = {"pkg", nullptr};

// No sysfs file gives xe's memory size: the render node answers it.
void FindMemory(GpuDevice& d) {
  if (d.render_node.empty()) return;
  std::uint64_t total = 0, used = 0;
  bool has_used = false;
  if (XeQueryLocalMemory(d.render_node.c_str(), total, has_used, used)) {
    d.vram_total_bytes = total;
    d.vram_used_by_query = has_used;
  }
}

bool FindClock(GpuDevice& d) {
  return FindClockPair(d, d.device_dir, "/tile0/gt0/freq0/act_freq", "/tile0/gt0/freq0/rp0_freq",
                       "/tile0/gt0/freq0/max_freq");
}

bool ReadVramUsed(const GpuDevice& device, std::uint64_t& bytes) {
  if (!device.vram_used_by_query) return false;
  std::uint64_t total = 0;
  bool has_used = false;
  return XeQueryLocalMemory(device.render_node.c_str(), total, has_used, bytes) && has_used;
}

// xe's engine classes as its uapi numbers them.
int EngineClass(const char* node) {
  for (std::size_t i = 0; i < kEngineCount; ++i) {
    if (std::strcmp(node, kEngines[i].name) == 0) return static_cast<int>(i);
  }
  return -1;
}

void OpenBusy(DeviceBusy& busy, std::size_t device, const GpuDevice& d, const std::string& pmus) {
  const std::string pmu_dir = pmus + "/" + PmuName("xe", d.pci);
  PmuDevice pmu;
  if (!ReadPmu(pmu_dir, pmu)) return;
  std::uint64_t active = 0, total = 0;
  std::uint32_t gt_shift = 0, class_shift = 0, instance_shift = 0, event_shift = 0;
  if (!ReadPmuEventTerm(pmu_dir + "/events/engine-active-ticks", "event", active) ||
      !ReadPmuEventTerm(pmu_dir + "/events/engine-total-ticks", "event", total) ||
      !ReadPmuFormatShift(pmu_dir + "/format/gt", gt_shift) ||
      !ReadPmuFormatShift(pmu_dir + "/format/engine_class", class_shift) ||
      !ReadPmuFormatShift(pmu_dir + "/format/engine_instance", instance_shift) ||
      !ReadPmuFormatShift(pmu_dir + "/format/event", event_shift)) {
    return;
  }
  const PerfCalls& perf = busy.perf();
  std::size_t opened = 0;
  bool refused = false;
  for (std::size_t node = 0; node < d.nodes.count && node < kMaxNodes && !refused; ++node) {
    const int cls = EngineClass(d.nodes.names[node]);
    if (cls < 0) continue;
    // The media engines live on a GT of their own on newer parts: every GT is asked.
    for (std::uint32_t gt = 0; gt < kMaxPmuGts && !refused; ++gt) {
      for (std::uint32_t i = 0; i < kMaxPmuInstances && opened + 2 <= kMaxPmuDescriptors; ++i) {
        const std::uint64_t base = (static_cast<std::uint64_t>(gt) << gt_shift) |
                                   (static_cast<std::uint64_t>(cls) << class_shift) |
                                   (static_cast<std::uint64_t>(i) << instance_shift);
        // The two counters are opened and read one after the other; over a
        // tick of a second or more the microseconds between them do not show.
        const int a = perf.open(pmu.type, base | (active << event_shift), pmu.cpu);
        const int t = a >= 0 ? perf.open(pmu.type, base | (total << event_shift), pmu.cpu) : -1;
        if (a < 0 || t < 0) {
          if (a >= 0) perf.close(a);
          // The first refusal of all: not permitted here, the clients' sum serves.
          refused = opened == 0 && gt == 0 && i == 0 && node == 0;
          break;
        }
        busy.AddPmuTicks(device, node, a, t);
        opened += 2;
      }
    }
  }
}

}  // namespace

const DrmDriver kXeDriver = {"xe",    kEngines, kEngineCount, kTemperatureLabels, FindMemory, FindClock, nullptr,
                             ReadVramUsed, OpenBusy};

}  // namespace zelkplat::linux_layer::internal
