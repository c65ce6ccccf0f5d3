// The table of the drivers the layer knows.
#include "platform/linux/sources/drm/driver.h"

#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {
namespace {

// Finds a driver's row by name and an engine's type by name, both by walking these rows in order,
// so an engine name in two rows takes the earlier row's type. The generic row is only the fallback
// and lists no engines.
const DrmDriver* const kDrivers[] = {&kAmdgpuDriver, &kI915Driver, &kXeDriver};

}  // namespace

const DrmDriver& DrmDriverNamed(const char* name, std::size_t length) {
  for (const DrmDriver* driver : kDrivers) {
    if (Equals(name, length, driver->name)) return *driver;
  }
  return kGenericDriver;
}

EngineType EngineTypeOfName(const char* name, std::size_t length) {
  for (const DrmDriver* driver : kDrivers) {
    for (std::size_t i = 0; i < driver->engine_count; ++i) {
      if (Equals(name, length, driver->engines[i].name)) return driver->engines[i].type;
    }
  }
  return d3dkmt::DXGK_ENGINE_TYPE_OTHER;
}

}  // namespace zelkplat::linux_layer::internal
