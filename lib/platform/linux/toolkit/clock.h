// The Linux layer's clocks: the monotonic and the wall clock (both held by the
// manual clock in tests) and the conversions of the kernel's clock ticks.
#pragma once

#include <cstdint>

namespace zelkplat::linux_layer {

// Internal test seam: a manual clock for the whole layer. Started, the
// monotonic clock (and with it the performance counter) and the wall clock
// (GetSystemTimeAsFileTime) stand still at their values of that moment, the
// wall clock at start_filetime_100ns, until advanced; stopped, both follow
// the system again. A golden run steps it by the tick interval so that every
// share and rate is exact. Waits with a timeout do not end while it stands.
void StartManualClockForTesting(std::uint64_t start_filetime_100ns);
void AdvanceManualClockForTesting(std::uint64_t ns);
void StopManualClockForTesting();

namespace internal {

// CLOCK_MONOTONIC in nanoseconds (or the manual clock).
std::uint64_t MonotonicNs();
// CLOCK_MONOTONIC in nanoseconds, never the manual clock: for the layer's
// own pacing, which a test's clock must not stop.
std::uint64_t SystemMonotonicNs();
// CLOCK_REALTIME in 100 ns units since 1601-01-01 (or the manual clock).
std::uint64_t RealtimeFileTime();

// The boot instant in 100 ns units since 1601-01-01 (real time minus time
// since boot), taken once: process start times in /proc count from it.
std::uint64_t BootFileTime();

// Clock ticks per second of the times in /proc (USER_HZ).
std::uint64_t ClockTicksPerSecond();

// Clock ticks to 100 ns units, without overflow.
std::uint64_t TicksTo100ns(std::uint64_t ticks, std::uint64_t ticks_per_second = ClockTicksPerSecond());

// 100 ns units from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr std::uint64_t kEpoch1601To1970In100ns = 116444736000000000ull;

}  // namespace internal
}  // namespace zelkplat::linux_layer
