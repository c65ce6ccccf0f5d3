/*
 * Checks that a one-character narrow string converts to one wide character.
 */
#include <gtest/gtest.h>
#include "base/text.h"
TEST(Smoke, Builds) { EXPECT_EQ(zelkbase::utils::AnsiToWide("a").size(), 1u); }
