// Code page conversions.
// Declared here for Linux, answered by lib/platform/linux/api/; on Windows the
// system's headers declare them (platform/win32_api.h, the one header to include).
#pragma once

#include "platform/win32/types.h"

// Text conversion.
#define CP_ACP 0
#define CP_UTF8 65001

extern "C" {
// Text conversion (code page 0 is UTF-8 here): linux/api/text_conv.cpp.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, LPWSTR out, int out_units);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR text, int length, LPSTR out, int out_bytes,
                        LPCSTR default_char, LPBOOL used_default);
}
