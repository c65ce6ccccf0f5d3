#include "platform/linux/sources/drm/busy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/linux/sources/drm/queries.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {
namespace {

constexpr std::uint32_t kMaxInstances = 8;  // engines of one class on one GT
constexpr std::uint32_t kMaxGts = 4;
// A bound on the descriptors one device's PMU may hold.
constexpr std::size_t kMaxPmuDescriptors = 32;

// The /sys/bus/event_source name of a device's PMU: the driver's name and,
// for a discrete card, the PCI slot with its colons as underscores.
std::string PmuName(const char* driver, const PciAddress& pci) {
  char name[64];
  std::snprintf(name, sizeof(name), "%s_%04x_%02x_%02x.%x", driver, pci.domain, pci.bus, pci.device, pci.function);
  return name;
}

struct PmuDevice {
  std::uint32_t type = 0;
  int cpu = 0;
};

bool ReadPmu(const std::string& dir, PmuDevice& out) {
  std::uint64_t type = 0;
  if (!ReadDecimalFile((dir + "/type").c_str(), type) || type > 0xFFFFFFFFu) return false;
  out.type = static_cast<std::uint32_t>(type);
  char text[256];
  const long n = ReadSmallFile((dir + "/cpumask").c_str(), text, sizeof(text));
  std::vector<std::uint32_t> cpus;
  out.cpu = n > 0 && ParseCpuList(text, static_cast<std::size_t>(n), cpus) && !cpus.empty()
                ? static_cast<int>(cpus.front())
                : 0;
  return true;
}

bool ReadEventTerm(const std::string& path, const char* term, std::uint64_t& value) {
  char text[256];
  const long n = ReadSmallFile(path.c_str(), text, sizeof(text));
  return n > 0 && PmuEventTerm(text, static_cast<std::size_t>(n), term, value);
}

bool ReadFormatShift(const std::string& path, std::uint32_t& shift) {
  char text[64];
  const long n = ReadSmallFile(path.c_str(), text, sizeof(text));
  return n > 0 && PmuFormatShift(text, static_cast<std::size_t>(n), shift);
}

// i915's PMU names its engines by class: rcs0-busy, vcs1-busy, ...
const char* I915EventClass(const char* node) {
  static const struct {
    const char* node;
    const char* pmu;
  } kClasses[] = {{"render", "rcs"}, {"copy", "bcs"}, {"video", "vcs"}, {"video-enhance", "vecs"}, {"compute", "ccs"}};
  for (const auto& c : kClasses) {
    if (std::strcmp(node, c.node) == 0) return c.pmu;
  }
  return nullptr;
}

// xe's engine classes as its uapi numbers them.
int XeEngineClass(const char* node) {
  static const char* const kClasses[] = {"rcs", "bcs", "vcs", "vecs", "ccs"};
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(node, kClasses[i]) == 0) return i;
  }
  return -1;
}

}  // namespace

bool PmuEventTerm(const char* text, std::size_t length, const char* term, std::uint64_t& value) {
  const std::size_t term_length = std::strlen(term);
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* item = p;
    while (p < end && *p != ',' && *p != '\n') ++p;
    const char* item_end = p;
    if (p < end) ++p;
    if (static_cast<std::size_t>(item_end - item) <= term_length + 1 || std::memcmp(item, term, term_length) != 0 ||
        item[term_length] != '=') {
      continue;
    }
    const char* v = item + term_length + 1;
    std::uint64_t n = 0;
    bool ok;
    if (item_end - v > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
      v += 2;
      ok = ParseHexDigits(v, item_end, 16, n);
    } else {
      ok = v < item_end && IsDigit(*v) && ParseU64(v, item_end, n);
    }
    if (!ok || v != item_end) return false;
    value = n;
    return true;
  }
  return false;
}

bool PmuFormatShift(const char* text, std::size_t length, std::uint32_t& shift) {
  static const char kPrefix[] = "config:";
  if (length < sizeof(kPrefix) || std::memcmp(text, kPrefix, sizeof(kPrefix) - 1) != 0) return false;
  const char* p = text + sizeof(kPrefix) - 1;
  std::uint64_t bit = 0;
  if (!ParseU64(p, text + length, bit) || bit > 63) return false;
  shift = static_cast<std::uint32_t>(bit);
  return true;
}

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

void DeviceBusy::OpenI915Pmu(std::size_t device, const GpuDevice& d, const std::string& pmu_dir) {
  PmuDevice pmu;
  if (!ReadPmu(pmu_dir, pmu)) return;
  const PerfCalls& perf = *perf_;
  std::size_t opened = 0;
  for (std::size_t node = 0; node < d.nodes.count && node < kMaxNodes; ++node) {
    const char* cls = I915EventClass(d.nodes.names[node]);
    if (cls == nullptr) continue;
    for (std::uint32_t i = 0; i < kMaxInstances && opened < kMaxPmuDescriptors; ++i) {
      char event[64];
      std::snprintf(event, sizeof(event), "/events/%s%u-busy", cls, i);
      std::uint64_t config = 0;
      if (!ReadEventTerm(pmu_dir + event, "config", config)) break;
      const int fd = perf.open(pmu.type, config, pmu.cpu);
      if (fd < 0) {
        if (opened == 0) return;  // not permitted here: the clients' sum serves
        break;
      }
      AddCounter(Kind::kPmuNs, device, node).fd = fd;
      ++opened;
    }
  }
}

void DeviceBusy::OpenXePmu(std::size_t device, const GpuDevice& d, const std::string& pmu_dir) {
  PmuDevice pmu;
  if (!ReadPmu(pmu_dir, pmu)) return;
  std::uint64_t active = 0, total = 0;
  std::uint32_t gt_shift = 0, class_shift = 0, instance_shift = 0, event_shift = 0;
  if (!ReadEventTerm(pmu_dir + "/events/engine-active-ticks", "event", active) ||
      !ReadEventTerm(pmu_dir + "/events/engine-total-ticks", "event", total) ||
      !ReadFormatShift(pmu_dir + "/format/gt", gt_shift) ||
      !ReadFormatShift(pmu_dir + "/format/engine_class", class_shift) ||
      !ReadFormatShift(pmu_dir + "/format/engine_instance", instance_shift) ||
      !ReadFormatShift(pmu_dir + "/format/event", event_shift)) {
    return;
  }
  const PerfCalls& perf = *perf_;
  std::size_t opened = 0;
  bool refused = false;
  for (std::size_t node = 0; node < d.nodes.count && node < kMaxNodes && !refused; ++node) {
    const int cls = XeEngineClass(d.nodes.names[node]);
    if (cls < 0) continue;
    // The media engines live on a GT of their own on newer parts: every GT is asked.
    for (std::uint32_t gt = 0; gt < kMaxGts && !refused; ++gt) {
      for (std::uint32_t i = 0; i < kMaxInstances && opened + 2 <= kMaxPmuDescriptors; ++i) {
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
        Counter& c = AddCounter(Kind::kPmuTicks, device, node);
        c.fd = a;
        c.total_fd = t;
        opened += 2;
      }
    }
  }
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
    } else if (d.driver == "i915") {
      std::string dir = pmus + "/" + PmuName("i915", d.pci);
      char probe[16];
      // An integrated GPU (always at 00:02.0) has the plain "i915" PMU.
      const bool integrated = d.pci.domain == 0 && d.pci.bus == 0 && d.pci.device == 2 && d.pci.function == 0;
      if (ReadSmallFile((dir + "/type").c_str(), probe, sizeof(probe)) <= 0 && integrated) dir = pmus + "/i915";
      OpenI915Pmu(device, d, dir);
    } else if (d.driver == "xe") {
      OpenXePmu(device, d, pmus + "/" + PmuName("xe", d.pci));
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
