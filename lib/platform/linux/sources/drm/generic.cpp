// Every driver without a row of its own (nouveau, and any driver that prints
// the kernel's DRM usage keys): engines as its fdinfo shows them, and the
// driver files that the known drivers' rows find, by their names: the layer
// reads keys, not driver names. A device's own counters and the render-node
// queries are asked of the drivers that have them only.
#include "platform/linux/sources/drm/devices.h"
#include "platform/linux/sources/drm/driver.h"

namespace zelkplat::linux_layer::internal {
namespace {

const char* const kTemperatureLabels[] = {"edge", "junction", "pkg", nullptr};

// The memory files are amdgpu's names; the queries are the drivers' own.
void FindMemory(GpuDevice& d) { kAmdgpuDriver.find_memory(d); }

bool FindClock(GpuDevice& d) {
  for (const DrmDriver* row : {&kAmdgpuDriver, &kI915Driver, &kXeDriver}) {
    if (row->find_clock(d)) return true;
  }
  return false;
}

}  // namespace

const DrmDriver kGenericDriver = {"",      nullptr,          0,      kTemperatureLabels, FindMemory, FindClock,
                                  nullptr, ReadVramUsedFile, nullptr};

}  // namespace zelkplat::linux_layer::internal
