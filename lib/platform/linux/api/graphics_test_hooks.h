// Internal seams of the graphics layer (not exported by the shared library).
#pragma once

#include <cstdint>

namespace zelkplat::linux_layer::internal {

// ReleaseGraphics (graphics_adapters.h), for a test that moves the roots.
void ResetGraphicsForTesting();

// Replaces the monotonic clock (ns) the readings are stamped with; null
// restores it. Cycles-only engines turn into time by this clock, and readings
// closer than the reuse window are served again.
void SetGraphicsClockForTesting(std::uint64_t (*now_ns)());

}  // namespace zelkplat::linux_layer::internal
