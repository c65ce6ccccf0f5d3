// The adapter collector interface and its records.
#pragma once

#include <cstdint>
#include <map>

#include "base/text.h"
#include "platform/win32_api.h"

namespace zelkperf {

enum EngineCategory : std::uint32_t {
  kOther = 0,
  k3D = 1,
  kGraphics1 = 2,
  kVideoEncode = 3,
  kVideoDecode = 4,
  // Sizes the load arrays below, so it has to stay last and one above the highest category.
  kEngineCategoryCount = 5,
};

// Adapter discovery does not store the numbers in text order: values[0] gets the third number of
// the location text, values[1] the first and values[2] the second.
struct PciLocation {
  std::uint32_t values[3] = {0, 0, 0};
};

struct AdapterSample {
  LUID luid{};
  zelkbase::utils::WString description;
  PciLocation pci_location;
  std::uint32_t numa_node = 0;
  std::uint32_t dedicated_total_mb = 0;
  std::uint32_t dedicated_free_mb = 0;
  std::uint32_t temperature_c = 0;
  std::uint32_t frequency_mhz = 0;
  std::uint32_t max_frequency_mhz = 0;
  std::uint32_t frequency_percent = 0;
  std::uint32_t engine_load[kEngineCategoryCount] = {0, 0, 0, 0, 0};
};

// Adapter key (HighPart << 32 plus LowPart) -> sample.
using AdapterSampleMap = std::map<std::int64_t, AdapterSample>;

struct ProcessGpuSample {
  LUID luid{};
  zelkbase::utils::WString description;
  std::uint32_t engine_load[kEngineCategoryCount] = {0, 0, 0, 0, 0};
};

using ProcessGpuMap = std::map<std::uint32_t, ProcessGpuSample>;

// HighPart is signed, so it passes through a 32-bit unsigned type first; otherwise a negative
// value would be sign-extended while widening. The low half cannot carry into the high half.
// HighPart 1 with LowPart 2 gives 4294967298.
inline std::int64_t AdapterKey(const LUID& luid) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32) +
         static_cast<std::int64_t>(luid.LowPart);
}

class IAdapterPerformanceCollectBase {
 public:
  // Virtual so that an implementation can be deleted through a pointer to this interface.
  virtual ~IAdapterPerformanceCollectBase() = default;
  virtual bool Initialize() = 0;
  virtual void Uninitialize() = 0;
  virtual bool CollectAdapters(AdapterSampleMap& out) = 0;
  virtual bool CollectAdapter(const LUID& luid, AdapterSample& sample) = 0;
  virtual bool CollectProcessUsage(std::uint32_t pid, const LUID& luid, ProcessGpuSample& sample) = 0;
  virtual void AddProcess(std::uint32_t pid, const LUID& luid) = 0;
  virtual void RemoveProcess(std::uint32_t pid) = 0;
  virtual std::uint32_t GetAdapterCount() = 0;
  virtual bool ReservedQueryA() = 0;
  virtual bool ReservedQueryB() = 0;
};

}  // namespace zelkperf
