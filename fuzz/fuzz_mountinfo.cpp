// The drive texts: /proc/self/mountinfo line by line, a disk's model file and
// its queue numbers. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/api/drives.h"

namespace drv = zelkplat::linux_layer::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<char> text(data + 1, data + size);
  const char* begin = text.data();
  const std::size_t length = text.size();
  switch (data[0] % 3) {
    case 0: {
      const char* p = begin;
      const char* end = begin + length;
      std::vector<drv::MountLine> mounts;
      while (p < end) {
        const char* before = p;
        drv::MountLine line;
        if (drv::ParseMountinfoLine(p, end, line)) mounts.push_back(line);
        if (p <= before) break;
      }
      (void)drv::AssignLetters(drv::BlockTopology{}, mounts);
      break;
    }
    case 1: (void)drv::ProductFromModelFile(begin, length); break;
    default: {
      std::uint64_t value = 0;
      drv::ParseQueueNumber(begin, length, value);
      break;
    }
  }
  return 0;
}
