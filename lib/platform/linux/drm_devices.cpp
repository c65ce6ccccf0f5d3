/*
 * Finds the PCI GPUs below sysfs's class/drm and works out, for each, its identity, engines,
 * memory size and the files that hold its changing figures. DiscoverDevices first merges the
 * minors of one card into one GpuDevice by PCI address, then sorts, and only then fills in the
 * rest, because some steps need the full set of minors. The Read functions at the end use the
 * paths and flags kept in a GpuDevice, so they search for nothing and return false where discovery
 * found no source. DescribePciDevice gives identity alone for one given address and shares the
 * helpers that discovery uses.
 */
#include "platform/linux/drm_devices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/linux/drm_queries.h"
#include "platform/linux/proc_sys.h"
#include "platform/linux/text_scan.h"

namespace zelkplat::linux_layer::internal {
namespace {

// Tests by reading, so a file that cannot be read counts as absent, while an empty one counts as
// present.
bool Exists(const std::string& path) {
  char text[8];
  return path.size() < kMaxPath && ReadSmallFile(path.c_str(), text, sizeof(text)) >= 0;
}

// "card0", "renderD128": the DRM minors a process opens; not "card0-DP-1"
// (a connector) nor "version".
bool IsMinorName(const std::string& name, bool& is_card) {
  // is_card is set before the digits are checked, so it means something only when the result is
  // true.
  const char* digits = nullptr;
  if (name.compare(0, 4, "card") == 0) {
    digits = name.c_str() + 4;
    is_card = true;
  } else if (name.compare(0, 7, "renderD") == 0) {
    digits = name.c_str() + 7;
    is_card = false;
  } else {
    return false;
  }
  if (*digits == '\0') return false;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// The sensor that stands for the GPU, by its label, in this order: "edge"
// (amdgpu's board-edge sensor), then "junction" (amdgpu's hotspot: MI300-class
// parts, GC 9.4.3 and later, hide temp1 and have only junction and mem),
// then "pkg" (xe, which has no temp1). "mem" and "vram" are the memory's own
// sensors and never stand for the GPU. Without any label, the sensor of the
// lowest index in the first hwmon that has one.
std::string FindTemperature(const std::string& device_dir) {
  static const char* const kOrder[] = {"edge", "junction", "pkg"};
  constexpr std::size_t kRanks = sizeof(kOrder) / sizeof(kOrder[0]);
  const std::string hwmon = device_dir + "/hwmon";
  // One slot per rank, filled by the first match over all hwmon directories, so the order of
  // listing cannot put "junction" ahead of "edge".
  std::string best[kRanks];
  std::string unlabelled;
  for (const std::string& name : ListDirectory(hwmon.c_str())) {
    const std::string dir = hwmon + "/" + name;
    std::uint32_t lowest = UINT32_MAX;
    for (const std::string& file : ListDirectory(dir.c_str())) {
      std::uint32_t index = 0;
      const char* kind = nullptr;
      // Only the tempN_input files hold readings; limits and labels share the prefix and are
      // passed over.
      if (!ParseTemperatureName(file.c_str(), index, kind) || std::strcmp(kind, "input") != 0) continue;
      char label[64];
      const long got = ReadSmallFile((dir + "/temp" + std::to_string(index) + "_label").c_str(), label, sizeof(label));
      if (got > 0) {
        // Sysfs text ends in a newline, which would keep "edge\n" from equalling "edge".
        auto n = static_cast<std::size_t>(got);
        while (n > 0 && (label[n - 1] == '\n' || label[n - 1] == ' ')) --n;
        for (std::size_t rank = 0; rank < kRanks; ++rank) {
          if (Equals(label, n, kOrder[rank]) && best[rank].empty()) best[rank] = dir + "/" + file;
        }
        continue;  // labelled as something else ("mem", "vram"): not the GPU's
      }
      // Reached only without a readable, non-empty label. The minimum is taken by number, so temp2
      // goes before temp10 whatever order the directory lists them in.
      lowest = std::min(lowest, index);
    }
    if (unlabelled.empty() && lowest != UINT32_MAX) unlabelled = dir + "/temp" + std::to_string(lowest) + "_input";
  }
  // Any ranked label beats the unlabelled fallback, even if the fallback was found first. The
  // result is empty when there is neither.
  for (const std::string& path : best) {
    if (!path.empty()) return path;
  }
  return unlabelled;
}

void FindClock(GpuDevice& d) {
  // This one table gives both the current and the highest clock, so max_clock_path is left unset.
  if (Exists(d.device_dir + "/pp_dpm_sclk")) {
    d.clock_source = ClockSource::kDpmTable;
    d.clock_path = d.device_dir + "/pp_dpm_sclk";
    return;
  }
  // i915: the actual clock and RP0, the highest the hardware runs at.
  const struct {
    // Paths are relative to card_dir or device_dir, as in_card_dir says. max_second is tried only
    // when max_first is absent.
    const char* current;
    const char* max_first;
    const char* max_second;
    bool in_card_dir;
  } kPairs[] = {
      {"/gt_act_freq_mhz", "/gt_RP0_freq_mhz", "/gt_max_freq_mhz", true},
      {"/gt/gt0/rps_act_freq_mhz", "/gt/gt0/rps_RP0_freq_mhz", "/gt/gt0/rps_max_freq_mhz", true},
      {"/tile0/gt0/freq0/act_freq", "/tile0/gt0/freq0/rp0_freq", "/tile0/gt0/freq0/max_freq", false},
  };
  for (const auto& pair : kPairs) {
    const std::string& base = pair.in_card_dir ? d.card_dir : d.device_dir;
    // card_dir is empty when only a render minor was found; without this test the path would start
    // at the file system's root.
    if (base.empty() || !Exists(base + pair.current)) continue;
    std::string max = base + pair.max_first;
    if (!Exists(max)) max = base + pair.max_second;
    // A pair lacking its maximum is skipped whole, so kCurrentAndMax always comes with both paths
    // set, which ReadClocksMhz relies on.
    if (!Exists(max)) continue;
    d.clock_source = ClockSource::kCurrentAndMax;
    d.clock_path = base + pair.current;
    d.max_clock_path = max;
    return;
  }
}

// Local memory the driver tells of: amdgpu's total and used files; xe and
// discrete i915 answer a region query on the render node (no sysfs file
// gives xe's size), with the used figure only for a process that may account.
void FindVram(GpuDevice& d) {
  // Read as signed so that a zero or negative size can be turned down; the search then goes on to
  // the driver query.
  std::int64_t bytes = 0;
  if (ReadSignedDecimalFile((d.device_dir + "/mem_info_vram_total").c_str(), bytes) && bytes > 0) {
    d.vram_total_bytes = static_cast<std::uint64_t>(bytes);
    if (Exists(d.device_dir + "/mem_info_vram_used")) d.vram_used_path = d.device_dir + "/mem_info_vram_used";
    return;
  }
  if ((d.driver == "xe" || d.driver == "i915") && !d.render_node.empty()) {
    std::uint64_t total = 0, used = 0;
    bool has_used = false;
    // A failed query leaves the device without a memory size. has_used is kept because it decides
    // whether ReadVramUsedBytes may ask again later.
    if (QueryLocalMemory(d.driver == "xe", d.render_node.c_str(), total, has_used, used)) {
      d.vram_total_bytes = total;
      d.vram_used_by_query = has_used;
    }
  }
}

std::string ProductName(const std::string& device_dir) {
  char text[256];
  const long n = ReadSmallFile((device_dir + "/product_name").c_str(), text, sizeof(text));
  // An empty result makes DescribeDevice fall back to the device ID.
  if (n <= 0) return std::string();
  std::string s(text, static_cast<std::size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// Driver, IDs and NUMA node of the PCI device in device_dir, whose uevent
// text is given.
void ReadIdentity(const std::string& device_dir, const char* uevent, std::size_t n, GpuDevice& d) {
  d.device_dir = device_dir;
  std::size_t driver_length = 0;
  // The value points into the uevent text and is not null-terminated, hence the explicit length.
  // Without a DRIVER entry the name stays empty and the driver-specific steps do nothing.
  if (const char* driver = UeventValue(uevent, n, "DRIVER", driver_length)) d.driver.assign(driver, driver_length);
  // Identity from the config-space files, else from PCI_ID.
  if (!ReadHexFile((device_dir + "/vendor").c_str(), d.vendor_id) ||
      !ReadHexFile((device_dir + "/device").c_str(), d.device_id)) {
    // One unreadable file sends both IDs here. "8086:56A0" is cut at the colon into vendor 0x8086
    // and device 0x56A0; the second length is 9 - 5 = 4.
    std::size_t id_length = 0;
    const char* id = UeventValue(uevent, n, "PCI_ID", id_length);
    const char* colon = id != nullptr ? static_cast<const char*>(std::memchr(id, ':', id_length)) : nullptr;
    if (colon != nullptr) {
      ParseHexNumber(id, static_cast<std::size_t>(colon - id), d.vendor_id);
      ParseHexNumber(colon + 1, id_length - static_cast<std::size_t>(colon + 1 - id), d.device_id);
    }
  }
  std::uint32_t sub_vendor = 0, sub_device = 0;
  ReadHexFile((device_dir + "/subsystem_vendor").c_str(), sub_vendor);
  ReadHexFile((device_dir + "/subsystem_device").c_str(), sub_device);
  // Device in the upper half, vendor in the lower: device 0x1234 of vendor 0x1043 gives
  // 0x12341043.
  d.subsystem_id = (sub_device << 16) | (sub_vendor & 0xFFFFu);
  ReadHexFile((device_dir + "/revision").c_str(), d.revision);
  std::int64_t numa = -1;
  // Sysfs gives -1 when no node is known; has_numa_node then stays unset, so that this is not
  // taken for node 0.
  if (ReadSignedDecimalFile((device_dir + "/numa_node").c_str(), numa) && numa >= 0 && numa <= 0xFFFFFFFF) {
    d.has_numa_node = true;
    d.numa_node = static_cast<std::uint32_t>(numa);
  }
}

// Domain above, bus, device and function below, and a bit that keeps
// 0000:00:00.0 from giving the zero LUID, which means "no adapter".
void AssignLuid(GpuDevice& d) {
  d.luid_high = static_cast<std::int32_t>(d.pci.domain & 0x7FFFFFFFu);
  // The function takes 3 bits and the device 5, so the fields do not overlap: 0000:03:00.0 gives
  // 0x10300 and 0000:00:02.0 gives 0x10010. The value depends on the address alone, so discovery
  // and DescribePciDevice agree on it.
  d.luid_low = 0x10000u | (d.pci.bus << 8) | (d.pci.device << 3) | d.pci.function;
}

}  // namespace

const char* VendorName(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE:
      return "NVIDIA";
    case 0x1002:
      return "AMD";
    case 0x8086:
      return "Intel";
    default:
      // Callers must handle null; DescribeDevice prints the number instead.
      return nullptr;
  }
}

// The product need not be null-terminated, as its length bounds the copy. An unknown vendor
// without a product reads like "0x1AF4 0x1050".
std::string DescribeDevice(std::uint32_t vendor_id, std::uint32_t device_id, const char* product, std::size_t length) {
  char text[160];
  const char* vendor = VendorName(vendor_id);
  char vendor_text[16];
  if (vendor == nullptr) {
    std::snprintf(vendor_text, sizeof(vendor_text), "0x%04X", static_cast<unsigned>(vendor_id));
    vendor = vendor_text;
  }
  if (product != nullptr && length > 0) {
    // The cut at 120 bytes keeps the vendor, the space and the product within the 160-byte buffer.
    std::snprintf(text, sizeof(text), "%s %.*s", vendor, static_cast<int>(std::min<std::size_t>(length, 120)), product);
  } else {
    std::snprintf(text, sizeof(text), "%s 0x%04X", vendor, static_cast<unsigned>(device_id));
  }
  return text;
}

// The names must match those used elsewhere: drm_busy.cpp compares the i915 ones to choose PMU
// events, and DiscoverDevices looks up "enc". An unlisted driver gets no engines here.
void AddKnownEngines(const std::string& driver, NodeLayout& layout) {
  static const char* const kAmdgpu[] = {"gfx", "compute", "dma", "dec", "enc", "jpeg"};
  static const char* const kI915[] = {"render", "copy", "video", "video-enhance", "compute"};
  static const char* const kXe[] = {"rcs", "bcs", "vcs", "vecs", "ccs"};
  auto add = [&](const char* const* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) layout.Add(names[i], std::strlen(names[i]));
  };
  if (driver == "amdgpu") {
    add(kAmdgpu, sizeof(kAmdgpu) / sizeof(kAmdgpu[0]));
  } else if (driver == "i915") {
    add(kI915, sizeof(kI915) / sizeof(kI915[0]));
  } else if (driver == "xe") {
    add(kXe, sizeof(kXe) / sizeof(kXe[0]));
  }
}

void DiscoverDevices(std::vector<GpuDevice>& out) {
  // Cleared first, so a failure to build the path leaves an empty list rather than old devices.
  out.clear();
  PathBuffer drm_path;
  if (!BuildPath(drm_path, Root::kSys, "/class/drm")) return;
  const std::string drm = drm_path;
  for (const std::string& name : ListDirectory(drm.c_str())) {
    bool is_card = false;
    if (!IsMinorName(name, is_card)) continue;
    const std::string device_dir = drm + "/" + name + "/device";
    char uevent[4096];
    const long got = ReadSmallFile((device_dir + "/uevent").c_str(), uevent, sizeof(uevent));
    if (got <= 0) continue;
    const auto n = static_cast<std::size_t>(got);
    std::size_t slot_length = 0;
    const char* slot = UeventValue(uevent, n, "PCI_SLOT_NAME", slot_length);
    PciAddress pci;
    if (slot == nullptr || !ParsePciAddress(slot, slot_length, pci)) continue;  // not a PCI GPU

    GpuDevice* d = nullptr;
    // card0 and renderD128 of one GPU share a PCI address and so end up in one entry.
    for (GpuDevice& known : out) {
      if (known.pci == pci) d = &known;
    }
    if (d == nullptr) {
      // Growing the vector may move its elements, so d is looked up afresh for each minor and not
      // kept across iterations.
      out.emplace_back();
      d = &out.back();
      d->pci = pci;
      ReadIdentity(device_dir, uevent, n, *d);
    }
    d->minors.push_back(name);
    // The entry may have been made from a render minor; the first card minor then supplies
    // card_dir and takes over device_dir.
    if (is_card && d->card_dir.empty()) {
      d->card_dir = drm + "/" + name;
      d->device_dir = device_dir;
    }
  }
  // Sorting makes a device's index independent of the listing order. It must come before the cut
  // to kMaxDevices, so that the highest addresses are the ones dropped.
  std::sort(out.begin(), out.end(),
            [](const GpuDevice& a, const GpuDevice& b) { return PciOrder(a.pci) < PciOrder(b.pci); });
  if (out.size() > kMaxDevices) out.resize(kMaxDevices);
  // A second pass, since render_node needs the complete list of minors. Within it, the engines
  // come before the "enc" lookup and render_node before FindVram, which opens it.
  for (GpuDevice& d : out) {
    const std::string product = ProductName(d.device_dir);
    d.description = DescribeDevice(d.vendor_id, d.device_id, product.data(), product.size());
    AddKnownEngines(d.driver, d.nodes);
    // VCN 4 and later run encode and decode on one queue, which amdgpu files
    // under "enc"; most of that work is decode.
    if (d.driver == "amdgpu" && VideoCoreMajor(d.device_dir) >= 4) {
      // VideoCoreMajor gives 0 when no version is found, so such devices keep the type that "enc"
      // already had.
      const int enc = d.nodes.Find("enc", 3);
      if (enc >= 0) d.nodes.types[enc] = d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE;
    }
    for (const std::string& minor : d.minors) {
      if (minor.compare(0, 7, "renderD") == 0 && d.render_node.empty()) d.render_node = minor;
    }
    FindVram(d);
    if (d.driver == "amdgpu" && Exists(d.device_dir + "/gpu_busy_percent")) {
      d.busy_percent_path = d.device_dir + "/gpu_busy_percent";
    }
    d.temperature_path = FindTemperature(d.device_dir);
    FindClock(d);
    AssignLuid(d);
  }
}

// Needs no DRM minor, only the PCI directory. Engines, sensors, clocks and memory are not filled
// in, so the Read functions return false for the result.
bool DescribePciDevice(const PciAddress& pci, GpuDevice& out) {
  PathBuffer path;
  if (!BuildPath(path, Root::kSys, "/bus/pci/devices/%04x:%02x:%02x.%x", pci.domain, pci.bus, pci.device,
                 pci.function)) {
    return false;
  }
  const std::string device_dir = path;
  char uevent[4096];
  const long got = ReadSmallFile((device_dir + "/uevent").c_str(), uevent, sizeof(uevent));
  if (got <= 0) return false;
  const auto n = static_cast<std::size_t>(got);
  // Reset only once the uevent was read: a failed call leaves out untouched, and a successful one
  // carries nothing over from its earlier content.
  out = GpuDevice();
  out.pci = pci;
  ReadIdentity(device_dir, uevent, n, out);
  const std::string product = ProductName(device_dir);
  out.description = DescribeDevice(out.vendor_id, out.device_id, product.data(), product.size());
  AssignLuid(out);
  return true;
}

// "temp1_input" gives index 1 and kind "input". kind points into name and is valid only as long as
// name is; both outputs are set only on success.
bool ParseTemperatureName(const char* name, std::uint32_t& index, const char*& kind) {
  const std::size_t length = std::strlen(name);
  if (!StartsWith(name, length, "temp")) return false;
  const char* p = name + 4;
  std::uint32_t v = 0;
  // Refuses "temp_input", which has no number, and "temp1_", which has no kind.
  if (!IsDigit(*p) || !ParseU32(p, name + length, v) || *p != '_' || p[1] == '\0') return false;
  index = v;
  kind = p + 1;
  return true;
}

// ip_discovery/die/<die>/<hw id>/<instance>/major, where hw id 12 is the
// video block (UVD, later VCN).
std::uint32_t VideoCoreMajor(const std::string& device_dir) {
  const std::string dies = device_dir + "/ip_discovery/die";
  // Starting from 0 makes a missing directory or unreadable version give 0, which is below any
  // version a caller tests for.
  std::int64_t highest = 0;
  for (const std::string& die : ListDirectory(dies.c_str())) {
    const std::string block = dies + "/" + die + "/12";
    for (const std::string& instance : ListDirectory(block.c_str())) {
      std::int64_t major = 0;
      if (ReadSignedDecimalFile((block + "/" + instance + "/major").c_str(), major) && major > highest) highest = major;
    }
  }
  return static_cast<std::uint32_t>(std::min<std::int64_t>(highest, 0xFFFFFFFF));
}

bool ReadTemperatureTenths(const GpuDevice& device, std::uint32_t& tenths) {
  if (device.temperature_path.empty()) return false;
  std::int64_t milli = 0;
  if (!ReadSignedDecimalFile(device.temperature_path.c_str(), milli)) return false;
  // Hwmon gives thousandths of a degree, so 45678 becomes 456 tenths, cut and not rounded.
  // Readings below zero become 0 because the result is unsigned.
  tenths = milli <= 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(milli / 100, 0xFFFFFFFF));
  return true;
}

bool ReadClocksMhz(const GpuDevice& device, std::uint32_t& current_mhz, std::uint32_t& max_mhz) {
  if (device.clock_source == ClockSource::kDpmTable) {
    char text[1024];
    const long n = ReadSmallFile(device.clock_path.c_str(), text, sizeof(text));
    return n > 0 && ParseDpmClock(text, static_cast<std::size_t>(n), current_mhz, max_mhz);
  }
  if (device.clock_source == ClockSource::kCurrentAndMax) {
    std::int64_t current = 0, max = 0;
    if (!ReadSignedDecimalFile(device.clock_path.c_str(), current) ||
        !ReadSignedDecimalFile(device.max_clock_path.c_str(), max)) {
      return false;
    }
    // Checked before the casts, so an out-of-range value is not wrapped, and neither output is set
    // unless both are good.
    if (current < 0 || max < 0 || current > 0xFFFFFFFF || max > 0xFFFFFFFF) return false;
    current_mhz = static_cast<std::uint32_t>(current);
    max_mhz = static_cast<std::uint32_t>(max);
    return true;
  }
  return false;
}

bool ReadVramUsedBytes(const GpuDevice& device, std::uint64_t& bytes) {
  if (device.vram_used_by_query) {
    std::uint64_t total = 0;
    bool has_used = false;
    // The query can succeed without a used figure, so has_used is tested again at each reading.
    // The total is discarded.
    return QueryLocalMemory(device.driver == "xe", device.render_node.c_str(), total, has_used, bytes) && has_used;
  }
  if (device.vram_used_path.empty()) return false;
  std::int64_t used = 0;
  // A negative figure is refused, since the cast below would turn it into a huge size.
  if (!ReadSignedDecimalFile(device.vram_used_path.c_str(), used) || used < 0) return false;
  bytes = static_cast<std::uint64_t>(used);
  return true;
}

}  // namespace zelkplat::linux_layer::internal
