// What the layer knows of each DRM driver, one row per driver: the engines
// its fdinfo names and their node kinds, the hwmon sensor that stands for the
// GPU, and what it finds at discovery (local memory, its own busy counters,
// clocks, quirks of a part), each read per tick through the paths found.
//
// Each driver's row and functions are in a file of its own: amdgpu.cpp,
// i915.cpp, xe.cpp, and generic.cpp for every other driver (nouveau among
// them), whose engines come from fdinfo alone and whose files are found by
// the names the known drivers give them. A new driver is one new file
// and one row in drivers.cpp. What all drivers share stays shared: the fdinfo
// sweep (files.h), the client bookkeeping (usage.h), the sysfs discovery
// (devices.h), the busy counters' arithmetic (busy.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/linux/sources/drm/text.h"

namespace zelkplat::linux_layer::internal {

struct GpuDevice;
class DeviceBusy;

// An engine class as the driver's fdinfo names it (the part after
// "drm-engine-" or "drm-cycles-"), with the node engine type it stands for.
struct DrmEngine {
  const char* name;
  EngineType type;
};

struct DrmDriver {
  const char* name;  // the DRIVER of the device's uevent; "" for the generic row
  // The engine classes it reports, in node order.
  const DrmEngine* engines;
  std::size_t engine_count;
  // The labels of the hwmon sensor that stands for the GPU, in order of
  // preference, null-terminated (at most four); without one, the unlabelled
  // sensor of the lowest index.
  const char* const* temperature_labels;
  // At discovery, after the generic part (identity, nodes, render node):
  // where the local memory is told of, where the clocks are (true when
  // found), and anything else of the driver: its own busy file, node kinds
  // that depend on the part. Null: nothing.
  void (*find_memory)(GpuDevice& device);
  bool (*find_clock)(GpuDevice& device);
  void (*discover)(GpuDevice& device);
  // The local memory in use, per tick. Null: the driver tells of none.
  bool (*read_vram_used)(const GpuDevice& device, std::uint64_t& bytes);
  // Opens the device's own busy counters below pmu_root (the perf PMUs of
  // /sys/bus/event_source/devices). Null: none beyond a busy file.
  void (*open_busy)(DeviceBusy& busy, std::size_t index, const GpuDevice& device, const std::string& pmu_root);
};

extern const DrmDriver kAmdgpuDriver;   // amdgpu.cpp
extern const DrmDriver kI915Driver;     // i915.cpp
extern const DrmDriver kXeDriver;       // xe.cpp
extern const DrmDriver kGenericDriver;  // generic.cpp

// The row of the driver named so, else the generic row.
const DrmDriver& DrmDriverNamed(const char* name, std::size_t length);
inline const DrmDriver& DrmDriverNamed(const std::string& name) { return DrmDriverNamed(name.data(), name.size()); }

// The engine type of an fdinfo engine name, as any driver's row gives it
// (amdgpu's gfx, dec, enc, dma; i915's render, video, copy, video-enhance;
// xe's rcs, vcs, bcs, vecs). Any other name is DXGK_ENGINE_TYPE_OTHER.
EngineType EngineTypeOfName(const char* name, std::size_t length);

}  // namespace zelkplat::linux_layer::internal
