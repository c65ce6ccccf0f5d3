// Performance-counter helpers.
#pragma once

#include <cstdint>

namespace zelkbase::utils {

// Ticks per second, read once at load time.
std::uint64_t QpcFrequency();
// The current performance-counter value.
std::int64_t GetPerformanceCounter();
// ticks / (frequency / 1e6), the frequency scaled first.
double TicksToMicroseconds(std::uint64_t ticks);
// Microseconds for a given frequency (the formula above, for tests).
double TicksToMicroseconds(std::uint64_t ticks, std::uint64_t frequency);
// Monotonic nanoseconds from the performance counter, without overflow:
// whole seconds x 1e9 plus the remainder scaled.
std::uint64_t MonotonicNanoseconds();

}  // namespace zelkbase::utils
