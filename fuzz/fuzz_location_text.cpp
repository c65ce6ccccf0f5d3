// The adapter's location text ("PCI bus 3, device 0, function 1") as UTF-16
// units of any value.
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "zelkperf_collect/gpu/adapter_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelkbase::utils::WString text(size / 2, 0);
  for (std::size_t i = 0; i + 1 < size; i += 2) text[i / 2] = static_cast<WCHAR>(data[i] | data[i + 1] << 8);
  std::uint32_t n1 = 0, n2 = 0, n3 = 0;
  zelkperf::ParseLocationText(text, n1, n2, n3);
  return 0;
}
