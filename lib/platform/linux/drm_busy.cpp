#include "platform/linux/drm_busy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/linux/drm_queries.h"
#include "platform/linux/proc_sys.h"
#include "platform/linux/text_scan.h"

namespace zelkplat::linux_layer::internal {
namespace {

constexpr std::uint32_t kMaxInstances = 8;  // engines of one class on one GT
// A bound on the descriptors one device's PMU may hold.
constexpr std::size_t kMaxPmuDescriptors = 32;

// The /sys/bus/event_source name of a device's PMU: the driver's name and,
// for a discrete card, the PCI slot with its colons as underscores.
std::string PmuName(const char* driver, const PciAddress& pci) {
  char name[64];
  // An xe card at 0000:03:00.0 gives "xe_0000_03_00.0": the dot before the function stays.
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
  // The first CPU of the mask is the one the counters are opened on; CPU 0 stands in when the file
  // is missing, empty or does not parse. Only an unusable type fails the whole PMU.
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
    // An item must hold the term, '=' and at least one more character. Testing the '=' keeps
    // "config" from matching "config1=5", where the byte at index 6 is '1'.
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
    // A term with a malformed value ends the search; value is written only on success.
    if (!ok || v != item_end) return false;
    value = n;
    return true;
  }
  return false;
}

DeviceBusy& DeviceBusy::operator=(DeviceBusy&& other) noexcept {
  if (this != &other) {
    // Closing first leaves this object's vectors empty, so the swap hands other nothing to close
    // and each descriptor keeps one owner. perf_ moves along because Stop must close with the
    // calls that opened the descriptors.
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
  c.path = paths_.size();
  paths_.push_back(d.busy_percent_path);
  const std::string status = d.device_dir + "/power/runtime_status";
  char probe[16];
  if (ReadSmallFile(status.c_str(), probe, sizeof(probe)) > 0) {
    c.status = paths_.size();
    paths_.push_back(status);
  }
}

// The reference points into counters_ and lasts only until the next call, whose push_back may move
// the elements; callers fill in the path or descriptors at once.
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
      // A refusal after some counters are open ends only this class; those already open stay in
      // use.
      if (fd < 0) {
        if (opened == 0) return;  // not permitted here: the clients' sum serves
        break;
      }
      AddCounter(Kind::kPmuNs, device, node).fd = fd;
      ++opened;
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
          AddPercentFile(device, node, d);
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
    }
    // xe: its PMU's engine events hold a GT forcewake while open (above); the
    // clients' fdinfo serves.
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
      if (!perf.read(c.fd, value)) return false;
      if (c.primed && value > c.last) growth_ns = value - c.last;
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
    // Dividing makes the sum an average over the node's engines: gains of 600 and 200 ms on two of
    // them add 300 + 100 = 400 ms. The divisor is at least 1, since AddCounter raised it for this
    // very counter.
    if (Growth(c, now_ns, growth)) busy_ns_[c.device][c.node] += growth / instances_[c.device][c.node];
  }
  for (std::size_t device = 0; device < kMaxDevices; ++device) {
    for (std::size_t node = 0; node < kMaxNodes; ++node) {
      // The sums are handed over even when a read failed; usage then gets the previous figure
      // again.
      if (instances_[device][node] > 0) usage.SetDeviceNodeBusyNs(device, node, busy_ns_[device][node]);
    }
  }
}

}  // namespace zelkplat::linux_layer::internal
