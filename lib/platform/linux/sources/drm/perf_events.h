// Engine busyness through a driver's perf PMU (i915's): the PMU's sysfs
// description under /sys/bus/event_source/devices and the perf calls, which
// go through a process-wide slot so that tests answer them as a machine
// would; the kernel is asked only through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/linux/sources/drm/text.h"

namespace zelkplat::linux_layer::internal {

// The perf PMU of a driver: a counter is opened on one processor (the PMU's
// cpumask) for a PMU type and config; read gives its running value.
struct PerfCalls {
  int (*open)(std::uint32_t type, std::uint64_t config, int cpu);  // descriptor, or -1
  bool (*read)(int fd, std::uint64_t& value);
  void (*close)(int fd);
};

// Internal test seam (not exported): replaces the perf calls; null restores
// them. Set while no sampler runs.
void SetPerfCallsForTesting(const PerfCalls* calls);

const PerfCalls& PerfEventCalls();

// "config=0x10,umask=3" style: the value of one term of a PMU event file.
bool PmuEventTerm(const char* text, std::size_t length, const char* term, std::uint64_t& value);

// The /sys/bus/event_source name of a device's PMU: the driver's name and,
// for a discrete card, the PCI slot with its colons as underscores.
std::string PmuName(const char* driver, const PciAddress& pci);

// Bounds on what one device's PMU is asked for: engines of one class on one
// GT, and the descriptors it may hold.
constexpr std::uint32_t kMaxPmuInstances = 8;
constexpr std::size_t kMaxPmuDescriptors = 32;

// A PMU's type and the processor its counters are opened on (the first of
// its cpumask, else 0).
struct PmuDevice {
  std::uint32_t type = 0;
  int cpu = 0;
};
// Reads the PMU of dir; false when it has no type.
bool ReadPmu(const std::string& dir, PmuDevice& out);
// The term of an event file, read from sysfs.
bool ReadPmuEventTerm(const std::string& path, const char* term, std::uint64_t& value);

}  // namespace zelkplat::linux_layer::internal
