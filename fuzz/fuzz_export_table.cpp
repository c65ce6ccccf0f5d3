// The export-table reader over any image bytes: every directory entry, name
// and ordinal it follows must lie inside the image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> image(data, data + size);
  const zelkbase::utils::win::PEImage pe(image.data(), image.size());
  for (const char* name : {"RtlGetVersion", "A", ""}) {
    const void* entry = pe.GetExportEntry(name);
    if (entry != nullptr) {
      const auto* at = static_cast<const std::uint8_t*>(entry);
      if (at < image.data() || at + 4 > image.data() + image.size()) __builtin_trap();
    }
    (void)pe.GetExportAddress(name);
  }
  return 0;
}
