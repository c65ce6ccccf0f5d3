// The graphics texts of /proc and /sys: DRM fdinfo, PCI addresses, hex and
// decimal sysfs numbers, uevent, and amdgpu's clock levels. The first byte
// picks the parser.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/drm_text.h"
#include "platform/linux/text_scan.h"

namespace drm = zelkplat::linux_layer::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<char> text(data + 1, data + size);
  const char* begin = text.data();
  const std::size_t length = text.size();
  const char* end = begin + length;
  switch (data[0] % 6) {
    case 0: {
      drm::Fdinfo info;
      drm::ParseFdinfo(begin, length, info);
      if (info.engine_count > drm::kMaxFdinfoEngines) __builtin_trap();
      if (info.driver != nullptr && (info.driver < begin || info.driver + info.driver_length > end)) __builtin_trap();
      (void)drm::FindEngine(info, "gfx", 3);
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
    default: {
      std::uint32_t current = 0, max = 0;
      drm::ParseDpmClock(begin, length, current, max);
      break;
    }
  }
  return 0;
}
