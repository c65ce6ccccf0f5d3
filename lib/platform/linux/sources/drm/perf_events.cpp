/*
 * Turns a PMU's sysfs folder into an open perf counter: the folder's name is built from the PCI
 * address, its type and cpumask files say what to open and on which processor, and an event file
 * gives the config value. The system calls go through a table held in one atomic pointer, which a
 * test can replace.
 */
#include "platform/linux/sources/drm/perf_events.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {
namespace {

int OpenPerf(std::uint32_t type, std::uint64_t config, int cpu) {
  perf_event_attr attr;
  // The kernel refuses unknown bits that are set, and a zero read_format makes each read give one
  // bare 64-bit count, as ReadPerf expects.
  std::memset(&attr, 0, sizeof(attr));
  attr.type = type;
  attr.size = sizeof(attr);
  attr.config = config;
  // A system-wide counter of the device, on the processor the PMU names.
  const long fd = ::syscall(SYS_perf_event_open, &attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

bool ReadPerf(int fd, std::uint64_t& value) {
  std::uint64_t v = 0;
  if (::pread(fd, &v, sizeof(v), 0) != static_cast<ssize_t>(sizeof(v))) {
    if (::read(fd, &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v))) return false;
  }
  value = v;
  return true;
}

void ClosePerf(int fd) { ::close(fd); }

const PerfCalls kSystemPerfCalls{OpenPerf, ReadPerf, ClosePerf};
std::atomic<const PerfCalls*> g_perf_calls{&kSystemPerfCalls};

}  // namespace

void SetPerfCallsForTesting(const PerfCalls* calls) {
  // Only the pointer is kept, so the table must outlive its use; null restores the system calls.
  g_perf_calls.store(calls != nullptr ? calls : &kSystemPerfCalls, std::memory_order_release);
}

const PerfCalls& PerfEventCalls() { return *g_perf_calls.load(std::memory_order_acquire); }

bool PmuEventTerm(const char* text, std::size_t length, const char* term, std::uint64_t& value) {
  const std::size_t term_length = std::strlen(term);
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* item = p;
    while (p < end && *p != ',' && *p != '\n') ++p;
    const char* item_end = p;
    if (p < end) ++p;
    // The '=' must follow the name directly: in "config1=2,config=0x10", the term "config" skips
    // the first item and yields 16 from the second.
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
    // The number must fill the whole item, so "config=12x" fails instead of giving 12.
    if (!ok || v != item_end) return false;
    value = n;
    return true;
  }
  return false;
}

// For example, i915 at domain 0, bus 3, device 0, function 0 gives "i915_0000_03_00.0".
std::string PmuName(const char* driver, const PciAddress& pci) {
  char name[64];
  std::snprintf(name, sizeof(name), "%s_%04x_%02x_%02x.%x", driver, pci.domain, pci.bus, pci.device, pci.function);
  return name;
}

bool ReadPmu(const std::string& dir, PmuDevice& out) {
  std::uint64_t type = 0;
  if (!ReadDecimalFile((dir + "/type").c_str(), type) || type > 0xFFFFFFFFu) return false;
  out.type = static_cast<std::uint32_t>(type);
  char text[256];
  const long n = ReadSmallFile((dir + "/cpumask").c_str(), text, sizeof(text));
  std::vector<std::uint32_t> cpus;
  // The first processor listed is used, or 0 when the mask is missing, empty or malformed.
  out.cpu = n > 0 && ParseCpuList(text, static_cast<std::size_t>(n), cpus) && !cpus.empty()
                ? static_cast<int>(cpus.front())
                : 0;
  return true;
}

bool ReadPmuEventTerm(const std::string& path, const char* term, std::uint64_t& value) {
  char text[256];
  const long n = ReadSmallFile(path.c_str(), text, sizeof(text));
  return n > 0 && PmuEventTerm(text, static_cast<std::size_t>(n), term, value);
}

}  // namespace zelkplat::linux_layer::internal
