// Code page conversions. The system ANSI code page here is UTF-8; with flags 0
// invalid input is replaced by U+FFFD, as the Windows calls do, never reported.
#include <cstring>

#include "platform/win32_api.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsUtf8CodePage(UINT code_page) { return code_page == CP_ACP || code_page == CP_UTF8; }

// Decodes one code point from [p, end); advances p. Invalid or truncated
// sequences yield U+FFFD and consume the maximal invalid prefix.
char32_t DecodeUtf8(const unsigned char*& p, const unsigned char* end) {
  // Reads a byte unchecked, so the caller must ensure p < end, as the loop in MultiByteToWideChar
  // does.
  const unsigned char b0 = *p++;
  if (b0 < 0x80) return b0;
  int need;
  char32_t cp;
  // The narrowed bounds hold for the second byte only and shut out overlong forms, surrogates and
  // values above U+10FFFF. E0 80 80 fails at its second byte, since 80 is below A0, and only E0 is
  // consumed; each 80 then gives its own U+FFFD.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence; just that one byte is
    // consumed.
    return kReplacement;
  }
  for (int i = 0; i < need; ++i) {
    // The byte that does not fit is left for the next call, so E2 82 41 gives U+FFFD and then "A"
    // rather than losing the letter.
    if (p >= end || *p < lo || *p > hi) return kReplacement;
    cp = (cp << 6) | (*p & 0x3F);
    ++p;
    lo = 0x80;
    hi = 0xBF;
  }
  return cp;
}

}  // namespace

extern "C" {

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, LPWSTR out, int out_units) {
  if (!IsUtf8CodePage(code_page) || flags != 0 || text == nullptr || length == 0 || out_units < 0 ||
      (out == nullptr && out_units != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length takes in the terminating null, so "abc" with -1 returns 4; an explicit
  // length gets no terminator added.
  const std::size_t n = length < 0 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + n;
  int units = 0;
  while (p < end) {
    const char32_t cp = DecodeUtf8(p, end);
    const int need = cp >= 0x10000 ? 2 : 1;
    // With out_units 0 nothing is written, but the same decoding runs, so the size returned
    // matches a later real call.
    if (out_units != 0) {
      // Tested before either unit is written, so a surrogate pair is never split. Units stored
      // earlier stay in the buffer when the call fails.
      if (units + need > out_units) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      if (need == 2) {
        // U+1F600 gives v = 0xF600, hence D83D (0xF600 >> 10 is 0x3D) and DE00 (low ten bits
        // 0x200).
        const char32_t v = cp - 0x10000;
        out[units] = static_cast<WCHAR>(0xD800 + (v >> 10));
        out[units + 1] = static_cast<WCHAR>(0xDC00 + (v & 0x3FF));
      } else {
        out[units] = static_cast<WCHAR>(cp);
      }
    }
    units += need;
  }
  return units;
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR text, int length, LPSTR out, int out_bytes,
                        LPCSTR default_char, LPBOOL used_default) {
  // UTF-8 takes neither a default character nor the used-default flag.
  if (!IsUtf8CodePage(code_page) || flags != 0 || text == nullptr || length == 0 || out_bytes < 0 ||
      (out == nullptr && out_bytes != 0) || default_char != nullptr || used_default != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n;
  if (length < 0) {
    n = 0;
    while (text[n] != 0) ++n;
    ++n;
  } else {
    n = static_cast<std::size_t>(length);
  }
  int bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = text[i];
    // The i + 1 < n test keeps the look-ahead inside the given text; a high surrogate in last
    // place counts as unpaired.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    unsigned char enc[4];
    int len;
    if (cp < 0x80) {
      enc[0] = static_cast<unsigned char>(cp);
      len = 1;
    } else if (cp < 0x800) {
      enc[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      enc[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      len = 2;
    } else if (cp < 0x10000) {
      // U+20AC splits into 2, 02 and 2C and becomes E2 82 AC. An unpaired surrogate also comes
      // this way, as EF BF BD.
      enc[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      enc[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      enc[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      len = 3;
    } else {
      enc[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      enc[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      enc[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      enc[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      len = 4;
    }
    if (out_bytes != 0) {
      // A sequence is copied whole or not at all, so the output never ends in the middle of a
      // character.
      if (bytes + len > out_bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      std::memcpy(out + bytes, enc, static_cast<std::size_t>(len));
    }
    bytes += len;
  }
  return bytes;
}

}  // extern "C"
