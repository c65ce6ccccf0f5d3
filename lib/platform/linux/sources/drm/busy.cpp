#include "platform/linux/sources/drm/busy.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {

DeviceBusy& DeviceBusy::operator=(DeviceBusy&& other) noexcept {
  if (this != &other) {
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
    if (c.fd >= 0) perf_->close(c.fd);
    if (c.total_fd >= 0) perf_->close(c.total_fd);
  }
  counters_.clear();
  paths_.clear();
  std::memset(instances_, 0, sizeof(instances_));
  std::memset(busy_ns_, 0, sizeof(busy_ns_));
}

bool DeviceBusy::Counts(std::size_t device, std::size_t node) const {
  return device < kMaxDevices && node < kMaxNodes && instances_[device][node] > 0;
}

void DeviceBusy::AddPercentFile(std::size_t device, std::size_t node, const std::string& path) {
  AddCounter(Kind::kPercentFile, device, node).path = paths_.size();
  paths_.push_back(path);
}

DeviceBusy::Counter& DeviceBusy::AddCounter(Kind kind, std::size_t device, std::size_t node) {
  Counter c;
  c.kind = kind;
  c.device = device;
  c.node = node;
  counters_.push_back(c);
  ++instances_[device][node];
  return counters_.back();
}

void DeviceBusy::AddPmuNs(std::size_t device, std::size_t node, int fd) {
  AddCounter(Kind::kPmuNs, device, node).fd = fd;
}

void DeviceBusy::AddPmuTicks(std::size_t device, std::size_t node, int active_fd, int total_fd) {
  Counter& c = AddCounter(Kind::kPmuTicks, device, node);
  c.fd = active_fd;
  c.total_fd = total_fd;
}

void DeviceBusy::Start(const std::vector<GpuDevice>& devices) {
  Stop();
  perf_ = &PerfEventCalls();  // the counters are read and closed by the calls that opened them
  PathBuffer base;
  if (!BuildPath(base, Root::kSys, "/bus/event_source/devices")) return;
  const std::string pmus = base;
  for (std::size_t device = 0; device < devices.size() && device < kMaxDevices; ++device) {
    const GpuDevice& d = devices[device];
    if (!d.busy_percent_path.empty()) {
      for (std::size_t node = 0; node < d.nodes.count; ++node) {
        if (d.nodes.types[node] == d3dkmt::DXGK_ENGINE_TYPE_3D) {
          AddPercentFile(device, node, d.busy_percent_path);
          break;
        }
      }
    } else if (const auto open_busy = DrmDriverNamed(d.driver).open_busy) {
      open_busy(*this, device, d, pmus);
    }
  }
}

bool DeviceBusy::Growth(Counter& c, std::uint64_t now_ns, std::uint64_t& growth_ns) {
  growth_ns = 0;
  const PerfCalls& perf = *perf_;
  std::uint64_t value = 0, total = 0;
  switch (c.kind) {
    case Kind::kPercentFile:
      if (!ReadDecimalFile(paths_[c.path].c_str(), value)) return false;
      // The busy share since the last reading, as the driver's last sample gives it.
      if (c.primed) growth_ns = std::min<std::uint64_t>(value, 100) * (now_ns - c.last_ns) / 100;
      break;
    case Kind::kPmuNs:
      if (!perf.read(c.fd, value)) return false;
      if (c.primed && value > c.last) growth_ns = value - c.last;
      if (c.primed && value < c.last) value = c.last;  // never back
      break;
    case Kind::kPmuTicks:
      if (!perf.read(c.fd, value) || !perf.read(c.total_fd, total)) return false;
      if (c.primed && value >= c.last && total > c.last_total) {
        const double fraction = static_cast<double>(value - c.last) / static_cast<double>(total - c.last_total);
        growth_ns = static_cast<std::uint64_t>(std::min(fraction, 1.0) * static_cast<double>(now_ns - c.last_ns));
      }
      break;
  }
  c.primed = true;
  c.last = value;
  c.last_total = total;
  c.last_ns = now_ns;
  return true;
}

void DeviceBusy::Read(std::uint64_t now_ns, DrmUsage& usage) {
  if (counters_.empty()) return;
  for (Counter& c : counters_) {
    std::uint64_t growth = 0;
    if (Growth(c, now_ns, growth)) busy_ns_[c.device][c.node] += growth / instances_[c.device][c.node];
  }
  for (std::size_t device = 0; device < kMaxDevices; ++device) {
    for (std::size_t node = 0; node < kMaxNodes; ++node) {
      if (instances_[device][node] > 0) usage.SetDeviceNodeBusyNs(device, node, busy_ns_[device][node]);
    }
  }
}

}  // namespace zelkplat::linux_layer::internal
