/*
 * Checks that AnsiToWide turns one ASCII character into one wide character.
 */
#include <gtest/gtest.h>
#include "base/text.h"
TEST(SmokeInt, Builds) { EXPECT_EQ(zelkbase::utils::AnsiToWide("a").size(), 1u); }
