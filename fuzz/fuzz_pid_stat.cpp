// /proc/<pid>/stat text: the command name may hold anything, ')' included.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/sources/pid_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> text(data, data + size);
  zelkplat::linux_layer::internal::PidStat stat;
  if (zelkplat::linux_layer::internal::ParsePidStat(text.data(), text.size(), stat) && stat.comm != nullptr) {
    // The name lies inside the text.
    if (stat.comm < text.data() || stat.comm + stat.comm_length > text.data() + text.size()) __builtin_trap();
  }
  return 0;
}
