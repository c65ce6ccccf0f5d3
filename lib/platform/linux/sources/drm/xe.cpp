// xe: engines rcs, bcs, vcs, vecs and ccs, busy in cycles in its fdinfo;
// local memory from the region query on its render node (queries.h); the
// actual and the RP0 clock per GT; the "pkg" sensor.
#include <cstring>

#include "platform/linux/sources/drm/devices.h"
#include "platform/linux/sources/drm/driver.h"
#include "platform/linux/sources/drm/queries.h"

namespace zelkplat::linux_layer::internal {
namespace {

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

}  // namespace

// No busy counters of its own: xe's PMU engine events hold a GT forcewake
// while open (busy.h), so the clients' fdinfo serves.
const DrmDriver kXeDriver = {"xe",    kEngines,     kEngineCount, kTemperatureLabels, FindMemory, FindClock,
                             nullptr, ReadVramUsed, nullptr};

}  // namespace zelkplat::linux_layer::internal
