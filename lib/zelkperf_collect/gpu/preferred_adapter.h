// The adapter whose per-process use is measured: the last adapter (in key
// order) whose description contains "NVIDIA", else the first one.
#pragma once

#include "zelkperf_collect/gpu/adapter_collect.h"

namespace zelkperf {

// The chosen adapter's LUID; 0 for an empty map.
LUID ChoosePreferredAdapter(const AdapterSampleMap& adapters);

// Init's step after a successful Initialize: one CollectAdapters (which also
// primes every adapter counter, so the first tick already yields loads), then
// the choice above.
LUID SelectPreferredAdapter(IAdapterPerformanceCollectBase& collector);

}  // namespace zelkperf
