/*
 * Finds the GPUs through sysfs and reads their sensors, clocks and memory use. DiscoverDevices
 * merges the DRM minors that share a PCI address into one device, sorts the devices, then fills in
 * each one's engines, paths and LUID with help from its driver's row. The Read functions later use
 * only the paths and clock source stored then, so they report failure for whatever discovery did
 * not find. DescribePciDevice is a shorter way in for a device known only by its address, and
 * fills in identity, description and LUID alone.
 */
#include "platform/linux/sources/drm/devices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {
namespace {

// "card0", "renderD128": the DRM minors a process opens; not "card0-DP-1"
// (a connector) nor "version".
bool IsMinorName(const std::string& name, bool& is_card) {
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
  // A bare "card" or "renderD" has no number and is refused. Note that is_card may have been set
  // even when the result is false.
  if (*digits == '\0') return false;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// The sensor that stands for the GPU, by its label, in the order of the
// driver's row: amdgpu's "edge" (the board edge), then "junction" (its
// hotspot: MI300-class parts, GC 9.4.3 and later, hide temp1 and have only
// junction and mem); xe's "pkg" (it has no temp1). Other labels ("mem",
// "vram": the memory's own sensors) never stand for the GPU. Without any
// label, the sensor of the lowest index in the first hwmon that has one.
std::string FindTemperature(const std::string& device_dir, const char* const* order) {
  // At most four labels of the driver's row are considered; a null order means none, leaving only
  // the unlabelled fallback.
  constexpr std::size_t kRanks = 4;
  std::size_t ranks = 0;
  while (order != nullptr && ranks < kRanks && order[ranks] != nullptr) ++ranks;
  const std::string hwmon = device_dir + "/hwmon";
  // One slot per rank, so the result depends on the label order and not on the listing order. With
  // "edge" before "junction", finding junction first fills slot 1, and an edge sensor found later
  // fills slot 0 and wins. Within a rank the first sensor found stays.
  std::string best[kRanks];
  std::string unlabelled;
  for (const std::string& name : ListDirectory(hwmon.c_str())) {
    const std::string dir = hwmon + "/" + name;
    std::uint32_t lowest = UINT32_MAX;
    for (const std::string& file : ListDirectory(dir.c_str())) {
      std::uint32_t index = 0;
      const char* kind = nullptr;
      // Only readings pass: "temp1_input" does, "temp1_crit" and "temp1_label" do not.
      if (!ParseTemperatureName(file.c_str(), index, kind) || std::strcmp(kind, "input") != 0) continue;
      char label[64];
      const long got = ReadSmallFile((dir + "/temp" + std::to_string(index) + "_label").c_str(), label, sizeof(label));
      if (got > 0) {
        auto n = static_cast<std::size_t>(got);
        while (n > 0 && (label[n - 1] == '\n' || label[n - 1] == ' ')) --n;
        for (std::size_t rank = 0; rank < ranks; ++rank) {
          if (Equals(label, n, order[rank]) && best[rank].empty()) best[rank] = dir + "/" + file;
        }
        continue;  // labelled as something else ("mem", "vram"): not the GPU's
      }
      lowest = std::min(lowest, index);
    }
    // UINT32_MAX means this hwmon had no unlabelled sensor, so the next one may still supply the
    // fallback.
    if (unlabelled.empty() && lowest != UINT32_MAX) unlabelled = dir + "/temp" + std::to_string(lowest) + "_input";
  }
  for (const std::string& path : best) {
    if (!path.empty()) return path;
  }
  return unlabelled;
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
  if (const char* driver = UeventValue(uevent, n, "DRIVER", driver_length)) d.driver.assign(driver, driver_length);
  // Identity from the config-space files, else from PCI_ID.
  if (!ReadHexFile((device_dir + "/vendor").c_str(), d.vendor_id) ||
      !ReadHexFile((device_dir + "/device").c_str(), d.device_id)) {
    // Reached when either file fails, and then both IDs are taken from PCI_ID, even if the vendor
    // file was readable. For "1002:73BF" the colon is at offset 4, which leaves four digits on
    // each side.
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
  // Device in the upper half, vendor in the lower: device 0x0E3A and vendor 0x1DA2 give
  // 0x0E3A1DA2.
  d.subsystem_id = (sub_device << 16) | (sub_vendor & 0xFFFFu);
  ReadHexFile((device_dir + "/revision").c_str(), d.revision);
  std::int64_t numa = -1;
  // The kernel reports -1 for a device tied to no NUMA node, so negative values leave
  // has_numa_node unset.
  if (ReadSignedDecimalFile((device_dir + "/numa_node").c_str(), numa) && numa >= 0 && numa <= 0xFFFFFFFF) {
    d.has_numa_node = true;
    d.numa_node = static_cast<std::uint32_t>(numa);
  }
}

// Domain above, bus, device and function below, and a bit that keeps
// 0000:00:00.0 from giving the zero LUID, which means "no adapter".
void AssignLuid(GpuDevice& d) {
  // The mask clears the top bit, so the signed high part is never negative.
  d.luid_high = static_cast<std::int32_t>(d.pci.domain & 0x7FFFFFFFu);
  // Bus, device and function fill the low 16 bits, so the extra bit at 0x10000 cannot collide with
  // them: 0000:03:00.1 gives 0x10301.
  d.luid_low = 0x10000u | (d.pci.bus << 8) | (d.pci.device << 3) | d.pci.function;
}

}  // namespace

bool DeviceFileExists(const std::string& path) {
  char text[8];
  // Tests by reading, so a file that exists but cannot be read counts as absent, while an empty
  // one counts as present.
  return path.size() < kMaxPath && ReadSmallFile(path.c_str(), text, sizeof(text)) >= 0;
}

// Nothing in d changes until the current clock and one of the two maximum files have been found,
// so a caller can try another base after a false.
bool FindClockPair(GpuDevice& d, const std::string& base, const char* current, const char* max_first,
                   const char* max_second) {
  if (base.empty() || !DeviceFileExists(base + current)) return false;
  std::string max = base + max_first;
  if (!DeviceFileExists(max)) max = base + max_second;
  if (!DeviceFileExists(max)) return false;
  d.clock_source = ClockSource::kCurrentAndMax;
  d.clock_path = base + current;
  d.max_clock_path = max;
  return true;
}

const char* VendorName(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE: return "NVIDIA";
    case 0x1002: return "AMD";
    case 0x8086: return "Intel";
    default: return nullptr;
  }
}

std::string DescribeDevice(std::uint32_t vendor_id, std::uint32_t device_id, const char* product, std::size_t length) {
  char text[160];
  const char* vendor = VendorName(vendor_id);
  // Declared at function scope because vendor may point into it until the final formatting.
  char vendor_text[16];
  if (vendor == nullptr) {
    std::snprintf(vendor_text, sizeof(vendor_text), "0x%04X", static_cast<unsigned>(vendor_id));
    vendor = vendor_text;
  }
  if (product != nullptr && length > 0) {
    // The precision bounds the read, so product needs no terminator, and the cap of 120 keeps the
    // result within text.
    std::snprintf(text, sizeof(text), "%s %.*s", vendor, static_cast<int>(std::min<std::size_t>(length, 120)), product);
  } else {
    std::snprintf(text, sizeof(text), "%s 0x%04X", vendor, static_cast<unsigned>(device_id));
  }
  return text;
}

void AddKnownEngines(const DrmDriver& driver, NodeLayout& layout) {
  for (std::size_t i = 0; i < driver.engine_count; ++i) {
    layout.Add(driver.engines[i].name, std::strlen(driver.engines[i].name));
  }
}

void DiscoverDevices(std::vector<GpuDevice>& out) {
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
    // Entries whose uevent is missing or empty are passed over, as nothing else here gives their
    // PCI address.
    if (got <= 0) continue;
    const auto n = static_cast<std::size_t>(got);
    std::size_t slot_length = 0;
    const char* slot = UeventValue(uevent, n, "PCI_SLOT_NAME", slot_length);
    PciAddress pci;
    if (slot == nullptr || !ParsePciAddress(slot, slot_length, pci)) continue;  // not a PCI GPU

    GpuDevice* d = nullptr;
    // The card and render minors of one GPU lead to the same PCI address, so card0 and renderD128
    // end up in one entry. The pointer is looked up afresh for each name because emplace_back may
    // move the vector's elements.
    for (GpuDevice& known : out) {
      if (known.pci == pci) d = &known;
    }
    if (d == nullptr) {
      out.emplace_back();
      d = &out.back();
      d->pci = pci;
      ReadIdentity(device_dir, uevent, n, *d);
    }
    d->minors.push_back(name);
    // The first card minor replaces the directory that a render minor may have supplied if it was
    // listed earlier.
    if (is_card && d->card_dir.empty()) {
      d->card_dir = drm + "/" + name;
      d->device_dir = device_dir;
    }
  }
  // Sorting comes before the cut to kMaxDevices, so which devices survive, and their indices,
  // follow the PCI order and not the directory listing.
  std::sort(out.begin(), out.end(),
            [](const GpuDevice& a, const GpuDevice& b) { return PciOrder(a.pci) < PciOrder(b.pci); });
  if (out.size() > kMaxDevices) out.resize(kMaxDevices);
  for (GpuDevice& d : out) {
    const std::string product = ProductName(d.device_dir);
    d.description = DescribeDevice(d.vendor_id, d.device_id, product.data(), product.size());
    const DrmDriver& driver = DrmDriverNamed(d.driver);
    // Engines must be in the layout before discover runs: amdgpu's looks up "enc" there to change
    // its type.
    AddKnownEngines(driver, d.nodes);
    for (const std::string& minor : d.minors) {
      // Several render minors are possible; the first in listing order is used.
      if (minor.compare(0, 7, "renderD") == 0 && d.render_node.empty()) d.render_node = minor;
    }
    if (driver.find_memory != nullptr) driver.find_memory(d);
    if (driver.discover != nullptr) driver.discover(d);
    d.temperature_path = FindTemperature(d.device_dir, driver.temperature_labels);
    if (driver.find_clock != nullptr) driver.find_clock(d);
    AssignLuid(d);
  }
}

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
  // Cleared only once the uevent has been read, so a failure leaves out as it was, and success
  // leaves no values from an earlier device.
  out = GpuDevice();
  out.pci = pci;
  ReadIdentity(device_dir, uevent, n, out);
  const std::string product = ProductName(device_dir);
  out.description = DescribeDevice(out.vendor_id, out.device_id, product.data(), product.size());
  AssignLuid(out);
  return true;
}

bool ParseTemperatureName(const char* name, std::uint32_t& index, const char*& kind) {
  const std::size_t length = std::strlen(name);
  if (!StartsWith(name, length, "temp")) return false;
  const char* p = name + 4;
  std::uint32_t v = 0;
  // Needs a digit after "temp", then an underscore and at least one more character, so
  // "temp_input" and "temp1_" are refused.
  if (!IsDigit(*p) || !ParseU32(p, name + length, v) || *p != '_' || p[1] == '\0') return false;
  index = v;
  // Points into name and is valid only as long as that string: "temp12_input" gives index 12 and
  // "input".
  kind = p + 1;
  return true;
}

bool ReadTemperatureTenths(const GpuDevice& device, std::uint32_t& tenths) {
  if (device.temperature_path.empty()) return false;
  std::int64_t milli = 0;
  if (!ReadSignedDecimalFile(device.temperature_path.c_str(), milli)) return false;
  // The file holds thousandths of a degree, so dividing by 100 gives tenths: 45678 becomes 456.
  // Zero and below are reported as 0, since the result is unsigned.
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
    // Both values are checked before either output is written, so this path never leaves only one
    // of them updated.
    if (current < 0 || max < 0 || current > 0xFFFFFFFF || max > 0xFFFFFFFF) return false;
    current_mhz = static_cast<std::uint32_t>(current);
    max_mhz = static_cast<std::uint32_t>(max);
    return true;
  }
  return false;
}

bool ReadVramUsedFile(const GpuDevice& device, std::uint64_t& bytes) {
  if (device.vram_used_path.empty()) return false;
  std::int64_t used = 0;
  // A negative figure is refused, as the cast below would turn it into a huge byte count.
  if (!ReadSignedDecimalFile(device.vram_used_path.c_str(), used) || used < 0) return false;
  bytes = static_cast<std::uint64_t>(used);
  return true;
}

bool ReadVramUsedBytes(const GpuDevice& device, std::uint64_t& bytes) {
  const DrmDriver& driver = DrmDriverNamed(device.driver);
  // The driver's row decides how usage is read; a row without a reader gives false and leaves
  // bytes alone.
  return driver.read_vram_used != nullptr && driver.read_vram_used(device, bytes);
}

}  // namespace zelkplat::linux_layer::internal
