// Text conversion through the system code page, and the counter helpers.
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/timing.h"

namespace zelkbase::utils {
namespace {

TEST(TextConversion, EmptyInputGivesEmptyOutput) {
  EXPECT_TRUE(AnsiToWide("").empty());
  EXPECT_TRUE(WideToAnsi(WString()).empty());
}

TEST(TextConversion, AsciiRoundTripsAndEmbeddedZerosAreKept) {
  // The explicit length keeps the zero byte and what follows; built from the pointer alone, the
  // string would end after "a".
  const std::string text("a\0b%d", 5);
  const WString wide = AnsiToWide(text);
  ASSERT_EQ(wide.size(), 5u);
  EXPECT_EQ(wide[1], 0);
  EXPECT_EQ(WideToAnsi(wide), text);
}

TEST(TextConversion, UnpairedSurrogateIsReplacedNotDropped) {
  const WString wide{'x', static_cast<WCHAR>(0xD800), 'y'};
  const std::string narrow = WideToAnsi(wide);
  // Only a lower bound, since the bytes that replace the lone surrogate depend on the system code
  // page; the neighbours must survive in place.
  ASSERT_GE(narrow.size(), 3u);
  EXPECT_EQ(narrow.front(), 'x');
  EXPECT_EQ(narrow.back(), 'y');
}

TEST(TextConversion, CaseInsensitiveCompareAndNumberParsing) {
  EXPECT_TRUE(WideEqualsIgnoreCase(AnsiToWide("Graphics_1"), AnsiToWide("GRAPHICS_1")));
  EXPECT_FALSE(WideEqualsIgnoreCase(AnsiToWide("Graphics_1"), AnsiToWide("Graphics_2")));
  const struct {
    const char* text;
    unsigned long value;
  } cases[] = {{"3", 3}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"  42", 42}};
  // Leading blanks are skipped and parsing stops at the first non-digit, so "12abc" gives 12; text
  // without a leading number gives 0.
  for (const auto& c : cases) EXPECT_EQ(WideToULong(AnsiToWide(c.text)), c.value) << c.text;
}

TEST(Timing, TicksToMicrosecondsScalesTheFrequencyFirst) {
  // 10000000 ticks per second are 10 per microsecond, so 12345 ticks are 1234.5.
  EXPECT_DOUBLE_EQ(TicksToMicroseconds(12345, 10000000), 1234.5);
  EXPECT_DOUBLE_EQ(TicksToMicroseconds(3000000, 3000000), 1000000.0);
}

TEST(Timing, CounterAdvancesAndTheFrequencyIsKnown) {
  EXPECT_GT(QpcFrequency(), 0u);
  const auto a = GetPerformanceCounter();
  const auto b = GetPerformanceCounter();
  // Two successive readings may be equal, so only a step backwards is an error.
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace zelkbase::utils
