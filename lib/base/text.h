// Conversions between narrow text in a Windows code page and UTF-16, and small
// helpers for WCHAR strings that serve both platforms.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win32_api.h"

namespace zelkbase::utils {

using WString = std::basic_string<WCHAR>;

// Never throw on bad input: invalid sequences are replaced as the system
// conversion does with flags 0; a size query of 0 gives an empty result.
WString ToWide(const std::string& text, UINT code_page);
std::string ToNarrow(const WString& text, UINT code_page);
inline WString AnsiToWide(const std::string& text) { return ToWide(text, CP_ACP); }
inline std::string WideToAnsi(const WString& text) { return ToNarrow(text, CP_ACP); }

// Length of a NUL-terminated WCHAR string.
std::size_t WideLength(const WCHAR* text);
// Case-insensitive (ASCII) comparison of two WCHAR strings.
bool WideEqualsIgnoreCase(const WString& a, const WString& b);
// Parses leading decimal digits as wcstoul does in base 10 (0 when none),
// saturating at ULONG_MAX: the adapter location text is read by the Windows
// runtime's rules on both platforms, not by the Linux layer's (overflow fails).
unsigned long WideToULong(const WString& text);
// Case-sensitive substring search; an empty needle is always found.
bool WideContains(const WString& text, const WCHAR* needle);
// printf-style formatting of a WCHAR format into out (capacity units, at least
// 1): the text is cut to fit and always terminated. The format goes through
// UTF-8, so %s arguments are narrow strings on both platforms. Returns the
// units written, without the terminator.
std::size_t FormatWide(WCHAR* out, std::size_t capacity, const WCHAR* format, std::va_list args);

}  // namespace zelkbase::utils
