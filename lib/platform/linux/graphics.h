// Internal seams of the graphics layer (not exported by the shared library).
#pragma once

#include <cstdint>

namespace zelkplat::linux_layer::internal {

// Forgets the devices and every reading and closes what the graphics layer
// holds (DRM files, device counters, NVML), so that the next graphics call
// discovers again below the current roots. Open adapter handles become
// invalid. Uninit calls it once the collector has closed its adapters.
void ReleaseGraphics();
void ResetGraphicsForTesting();

// Replaces the monotonic clock (ns) the readings are stamped with; null
// restores it. Cycles-only engines turn into time by this clock, and readings
// closer than the reuse window are served again.
void SetGraphicsClockForTesting(std::uint64_t (*now_ns)());

}  // namespace zelkplat::linux_layer::internal
