// Narrow text from the system (process names, model strings) to UTF-16 and
// back, whatever the bytes: invalid sequences are replaced, never read past.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string narrow(reinterpret_cast<const char*>(data), size);
  const zelkbase::utils::WString wide = zelkbase::utils::AnsiToWide(narrow);
  const std::string back = zelkbase::utils::WideToAnsi(wide);
  // UTF-16 units as input: unpaired surrogates included.
  zelkbase::utils::WString units(size / 2, 0);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units[i / 2] = static_cast<WCHAR>(data[i] | data[i + 1] << 8);
  }
  (void)zelkbase::utils::WideToAnsi(units);
  (void)zelkbase::utils::WideToULong(units);
  return 0;
}
