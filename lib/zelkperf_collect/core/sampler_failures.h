// The samplers' last failing native calls, written to the debug-output log at
// debug level, each failure once: an empty or stale figure in a report can
// then be explained from the log of a machine in the field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkperf {

class SamplerFailureLog {
 public:
  static constexpr std::size_t kSamplers = 4;  // processor, memory, disk, GPU

  // Writes "<sampler>: <call> failed, status: 0x<status>" unless this failure
  // (stamped when, 100 ns units) is the one last written for that sampler; a
  // null call is no failure. Worker thread, or the host's while no
  // worker runs.
  void Note(std::size_t sampler, const char* sampler_name, const char* call, std::uint32_t status, std::uint64_t when);

 private:
  std::uint64_t last_written[kSamplers] = {};
};

}  // namespace zelkperf
