// The public header's version macros are the version the build gives the
// library (its file version, soname and package version).
#include <gtest/gtest.h>

#include "zelkperf_collect.h"

namespace {

TEST(HeaderVersion, MacrosMatchTheLibraryVersion) {
  EXPECT_EQ(ZELKPERF_COLLECT_VERSION_MAJOR, ZELK_PROJECT_VERSION_MAJOR);
  EXPECT_EQ(ZELKPERF_COLLECT_VERSION_MINOR, ZELK_PROJECT_VERSION_MINOR);
  EXPECT_EQ(ZELKPERF_COLLECT_VERSION_PATCH, ZELK_PROJECT_VERSION_PATCH);
}

}  // namespace
