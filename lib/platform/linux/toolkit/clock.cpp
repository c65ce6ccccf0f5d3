/*
 * Reads the system clocks in nanoseconds or 100 ns units and converts kernel ticks to the latter.
 * While the manual clock is on, MonotonicNs and RealtimeFileTime return stored values instead;
 * SystemMonotonicNs, BootFileTime and the tick conversion ignore it.
 */
#include "platform/linux/toolkit/clock.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace zelkplat::linux_layer {
namespace internal {
namespace {

// The manual clock: read without a lock, set only by tests.
std::atomic<bool> g_manual_clock{false};
std::atomic<std::uint64_t> g_manual_monotonic_ns{0};
std::atomic<std::uint64_t> g_manual_filetime{0};

}  // namespace

std::uint64_t SystemMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The acquire load pairs with the release store in StartManualClockForTesting: a thread that sees
// the flag set also sees the start values.
std::uint64_t MonotonicNs() {
  if (g_manual_clock.load(std::memory_order_acquire)) return g_manual_monotonic_ns.load();
  return SystemMonotonicNs();
}

std::uint64_t RealtimeFileTime() {
  if (g_manual_clock.load(std::memory_order_acquire)) return g_manual_filetime.load();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 100u +
         kEpoch1601To1970In100ns;
}

std::uint64_t BootFileTime() {
  static const std::uint64_t boot = [] {
    timespec real{}, since_boot{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &since_boot);
    // Signed, because the nanosecond parts can differ by less than zero: 10.2 s minus 3.9 s is 7 s
    // minus 0.7 s, or 6.3 s.
    const std::int64_t ns = (static_cast<std::int64_t>(real.tv_sec) - since_boot.tv_sec) * 1000000000LL +
                            (real.tv_nsec - since_boot.tv_nsec);
    return static_cast<std::uint64_t>(ns / 100 + static_cast<std::int64_t>(kEpoch1601To1970In100ns));
  }();
  return boot;
}

std::uint64_t ClockTicksPerSecond() {
  static const std::uint64_t hz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return static_cast<std::uint64_t>(v > 0 ? v : 100);
  }();
  return hz;
}

// Whole seconds and the remainder are converted apart, so that ticks is not multiplied by 10000000
// at full size. 250 ticks at 100 per second give 20000000 + 5000000.
std::uint64_t TicksTo100ns(std::uint64_t ticks, std::uint64_t ticks_per_second) {
  if (ticks_per_second == 0) return 0;
  return ticks / ticks_per_second * 10000000ull + ticks % ticks_per_second * 10000000ull / ticks_per_second;
}

}  // namespace internal

void StartManualClockForTesting(std::uint64_t start_filetime_100ns) {
  // Both values are stored before the flag, or a reader could see the clock on with old values.
  internal::g_manual_monotonic_ns.store(internal::SystemMonotonicNs());
  internal::g_manual_filetime.store(start_filetime_100ns);
  internal::g_manual_clock.store(true, std::memory_order_release);
}

void AdvanceManualClockForTesting(std::uint64_t ns) {
  internal::g_manual_monotonic_ns.fetch_add(ns);
  // Drops what is left below 100 ns on each call: two steps of 150 ns move the wall clock by 2
  // units, not 3.
  internal::g_manual_filetime.fetch_add(ns / 100u);
}

void StopManualClockForTesting() { internal::g_manual_clock.store(false, std::memory_order_release); }

}  // namespace zelkplat::linux_layer
