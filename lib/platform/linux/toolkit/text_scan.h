// Text scanning for the Linux layer: the numbers, prefixes, fields, lines and
// key-value lines of the kernel's text files, and the two WCHAR helpers the
// layer needs. Every file of lib/platform/linux scans through these, each
// defined once. Nothing here allocates.
//
// One rule for numbers: a value that does not fit the result type fails the
// parse (a wrapped or cut figure would pass as a real one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/win32_api.h"

namespace zelkplat::linux_layer::internal {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A space or a tab: the separators within a line.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// A blank or a line end.
inline bool IsSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

// The unsigned decimal at p (leading blanks skipped), advancing p past its
// digits. False when there is no digit, or when the value exceeds 64 bits
// (value is then unchanged).
bool ParseU64(const char*& p, const char* end, std::uint64_t& value);
// The same, false above 32 bits.
bool ParseU32(const char*& p, const char* end, std::uint32_t& value);
// A whole text that is one unsigned decimal ("1\n" in a sysfs file), white
// space around it allowed; false with anything else in the text.
bool ParseDecimalText(const char* text, std::size_t length, std::uint64_t& out);
// A whole text that is one signed decimal ("-1\n" in numa_node), white space
// around it allowed; false above 63 bits or with anything else in the text.
bool ParseSignedDecimal(const char* text, std::size_t length, std::int64_t& out);
// Up to max_digits hexadecimal digits at p (at most 8 for 32 bits, 16 for
// 64), advancing p past them; false when there is none.
bool ParseHexDigits(const char*& p, const char* end, std::size_t max_digits, std::uint32_t& out);
bool ParseHexDigits(const char*& p, const char* end, std::size_t max_digits, std::uint64_t& out);
// A whole text that is one hexadecimal number of up to 8 digits ("0x10de\n"),
// with or without the prefix, white space around it allowed.
bool ParseHexNumber(const char* text, std::size_t length, std::uint32_t& out);
// A NUL-terminated name made of decimal digits only (a /proc/<pid> or a
// /proc/<pid>/fd/<fd> entry); false for anything else ("self") and above 32 bits.
bool ParseDecimalName(const char* name, std::uint32_t& out);

// Whether [s, s + n) begins with prefix; prefix_length, when given, gets the
// prefix's length either way (the text after it starts there).
inline bool StartsWith(const char* s, std::size_t n, const char* prefix, std::size_t& prefix_length) {
  prefix_length = std::strlen(prefix);
  return n >= prefix_length && std::memcmp(s, prefix, prefix_length) == 0;
}
inline bool StartsWith(const char* s, std::size_t n, const char* prefix) {
  std::size_t prefix_length = 0;
  return StartsWith(s, n, prefix, prefix_length);
}
// Whether [s, s + n) is exactly literal.
inline bool Equals(const char* s, std::size_t n, const char* literal) {
  const std::size_t m = std::strlen(literal);
  return n == m && std::memcmp(s, literal, m) == 0;
}

// The end of the line that starts at p (its line feed, or end); p moves past
// the line feed.
const char* TakeLine(const char*& p, const char* end);
// Advances p past the next line feed (or to end).
inline void SkipLine(const char*& p, const char* end) { TakeLine(p, end); }

// The next field of the line at p: blanks skipped, then up to the next blank
// or line end. False (p at the line end) when the line has no more fields.
bool NextField(const char*& p, const char* end, const char*& field, std::size_t& length);

// Calls f(key, key_length, value, value_length) for every line "key<separator>value"
// of the text, the key as it stands before the first separator, the value
// with white space on both sides taken off. Lines without the separator are
// skipped. f returns false to stop the walk.
template <class F>
void ForEachKeyValue(const char* text, std::size_t length, char separator, F&& f) {
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* line = p;
    const char* line_end = TakeLine(p, end);
    const auto* sep = static_cast<const char*>(std::memchr(line, separator, static_cast<std::size_t>(line_end - line)));
    if (sep == nullptr) continue;
    const char* value = sep + 1;
    while (value < line_end && IsSpace(*value)) ++value;
    const char* value_end = line_end;
    while (value_end > value && IsSpace(value_end[-1])) --value_end;
    if (!f(line, static_cast<std::size_t>(sep - line), value, static_cast<std::size_t>(value_end - value))) return;
  }
}

// Length of a NUL-terminated WCHAR string (0 for null).
std::size_t WideLength(const WCHAR* text);
// Case-insensitive (ASCII) equality of two WCHAR strings of given lengths.
bool WideEqualsIgnoreCase(const WCHAR* a, std::size_t a_length, const WCHAR* b, std::size_t b_length);

}  // namespace zelkplat::linux_layer::internal
