/*
 * Turns a sampler's failing native call into one debug-log line, using a stamp kept per sampler to
 * drop repeats.
 */
#include "zelkperf_collect/core/sampler_failures.h"

#include "base/debug_log.h"

namespace zelkperf {

void SamplerFailureLog::Note(std::size_t sampler, const char* sampler_name, const char* call, std::uint32_t status,
                             std::uint64_t when) {
  // Only the latest stamp is kept, so stamps 5, 5, 7 write two lines.
  if (sampler >= kSamplers || call == nullptr || when == last_written[sampler]) return;
  last_written[sampler] = when;
  zelkbase::utils::GetDebugLog().Log(zelkbase::utils::kDebugLogDebug, "%s: %s failed, status: 0x%x",
                                     sampler_name != nullptr ? sampler_name : "sampler", call,
                                     static_cast<unsigned>(status));
}

}  // namespace zelkperf
