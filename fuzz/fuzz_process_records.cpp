// The class-5 record walker over any bytes: every NextEntryOffset and
// ImageName.Buffer it follows must stay inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zelkperf_collect/process/process_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A buffer of exactly the input's size, so that reading past it is caught.
  std::vector<unsigned char> buffer(data, data + size);
  std::vector<zelkperf::ProcessInfo> out;
  zelkperf::ParseProcessRecords(buffer.data(), buffer.size(), out);
  return 0;
}
