// Modules: LoadLibraryW, GetModuleHandleW, GetProcAddress, and the version record of RtlGetVersion.
// Declared here for Linux, answered by lib/platform/linux/api/; on Windows the
// system's headers declare them (platform/win32_api.h, the one header to include).
#pragma once

#include "platform/win32/types.h"

extern "C" {
// Modules: linux/api/module_loader.cpp answers "win32u.dll" (the D3DKMT entry points
// of linux/api/d3dkmt.cpp) and "ntdll.dll".
HMODULE LoadLibraryW(LPCWSTR name);
BOOL FreeLibrary(HMODULE module);
HMODULE GetModuleHandleW(LPCWSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
}

// The version record that ntdll's RtlGetVersion fills (284 bytes).
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284, "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, dwMajorVersion) == 4, "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, dwMinorVersion) == 8, "OSVERSIONINFOEXW");
