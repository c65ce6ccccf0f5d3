// A device's own busy counters, where its driver offers them: a busy-percent
// file for the 3D node (amdgpu's gpu_busy_percent), or the counters the
// driver's row opens (driver.h: the i915 and xe perf PMUs per engine class). Unlike the sum over DRM clients they count every client, also those
// of other users whose fdinfo this process cannot read. A node with such a
// counter takes its running time from it; every other node keeps the client sum.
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
  // (a PMU where perf_event_open is permitted). May allocate.
  void Start(const std::vector<GpuDevice>& devices);
  // Reads every counter at now_ns and gives usage the busy time per node,
  // per engine of the node's class. Allocates nothing.
  void Read(std::uint64_t now_ns, DrmUsage& usage);
  // Closes the counters.
  void Stop();

  // Whether the device's node runs on its own counter.
  bool Counts(std::size_t device, std::size_t node) const;

  // For the drivers' open_busy (driver.h), during Start: the perf calls to
  // open counters with, and the counters opened, each counted as one
  // instance of the node: busy time in ns, or active and total ticks.
  const PerfCalls& perf() const { return *perf_; }
  void AddPmuNs(std::size_t device, std::size_t node, int fd);
  void AddPmuTicks(std::size_t device, std::size_t node, int active_fd, int total_fd);

 private:
  enum class Kind : std::uint8_t { kPercentFile, kPmuNs, kPmuTicks };
  struct Counter {
    Kind kind = Kind::kPmuNs;
    std::size_t device = 0;
    std::size_t node = 0;
    int fd = -1;        // the PMU counter: busy ns, or active ticks
    int total_fd = -1;  // total ticks
    std::size_t path = 0;  // index into paths_ for a percent file
    bool primed = false;
    std::uint64_t last = 0, last_total = 0, last_ns = 0;
  };

  // A counter of the kind for the device's node, counted as one of its instances.
  Counter& AddCounter(Kind kind, std::size_t device, std::size_t node);
  void AddPercentFile(std::size_t device, std::size_t node, const std::string& path);
  bool Growth(Counter& c, std::uint64_t now_ns, std::uint64_t& growth_ns);

  const PerfCalls* perf_ = &PerfEventCalls();
  std::vector<Counter> counters_;
  std::vector<std::string> paths_;
  std::uint32_t instances_[kMaxDevices][kMaxNodes] = {};
  std::uint64_t busy_ns_[kMaxDevices][kMaxNodes] = {};
};

}  // namespace zelkplat::linux_layer::internal
