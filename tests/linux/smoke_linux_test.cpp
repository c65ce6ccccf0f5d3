/*
 * Links the text conversion and checks that one character becomes one unit.
 */
#include <gtest/gtest.h>
#include "base/text.h"
TEST(SmokeLinux, Builds) { EXPECT_EQ(zelkbase::utils::AnsiToWide("a").size(), 1u); }
