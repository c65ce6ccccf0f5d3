// The samplers' last failing calls in the debug-output log: each failure once,
// at debug level.
#include "core/sampler_failures.h"

#include <gtest/gtest.h>

#include "fake_graphics.h"

namespace {

using zelktest::DebugLogCapture;
namespace dl = zelkbase::utils;

TEST(SamplerFailureLog, EachFailureIsWrittenOnceAtDebugLevel) {
  DebugLogCapture log;
  zelkperf::SamplerFailureLog failures;
  failures.Note(1, "memory sampler", nullptr, 0, 0);  // no failure yet
  failures.Note(1, "memory sampler", "ZBZwQuerySystemInformation(2)", 0xC0000004u, 100);
  failures.Note(1, "memory sampler", "ZBZwQuerySystemInformation(2)", 0xC0000004u, 100);  // the same one
  failures.Note(2, "disk sampler", "ZBZwQuerySystemInformation(2)", 0xC0000004u, 100);    // another sampler
  failures.Note(1, "memory sampler", "ZBZwQuerySystemInformation(21)", 0xC0000001u, 250);
  failures.Note(7, "no such sampler", "x", 1, 1);
  ASSERT_EQ(log.messages.size(), 3u);
  EXPECT_TRUE(log.Has(dl::kDebugLogDebug, "memory sampler: ZBZwQuerySystemInformation(2) failed, status: 0xc0000004"));
  EXPECT_TRUE(log.Has(dl::kDebugLogDebug, "disk sampler: ZBZwQuerySystemInformation(2) failed, status: 0xc0000004"));
  EXPECT_TRUE(log.Has(dl::kDebugLogDebug, "memory sampler: ZBZwQuerySystemInformation(21) failed, status: 0xc0000001"));
}

TEST(SamplerFailureLog, BelowTheDebugThresholdNothingIsWritten) {
  DebugLogCapture log(dl::kDebugLogInfo);
  zelkperf::SamplerFailureLog failures;
  failures.Note(0, "processor sampler", "ZBZwPowerInformation(46)", 0xC0000002u, 5);
  EXPECT_TRUE(log.messages.empty());
}

}  // namespace
