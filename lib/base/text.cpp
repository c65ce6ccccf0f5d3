#include "base/text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace zelkbase::utils {

// The first call measures and the second fills. The length is passed explicitly, so embedded NULs
// are converted and no terminator is counted. Empty, oversized or unconvertible text gives an
// empty string.
WString ToWide(const std::string& text, UINT code_page) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return WString();
  const int length = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(code_page, 0, text.data(), length, nullptr, 0);
  if (units <= 0) return WString();
  WString out(static_cast<std::size_t>(units), WCHAR(0));
  MultiByteToWideChar(code_page, 0, text.data(), length, reinterpret_cast<LPWSTR>(&out[0]), units);
  return out;
}

std::string ToNarrow(const WString& text, UINT code_page) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return std::string();
  const int length = static_cast<int>(text.size());
  const auto* wide = reinterpret_cast<LPCWSTR>(text.data());
  const int bytes = WideCharToMultiByte(code_page, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(code_page, 0, wide, length, &out[0], bytes, nullptr, nullptr);
  return out;
}

std::size_t WideLength(const WCHAR* text) {
  std::size_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0) ++n;
  }
  return n;
}

static WCHAR FoldAscii(WCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c - 'A' + 'a') : c; }

bool WideEqualsIgnoreCase(const WString& a, const WString& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

unsigned long WideToULong(const WString& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  if (i < text.size() && text[i] == '+') ++i;
  unsigned long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned long digit = static_cast<unsigned long>(text[i] - '0');
    if (value > (ULONG_MAX - digit) / 10) return ULONG_MAX;  // wcstoul saturates
    value = value * 10 + digit;
  }
  return value;
}

bool WideContains(const WString& text, const WCHAR* needle) {
  return text.find(needle, 0, WideLength(needle)) != WString::npos;
}

// Consumes args, so the caller cannot reuse the list afterwards.
std::size_t FormatWide(WCHAR* out, std::size_t capacity, const WCHAR* format, std::va_list args) {
  if (out == nullptr || capacity == 0) return 0;
  out[0] = 0;
  if (format == nullptr) return 0;
  const std::string narrow_format = ToNarrow(WString(format, WideLength(format)), CP_UTF8);
  // The narrow text is at most four bytes per unit of the result's capacity.
  std::string narrow(capacity * 4, '\0');
  const int written = std::vsnprintf(&narrow[0], narrow.size(), narrow_format.c_str(), args);
  if (written <= 0) return 0;
  // vsnprintf returns the length it wanted, which may exceed the buffer. For capacity 8 the buffer
  // has 32 bytes, so at most 31 are kept, and at most 7 units are then copied.
  narrow.resize(std::min(static_cast<std::size_t>(written), narrow.size() - 1));
  const WString wide = ToWide(narrow, CP_UTF8);
  const std::size_t units = std::min(wide.size(), capacity - 1);
  if (units > 0) std::memcpy(out, wide.data(), units * sizeof(WCHAR));
  out[units] = 0;
  return units;
}

}  // namespace zelkbase::utils
