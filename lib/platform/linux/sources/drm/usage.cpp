#include "platform/linux/sources/drm/usage.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/sources/drm/driver.h"

namespace zelkplat::linux_layer::internal {

int NodeLayout::Find(const char* name, std::size_t length) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (std::strlen(names[i]) == length && std::memcmp(names[i], name, length) == 0) return static_cast<int>(i);
  }
  return -1;
}

void NodeLayout::Add(const char* name, std::size_t length) {
  if (count == kMaxNodes || length == 0 || length >= kMaxEngineName || Find(name, length) >= 0) return;
  std::memcpy(names[count], name, length);
  names[count][length] = '\0';
  types[count] = EngineTypeOfName(name, length);
  ++count;
}

void DrmUsage::SetLayouts(const NodeLayout* layouts, std::size_t device_count) {
  device_count_ = std::min(device_count, kMaxDevices);
  for (std::size_t i = 0; i < device_count_; ++i) layouts_[i] = layouts[i];
}

void DrmUsage::BeginPass(std::uint64_t now_ns) {
  ++pass_;
  now_ns_ = now_ns;
  in_group_ = false;
}

DrmUsage::Client& DrmUsage::FindOrAddClient(std::size_t device, const Fdinfo& info, std::uint32_t pid, int fd,
                                            bool& is_new) {
  const bool by_fd = !info.has_client_id;
  for (Client& c : clients_) {
    if (c.device != device || c.by_fd != by_fd) continue;
    if (by_fd ? (c.pid == pid && c.fd == fd) : c.id == info.client_id) {
      is_new = false;
      return c;
    }
  }
  is_new = true;
  clients_.emplace_back();
  Client& c = clients_.back();
  c.device = device;
  c.by_fd = by_fd;
  c.id = info.client_id;
  c.pid = pid;
  c.fd = fd;
  return c;
}

DrmUsage::Process& DrmUsage::FindOrAddProcess(std::uint32_t pid, std::uint64_t start_ticks) {
  for (Process& p : processes_) {
    if (p.pid == pid) {
      if (p.start_ticks != start_ticks) p = Process{pid, start_ticks, {}};  // the PID was reused
      return p;
    }
  }
  processes_.emplace_back();
  processes_.back().pid = pid;
  processes_.back().start_ticks = start_ticks;
  return processes_.back();
}

// The growth of each engine of the client since the pass that saw it last.
// Busy time in ns grows by its difference; a cycles-only engine busy for
// d cycles of D cycles of the GPU's clock was busy d / D of the wall time
// between the two readings. Either kind is per engine of its class, so it
// is divided by the class's capacity.
void DrmUsage::Measure(Client& c, const Fdinfo& info, bool is_new) {
  const std::uint64_t wall_ns = is_new ? 0 : now_ns_ - c.last_ns;
  const NodeLayout& layout = layouts_[c.device];
  std::fill(std::begin(c.growth), std::end(c.growth), 0);
  for (std::size_t i = 0; i < info.engine_count; ++i) {
    const FdinfoEngine& e = info.engines[i];
    const int node = layout.Find(e.name, e.name_length);
    if (node < 0) continue;
    EngineState& s = c.engines[node];
    std::uint64_t growth = 0;
    if (e.has_ns) {
      // A client already seen that shows an engine for the first time (amdgpu
      // prints one only once it has run) ran on it from 0 since the last pass.
      if (!s.primed && !is_new) s.primed = true;
      if (s.primed && e.busy_ns > s.last) growth = e.busy_ns - s.last;
      // A counter that steps back keeps its highest value: the time it
      // shows again on its way up was already counted.
      if (!s.primed || e.busy_ns > s.last) s.last = e.busy_ns;
      s.primed = true;
    } else if (e.has_cycles && e.has_total_cycles) {
      if (s.primed && e.cycles >= s.last && e.total_cycles > s.last_total) {
        const double fraction =
            static_cast<double>(e.cycles - s.last) / static_cast<double>(e.total_cycles - s.last_total);
        const double busy = fraction * static_cast<double>(wall_ns);
        const double limit = static_cast<double>(wall_ns) * e.capacity;
        growth = static_cast<std::uint64_t>(std::min(busy, limit));
      }
      if (!s.primed || (e.cycles >= s.last && e.total_cycles >= s.last_total)) {
        s.last = e.cycles;
        s.last_total = e.total_cycles;
      }
      s.primed = true;
    } else if (e.has_percent) {
      // The driver's share of its own last span stands for the time since
      // the last reading.
      growth = static_cast<std::uint64_t>(static_cast<double>(wall_ns) * e.percent_hundredths / 10000.0);
    } else {
      continue;
    }
    growth /= e.capacity;
    c.growth[node] += growth;
    c.acc[node] += growth;
  }
  c.has_local = info.has_local_memory;
  c.local_bytes = info.has_local_memory ? info.local_memory_bytes : 0;
  c.local_shared = info.has_local_memory ? info.local_shared_bytes : 0;
  c.gtt_bytes = info.has_gtt_memory ? info.gtt_memory_bytes : 0;
  c.gtt_shared = info.has_gtt_memory ? info.gtt_shared_bytes : 0;
  c.pass = pass_;
  c.last_ns = now_ns_;
}

void DrmUsage::AddFile(std::uint32_t pid, std::uint64_t start_ticks, int fd, std::size_t device, const Fdinfo& info) {
  if (device >= device_count_) return;
  if (!in_group_ || pid != current_pid_ || start_ticks != current_start_) {
    in_group_ = true;
    current_pid_ = pid;
    current_start_ = start_ticks;
    ++marker_;
  }
  bool is_new = false;
  Client& c = FindOrAddClient(device, info, pid, fd, is_new);
  // A client held by several files is read once per pass: its first file
  // measures it, the others only tell who holds it.
  if (is_new || c.pass != pass_) Measure(c, info, is_new);
  if (c.marker == marker_) return;  // this process holds it twice (a dup)
  c.marker = marker_;
  Process& p = FindOrAddProcess(pid, start_ticks);
  for (std::size_t n = 0; n < kMaxNodes; ++n) p.acc[device][n] += c.growth[n];
}

void DrmUsage::EndPass() {
  // A client that no file shows has closed: its time stays in the device's total.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    Client& c = clients_[i];
    if (c.pass != pass_) {
      for (std::size_t n = 0; n < kMaxNodes; ++n) retired_[c.device][n] += c.acc[n];
      continue;
    }
    if (kept != i) clients_[kept] = c;
    ++kept;
  }
  clients_.resize(kept);
  in_group_ = false;
}

void DrmUsage::ForgetProcess(std::uint32_t pid) {
  processes_.erase(
      std::remove_if(processes_.begin(), processes_.end(), [pid](const Process& p) { return p.pid == pid; }),
      processes_.end());
}

void DrmUsage::SetDeviceNodeBusyNs(std::size_t device, std::size_t node, std::uint64_t ns) {
  if (device >= kMaxDevices || node >= kMaxNodes) return;
  has_device_ns_[device][node] = true;
  device_ns_[device][node] = ns;
}

std::uint64_t DrmUsage::NodeBusyNs(std::size_t device, std::size_t node) const {
  if (device >= device_count_ || node >= kMaxNodes) return 0;
  if (has_device_ns_[device][node]) return device_ns_[device][node];
  std::uint64_t total = retired_[device][node];
  for (const Client& c : clients_) {
    if (c.device == device) total += c.acc[node];
  }
  return total;
}

bool DrmUsage::ProcessNodeBusyNs(std::uint32_t pid, std::uint64_t start_ticks, std::size_t device, std::size_t node,
                                 std::uint64_t& out) const {
  if (device >= device_count_ || node >= kMaxNodes) return false;
  for (const Process& p : processes_) {
    if (p.pid == pid && p.start_ticks == start_ticks) {
      out = p.acc[device][node];
      return true;
    }
  }
  return false;
}

void DrmUsage::Memory(std::size_t device, bool& has_local, std::uint64_t& local_bytes, std::uint64_t& gtt_bytes) const {
  has_local = false;
  local_bytes = 0;
  gtt_bytes = 0;
  std::uint64_t local_shared = 0, gtt_shared = 0;
  for (const Client& c : clients_) {
    if (c.device != device) continue;
    has_local = has_local || c.has_local;
    local_bytes += c.local_bytes - c.local_shared;
    gtt_bytes += c.gtt_bytes - c.gtt_shared;
    local_shared = std::max(local_shared, c.local_shared);
    gtt_shared = std::max(gtt_shared, c.gtt_shared);
  }
  local_bytes += local_shared;
  gtt_bytes += gtt_shared;
}

}  // namespace zelkplat::linux_layer::internal
