// A device's own busy counters, where reading them keeps nothing of the
// device awake between readings: a busy-percent file for the 3D node
// (amdgpu's gpu_busy_percent), or the counters the driver's row opens
// (driver.h: the i915 PMU per engine class). Unlike the sum over DRM clients they
// count every client, also those of other users whose fdinfo this process
// cannot read. A node with such a counter takes its running time from it;
// every other node keeps the clients' sum (and the layer notes once in the
// debug-output log when unreadable clients are left out of it).
//
// What each path holds, from the drivers' sources:
// - xe PMU (xe_pmu.c): xe_pmu_event_init takes a runtime-PM reference
//   (xe_pm_runtime_get) for every event and, for engine-active-ticks and
//   engine-total-ticks, a GT forcewake reference (event_gt_forcewake,
//   xe_force_wake_get with XE_FW_GT); both are dropped only in
//   xe_pmu_event_destroy, when the event is closed. An open engine event thus
//   keeps its GT out of C6, and since a perf count starts at 0 when the event
//   is enabled, opening one per reading gives no cumulative figure either. So
//   xe's PMU is not used: its engines come from the clients' fdinfo.
// - i915 PMU (i915_pmu.c): i915_pmu_event_init takes only a reference on the
//   DRM device (drm_dev_get, dropped in i915_pmu_event_destroy). With the
//   scheduler's busy stats the busy value is the engine's own busy time
//   (intel_engine_get_busy_time) and pmu_needs_timer leaves the sampling
//   timer off for it; without them the timer samples only while the GT is
//   unparked and only engines that are awake (intel_engine_pm_get_if_awake).
//   Kept open from discovery to shutdown, it holds nothing that keeps the GT
//   awake.
// - amdgpu gpu_busy_percent (amdgpu_pm.c, amdgpu_get_gpu_busy_percent): each
//   read takes and drops a runtime-PM reference; nothing is held between
//   reads. Older kernels take it with pm_runtime_get_sync, which resumes a
//   runtime-suspended GPU; newer ones with amdgpu_pm_get_access_if_active,
//   which refuses the read instead. So the file is not read while the
//   device's power/runtime_status says "suspended" (it is idle then), and a
//   refused read counts nothing for its interval.
// - fdinfo (drm_file.c's drm_show_fdinfo and the drivers' show_fdinfo):
//   amdgpu and i915 print software counters and touch no power state; xe's
//   show_run_ticks takes a runtime-PM and a forcewake reference to read the
//   GPU timestamp and drops both before it returns. Nothing is held between
//   readings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/sources/drm/devices.h"
#include "platform/linux/sources/drm/perf_events.h"
#include "platform/linux/sources/drm/usage.h"

namespace zelkplat::linux_layer::internal {

class DeviceBusy {
 public:
  DeviceBusy() = default;
  ~DeviceBusy() { Stop(); }
  DeviceBusy(const DeviceBusy&) = delete;
  DeviceBusy& operator=(const DeviceBusy&) = delete;
  DeviceBusy& operator=(DeviceBusy&& other) noexcept;

  // Finds the counters of every device below the sys root and opens them
  // (i915's PMU where perf_event_open is permitted). May allocate.
  void Start(const std::vector<GpuDevice>& devices);
  // Reads every counter at now_ns and gives usage the busy time per node,
  // per engine of the node's class. Allocates nothing.
  void Read(std::uint64_t now_ns, DrmUsage& usage);
  // Closes the counters.
  void Stop();

  // Whether the device's node runs on its own counter.
  bool Counts(std::size_t device, std::size_t node) const;

  // For the drivers' open_busy (driver.h), during Start: the perf calls to
  // open counters with, and a counter opened, busy time in ns, counted as
  // one instance of the node.
  const PerfCalls& perf() const { return *perf_; }
  void AddPmuNs(std::size_t device, std::size_t node, int fd);

 private:
  enum class Kind : std::uint8_t { kPercentFile, kPmuNs };
  static constexpr std::size_t kNoPath = static_cast<std::size_t>(-1);
  struct Counter {
    Kind kind = Kind::kPmuNs;
    std::size_t device = 0;
    std::size_t node = 0;
    int fd = -1;                   // the PMU counter, busy ns
    std::size_t path = 0;          // index into paths_ for a percent file
    std::size_t status = kNoPath;  // its device's power/runtime_status, where sysfs has one
    bool primed = false;
    std::uint64_t last = 0, last_ns = 0;
  };

  // A counter of the kind for the device's node, counted as one of its instances.
  Counter& AddCounter(Kind kind, std::size_t device, std::size_t node);
  void AddPercentFile(std::size_t device, std::size_t node, const GpuDevice& d);
  bool Suspended(const Counter& c);
  bool Growth(Counter& c, std::uint64_t now_ns, std::uint64_t& growth_ns);

  const PerfCalls* perf_ = &PerfEventCalls();
  std::vector<Counter> counters_;
  std::vector<std::string> paths_;
  std::uint32_t instances_[kMaxDevices][kMaxNodes] = {};
  std::uint64_t busy_ns_[kMaxDevices][kMaxNodes] = {};
};

}  // namespace zelkplat::linux_layer::internal
