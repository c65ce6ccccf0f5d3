// The graphics texts of /proc and /sys: DRM fdinfo, PCI addresses, hex and
// decimal sysfs numbers, uevent, amdgpu's clock levels, hwmon sensor names,
// PMU event and format files, and the xe and i915 region answers. The first
// byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/drm_busy.h"
#include "platform/linux/drm_devices.h"
#include "platform/linux/drm_queries.h"
#include "platform/linux/drm_text.h"
#include "platform/linux/text_scan.h"

namespace drm = zelkplat::linux_layer::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<char> text(data + 1, data + size);
  const char* begin = text.data();
  const std::size_t length = text.size();
  const char* end = begin + length;
  switch (data[0] % 11) {
    case 0: {
      drm::Fdinfo info;
      drm::ParseFdinfo(begin, length, info);
      if (info.engine_count > drm::kMaxFdinfoEngines) __builtin_trap();
      // The driver's name is in the text, or amdgpu's of kernels before drm-usage-stats.
      if (info.driver != nullptr && (info.driver < begin || info.driver + info.driver_length > end) &&
          std::string(info.driver, info.driver_length) != "amdgpu") {
        __builtin_trap();
      }
      (void)drm::FindEngine(info, "gfx", 3);
      // The shared part is a part of the figure it is taken from.
      if (info.local_shared_bytes > info.local_memory_bytes || info.gtt_shared_bytes > info.gtt_memory_bytes) {
        __builtin_trap();
      }
      break;
    }
    case 1: {
      drm::PciAddress address;
      drm::ParsePciAddress(begin, length, address);
      break;
    }
    case 2: {
      std::uint32_t value = 0;
      drm::ParseHexNumber(begin, length, value);
      break;
    }
    case 3: {
      std::int64_t value = 0;
      drm::ParseSignedDecimal(begin, length, value);
      break;
    }
    case 4: {
      std::size_t value_length = 0;
      const char* value = drm::UeventValue(begin, length, "PCI_SLOT_NAME", value_length);
      if (value != nullptr && (value < begin || value + value_length > end)) __builtin_trap();
      break;
    }
    case 5: {
      std::uint32_t current = 0, max = 0;
      drm::ParseDpmClock(begin, length, current, max);
      break;
    }
    case 6: {
      const std::string name(begin, length);  // a directory entry: NUL-terminated
      std::uint32_t index = 0;
      const char* kind = nullptr;
      if (drm::ParseTemperatureName(name.c_str(), index, kind) &&
          (kind < name.c_str() || kind >= name.c_str() + name.size())) {
        __builtin_trap();
      }
      break;
    }
    case 7: {
      std::uint64_t value = 0;
      drm::PmuEventTerm(begin, length, "config", value);
      break;
    }
    case 8: {
      // amdgpu's per-ring percentages never exceed the whole.
      drm::Fdinfo info;
      drm::ParseFdinfo(begin, length, info);
      for (std::size_t i = 0; i < info.engine_count; ++i) {
        if (info.engines[i].percent_hundredths > 10000) __builtin_trap();
      }
      break;
    }
    default: {
      // Copied so that the records are read from an unaligned, exactly sized buffer.
      const std::vector<unsigned char> answer(data + 1, data + size);
      std::uint64_t total = 0, used = 0;
      if (data[0] % 11 == 9) {
        drm::XeLocalMemory(answer.data(), answer.size(), total, used);
      } else if (drm::I915LocalMemory(answer.data(), answer.size(), total, used) && used > total) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
