/*
 * Reads the performance counter and converts ticks to microseconds or nanoseconds, using one tick
 * rate held in a constant unless the caller passes its own.
 */
#include "base/timing.h"

#include "platform/win32_api.h"

namespace zelkbase::utils {
namespace {

std::uint64_t ReadFrequency() {
  LARGE_INTEGER f;
  // Zeroed first, so a query that writes nothing yields 0, which MonotonicNanoseconds tests for
  // before it divides.
  f.QuadPart = 0;
  QueryPerformanceFrequency(&f);
  return static_cast<std::uint64_t>(f.QuadPart);
}

// Read during static initialisation, before any export can run.
const std::uint64_t qpc_frequency = ReadFrequency();

}  // namespace

std::uint64_t QpcFrequency() { return qpc_frequency; }

std::int64_t GetPerformanceCounter() {
  LARGE_INTEGER c;
  c.QuadPart = 0;
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

double TicksToMicroseconds(std::uint64_t ticks, std::uint64_t frequency) {
  const double per_us = static_cast<double>(frequency) / 1000000.0;
  return static_cast<double>(ticks) / per_us;
}

double TicksToMicroseconds(std::uint64_t ticks) { return TicksToMicroseconds(ticks, qpc_frequency); }

std::uint64_t MonotonicNanoseconds() {
  const auto count = static_cast<std::uint64_t>(GetPerformanceCounter());
  const std::uint64_t f = qpc_frequency;
  if (f == 10000000u) return count * 100u;
  if (f == 0) return 0;
  // At 3,000,000 ticks per second, 7,500,000 ticks give 2 whole seconds plus 1,500,000 x 1e9 /
  // 3,000,000, so 2,500,000,000 ns.
  return (count / f) * 1000000000u + (count % f) * 1000000000u / f;
}

}  // namespace zelkbase::utils
