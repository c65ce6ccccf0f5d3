/*
 * Turns the text of kernel files into numbers, lines and fields, and measures and compares WCHAR
 * strings. The cursor parsers take p by reference and leave it after what they consumed, so calls
 * can be chained along one buffer. The whole-text parsers run them on a local cursor and then
 * demand that only white space remains. Results are written only on success, except that NextField
 * sets its field and length either way. Nothing is copied: returned lines and fields point into
 * the caller's text.
 */
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class T>
bool ParseHex(const char*& p, const char* end, std::size_t max_digits, T& out) {
  // Two digits fill one byte, so this cap keeps the shift by 16 below from pushing leading digits
  // out of T. Digits beyond the cap stay unread at p.
  if (max_digits > 2 * sizeof(T)) max_digits = 2 * sizeof(T);
  T v = 0;
  std::size_t digits = 0;
  for (; p < end && digits < max_digits && HexValue(*p) >= 0; ++p, ++digits) {
    v = static_cast<T>(v * 16 + static_cast<T>(HexValue(*p)));
  }
  if (digits == 0) return false;
  out = v;
  return true;
}

WCHAR FoldAscii(WCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c - 'A' + 'a') : c; }

}  // namespace

bool ParseU64(const char*& p, const char* end, std::uint64_t& value) {
  while (p < end && IsBlank(*p)) ++p;
  if (p >= end || !IsDigit(*p)) return false;
  std::uint64_t v = 0;
  bool overflow = false;
  for (; p < end && IsDigit(*p); ++p) {
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // Tests v * 10 + digit > UINT64_MAX without computing it: with v = 1844674407370955161, digit
    // 5 still fits and digit 6 does not. The loop runs on after an overflow, so p ends past the
    // whole number even on failure.
    if (v > (UINT64_MAX - digit) / 10) overflow = true;
    v = v * 10 + digit;
  }
  if (overflow) return false;
  value = v;
  return true;
}

bool ParseU32(const char*& p, const char* end, std::uint32_t& value) {
  std::uint64_t v = 0;
  if (!ParseU64(p, end, v) || v > UINT32_MAX) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseDecimalText(const char* text, std::size_t length, std::uint64_t& out) {
  const char* p = text;
  const char* end = text + length;
  while (p < end && IsSpace(*p)) ++p;
  std::uint64_t v = 0;
  if (p >= end || !IsDigit(*p) || !ParseU64(p, end, v)) return false;
  while (p < end && IsSpace(*p)) ++p;
  if (p != end) return false;
  out = v;
  return true;
}

bool ParseSignedDecimal(const char* text, std::size_t length, std::int64_t& out) {
  const char* p = text;
  const char* end = text + length;
  while (p < end && IsSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  std::uint64_t magnitude = 0;
  // The digit test rejects "- 5", whose blank ParseU64 would skip.
  if (p >= end || !IsDigit(*p) || !ParseU64(p, end, magnitude)) return false;
  while (p < end && IsSpace(*p)) ++p;
  // INT64_MIN's magnitude is left out, as it always was: no sysfs file holds it.
  if (p != end || magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
  const auto v = static_cast<std::int64_t>(magnitude);
  out = negative ? -v : v;
  return true;
}

bool ParseHexDigits(const char*& p, const char* end, std::size_t max_digits, std::uint32_t& out) {
  return ParseHex(p, end, max_digits, out);
}

bool ParseHexDigits(const char*& p, const char* end, std::size_t max_digits, std::uint64_t& out) {
  return ParseHex(p, end, max_digits, out);
}

bool ParseHexNumber(const char* text, std::size_t length, std::uint32_t& out) {
  const char* p = text;
  const char* end = text + length;
  while (p < end && IsSpace(*p)) ++p;
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  std::uint32_t v = 0;
  // A ninth digit is left at p and fails the end test below, so "0x123456789" is refused rather
  // than cut to 0x12345678.
  if (!ParseHexDigits(p, end, 8, v)) return false;
  while (p < end && IsSpace(*p)) ++p;
  if (p != end) return false;
  out = v;
  return true;
}

bool ParseDecimalName(const char* name, std::uint32_t& out) {
  const char* end = name + std::strlen(name);
  const char* p = name;
  std::uint32_t v = 0;
  // No blanks: ParseU64 would skip leading ones.
  if (p == end || !IsDigit(*p) || !ParseU32(p, end, v) || p != end) return false;
  out = v;
  return true;
}

const char* TakeLine(const char*& p, const char* end) {
  // Needs p <= end, as the difference becomes an unsigned length. A last line without a line feed
  // ends at end.
  const auto* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (line_end == nullptr) {
    p = end;
    return end;
  }
  p = line_end + 1;
  return line_end;
}

// Stops at a line end without crossing it, so repeated calls stay on one line until the caller
// moves p on.
bool NextField(const char*& p, const char* end, const char*& field, std::size_t& length) {
  while (p < end && IsBlank(*p)) ++p;
  const char* start = p;
  while (p < end && !IsSpace(*p)) ++p;
  field = start;
  length = static_cast<std::size_t>(p - start);
  return length > 0;
}

std::size_t WideLength(const WCHAR* text) {
  std::size_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0) ++n;
  }
  return n;
}

bool WideEqualsIgnoreCase(const WCHAR* a, std::size_t a_length, const WCHAR* b, std::size_t b_length) {
  if (a_length != b_length) return false;
  for (std::size_t i = 0; i < a_length; ++i) {
    // Only A to Z are folded; other characters must match exactly.
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

}  // namespace zelkplat::linux_layer::internal
