/*
 * Collects the adapters once and reduces them to one LUID in a single pass.
 */
#include "zelkperf_collect/gpu/preferred_adapter.h"

#include "base/text.h"

namespace zelkperf {

LUID ChoosePreferredAdapter(const AdapterSampleMap& adapters) {
  if (adapters.empty()) return LUID{};
  std::int64_t chosen = 0;
  LUID chosen_luid{};
  for (const auto& [key, sample] : adapters) {
    // With keys 1, 2, 3 and NVIDIA only on 2, key 1 is taken first, 2 replaces it and 3 is
    // skipped.
    if (chosen == 0 || zelkbase::utils::WideContains(sample.description, ZW("NVIDIA"))) {
      chosen = key;
      chosen_luid = sample.luid;
    }
  }
  return chosen_luid;
}

LUID SelectPreferredAdapter(IAdapterPerformanceCollectBase& collector) {
  AdapterSampleMap adapters;
  collector.CollectAdapters(adapters);
  return ChoosePreferredAdapter(adapters);
}

}  // namespace zelkperf
