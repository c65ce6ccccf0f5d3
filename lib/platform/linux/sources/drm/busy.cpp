/*
 * Turns device counters into busy nanoseconds per device node. Start opens the counters and
 * records which node each belongs to; Read then asks Growth for the time added since the last
 * reading, averages it over the node's counters and hands the running sums to usage. A counter's
 * first successful reading only sets its starting point. Descriptors must be closed through the
 * same call table that opened them, which is why Stop precedes every change of perf_.
 */
#include "platform/linux/sources/drm/busy.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {

DeviceBusy& DeviceBusy::operator=(DeviceBusy&& other) noexcept {
  if (this != &other) {
    // Closes this object's own descriptors and empties its lists, so the swaps leave other with no
    // counters and its destructor closes nothing that now belongs here.
    Stop();
    counters_.swap(other.counters_);
    paths_.swap(other.paths_);
    std::swap(perf_, other.perf_);
    std::memcpy(instances_, other.instances_, sizeof(instances_));
    std::memcpy(busy_ns_, other.busy_ns_, sizeof(busy_ns_));
  }
  return *this;
}

void DeviceBusy::Stop() {
  for (Counter& c : counters_) {
    // Percent-file counters keep fd at -1 and have nothing to close.
    if (c.fd >= 0) perf_->close(c.fd);
  }
  counters_.clear();
  paths_.clear();
  std::memset(instances_, 0, sizeof(instances_));
  std::memset(busy_ns_, 0, sizeof(busy_ns_));
}

bool DeviceBusy::Counts(std::size_t device, std::size_t node) const {
  return device < kMaxDevices && node < kMaxNodes && instances_[device][node] > 0;
}

void DeviceBusy::AddPercentFile(std::size_t device, std::size_t node, const GpuDevice& d) {
  Counter& c = AddCounter(Kind::kPercentFile, device, node);
  // Paths are held as indices because paths_ may reallocate as it grows. The reference c stays
  // valid, since counters_ does not grow again here.
  c.path = paths_.size();
  paths_.push_back(d.busy_percent_path);
  const std::string status = d.device_dir + "/power/runtime_status";
  char probe[16];
  if (ReadSmallFile(status.c_str(), probe, sizeof(probe)) > 0) {
    c.status = paths_.size();
    paths_.push_back(status);
  }
}

DeviceBusy::Counter& DeviceBusy::AddCounter(Kind kind, std::size_t device, std::size_t node) {
  Counter c;
  c.kind = kind;
  c.device = device;
  c.node = node;
  counters_.push_back(c);
  // This count is the divisor in Read. Device and node index the array directly, so they must be
  // below kMaxDevices and kMaxNodes.
  ++instances_[device][node];
  return counters_.back();
}

void DeviceBusy::AddPmuNs(std::size_t device, std::size_t node, int fd) {
  AddCounter(Kind::kPmuNs, device, node).fd = fd;
}

void DeviceBusy::Start(const std::vector<GpuDevice>& devices) {
  Stop();
  perf_ = &PerfEventCalls();  // the counters are read and closed by the calls that opened them
  PathBuffer base;
  if (!BuildPath(base, Root::kSys, "/bus/event_source/devices")) return;
  const std::string pmus = base;
  for (std::size_t device = 0; device < devices.size() && device < kMaxDevices; ++device) {
    const GpuDevice& d = devices[device];
    // A percent file takes precedence over the driver's open_busy, and only the first 3D node gets
    // it.
    if (!d.busy_percent_path.empty()) {
      for (std::size_t node = 0; node < d.nodes.count; ++node) {
        if (d.nodes.types[node] == d3dkmt::DXGK_ENGINE_TYPE_3D) {
          AddPercentFile(device, node, d);
          break;
        }
      }
    } else if (const auto open_busy = DrmDriverNamed(d.driver).open_busy) {
      open_busy(*this, device, d, pmus);
    }
  }
}

// A runtime-suspended device did no work; reading its percent file could
// wake it (pm_runtime_get_sync on older kernels).
bool DeviceBusy::Suspended(const Counter& c) {
  if (c.status == kNoPath) return false;
  char text[32];
  const long n = ReadSmallFile(paths_[c.status].c_str(), text, sizeof(text));
  return n > 0 && StartsWith(text, static_cast<std::size_t>(n), "suspended");
}

bool DeviceBusy::Growth(Counter& c, std::uint64_t now_ns, std::uint64_t& growth_ns) {
  growth_ns = 0;
  const PerfCalls& perf = *perf_;
  std::uint64_t value = 0;
  switch (c.kind) {
    // The percentage is capped at 100 and applied to the time since the last reading: 40 over
    // 1,000,000,000 ns adds 400,000,000 ns.
    case Kind::kPercentFile:
      if (Suspended(c)) {
        c.primed = true;  // idle since the last reading
        c.last_ns = now_ns;
        return true;
      }
      if (!ReadDecimalFile(paths_[c.path].c_str(), value)) {
        // Refused (a device suspending, a reset): this interval counts
        // nothing, rather than the next reading's share standing for it too.
        c.last_ns = now_ns;
        return false;
      }
      // The busy share since the last reading, as the driver's last sample gives it.
      if (c.primed) growth_ns = std::min<std::uint64_t>(value, 100) * (now_ns - c.last_ns) / 100;
      break;
    case Kind::kPmuNs:
      // A failed read leaves last alone, so the next good one also covers the gap, the counter
      // being cumulative.
      if (!perf.read(c.fd, value)) return false;
      if (c.primed && value > c.last) growth_ns = value - c.last;
      // Holds the highest value seen: after 100, a reading of 90 adds nothing, and a later 105
      // adds 5.
      if (c.primed && value < c.last) value = c.last;  // never back
      break;
  }
  c.primed = true;
  c.last = value;
  c.last_ns = now_ns;
  return true;
}

void DeviceBusy::Read(std::uint64_t now_ns, DrmUsage& usage) {
  if (counters_.empty()) return;
  for (Counter& c : counters_) {
    std::uint64_t growth = 0;
    // Two engines of one class, each busy for 10 ms, give the node 10 ms and not 20.
    if (Growth(c, now_ns, growth)) busy_ns_[c.device][c.node] += growth / instances_[c.device][c.node];
  }
  for (std::size_t device = 0; device < kMaxDevices; ++device) {
    for (std::size_t node = 0; node < kMaxNodes; ++node) {
      // A node whose counters failed this time still reports its earlier sum; nodes without
      // counters are left untouched.
      if (instances_[device][node] > 0) usage.SetDeviceNodeBusyNs(device, node, busy_ns_[device][node]);
    }
  }
}

}  // namespace zelkplat::linux_layer::internal
