// The module loader on Linux: LoadLibraryW, FreeLibrary, GetModuleHandleW and
// GetProcAddress for the two modules the collector asks for. "win32u.dll" is
// built in, a name whose entry points are the D3DKMT calls of d3dkmt.cpp;
// "ntdll.dll" is a small in-memory image with an export table, so that the
// collector's export reader runs unchanged and finds RtlGetVersion.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "platform/linux/api/d3dkmt.h"
#include "platform/linux/toolkit/text_scan.h"
#include "platform/nt_records.h"
#include "platform/win32_api.h"

namespace zelkplat::linux_layer::internal {
namespace {

using zelkplat::nt::LoadAt;
using zelkplat::nt::StoreAt;

NTSTATUS WINAPI RtlGetVersion(OSVERSIONINFOEXW* info) {
  if (info == nullptr) return nt::kStatusInvalidParameter;
  const auto size = LoadAt<DWORD>(info, offsetof(OSVERSIONINFOEXW, dwOSVersionInfoSize));
  constexpr DWORD kBaseSize = offsetof(OSVERSIONINFOEXW, wServicePackMajor);  // OSVERSIONINFOW
  if (size != kBaseSize && size != sizeof(OSVERSIONINFOEXW)) return nt::kStatusInvalidParameter;
  StoreAt<DWORD>(info, offsetof(OSVERSIONINFOEXW, dwMajorVersion), 10u);
  StoreAt<DWORD>(info, offsetof(OSVERSIONINFOEXW, dwMinorVersion), 0u);
  StoreAt<DWORD>(info, offsetof(OSVERSIONINFOEXW, dwBuildNumber), 19045u);
  StoreAt<DWORD>(info, offsetof(OSVERSIONINFOEXW, dwPlatformId), 2u);  // VER_PLATFORM_WIN32_NT
  std::memset(reinterpret_cast<unsigned char*>(info) + offsetof(OSVERSIONINFOEXW, szCSDVersion), 0,
              sizeof(info->szCSDVersion));
  if (size == sizeof(OSVERSIONINFOEXW)) {
    StoreAt<WORD>(info, offsetof(OSVERSIONINFOEXW, wServicePackMajor), 0);
    StoreAt<WORD>(info, offsetof(OSVERSIONINFOEXW, wServicePackMinor), 0);
    StoreAt<WORD>(info, offsetof(OSVERSIONINFOEXW, wSuiteMask), 0x0100);  // VER_SUITE_SINGLEUSERTS
    StoreAt<BYTE>(info, offsetof(OSVERSIONINFOEXW, wProductType), 1);     // VER_NT_WORKSTATION
  }
  return nt::kStatusSuccess;
}

// The image lies below RtlGetVersion, within 4 GiB, since an export holds a
// 32-bit offset from the image base. Placed once, never freed.
struct NtdllImage {
  unsigned char* base = nullptr;
};

constexpr std::size_t kImageSize = 4096;
constexpr std::uint32_t kNtHeaders = 0x80;
constexpr std::uint32_t kExportDirectory = 0x200;
constexpr std::uint32_t kExportEnd = 0x280;

unsigned char* PlaceBelow(std::uintptr_t target) {
  const std::uintptr_t page = 4096;
  const std::uintptr_t steps[] = {16ull << 20, 256ull << 20, 1ull << 30, 2ull << 30, 3ull << 30, 0};
  for (std::uintptr_t step : steps) {
    void* hint = nullptr;
    if (step != 0) {
      if (target < step + page) continue;
      hint = reinterpret_cast<void*>((target - step) & ~(page - 1));
    }
    void* p = ::mmap(hint, kImageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) continue;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    if (at + kImageSize <= target && target - at < 0xFFFFF000ull) return static_cast<unsigned char*>(p);
    ::munmap(p, kImageSize);
  }
  return nullptr;
}

// A PE32+ image with no sections: DOS header, NT headers, and an export
// directory of one name, "RtlGetVersion", in the layout a loader maps.
unsigned char* BuildNtdllImage() {
  const auto function = reinterpret_cast<std::uintptr_t>(&RtlGetVersion);
  unsigned char* image = PlaceBelow(function);
  if (image == nullptr) return nullptr;
  std::memset(image, 0, kImageSize);
  StoreAt<WORD>(image, 0, 0x5A4D);  // "MZ"
  StoreAt<LONG>(image, 0x3C, static_cast<LONG>(kNtHeaders));
  StoreAt<DWORD>(image, kNtHeaders, 0x00004550);  // "PE\0\0"
  const std::uint32_t file_header = kNtHeaders + 4;
  StoreAt<WORD>(image, file_header + 0, 0x8664);   // Machine: x64
  StoreAt<WORD>(image, file_header + 16, 240);     // SizeOfOptionalHeader
  StoreAt<WORD>(image, file_header + 18, 0x2022);  // executable, large-address aware, DLL
  const std::uint32_t optional = file_header + 20;
  StoreAt<WORD>(image, optional + 0, 0x020B);                            // PE32+
  StoreAt<DWORD>(image, optional + 56, static_cast<DWORD>(kImageSize));  // SizeOfImage
  StoreAt<DWORD>(image, optional + 60, kExportDirectory);                // SizeOfHeaders
  StoreAt<DWORD>(image, optional + 108, 16);                             // NumberOfRvaAndSizes
  StoreAt<DWORD>(image, optional + 112, kExportDirectory);               // export directory
  StoreAt<DWORD>(image, optional + 116, kExportEnd - kExportDirectory);

  const std::uint32_t functions = 0x240, names = 0x248, ordinals = 0x250, name = 0x260, dll = 0x270;
  StoreAt<DWORD>(image, kExportDirectory + 12, dll);        // Name
  StoreAt<DWORD>(image, kExportDirectory + 16, 1);          // Base
  StoreAt<DWORD>(image, kExportDirectory + 20, 1);          // NumberOfFunctions
  StoreAt<DWORD>(image, kExportDirectory + 24, 1);          // NumberOfNames
  StoreAt<DWORD>(image, kExportDirectory + 28, functions);  // AddressOfFunctions
  StoreAt<DWORD>(image, kExportDirectory + 32, names);      // AddressOfNames
  StoreAt<DWORD>(image, kExportDirectory + 36, ordinals);   // AddressOfNameOrdinals
  StoreAt<DWORD>(image, functions, static_cast<DWORD>(function - reinterpret_cast<std::uintptr_t>(image)));
  StoreAt<DWORD>(image, names, name);
  StoreAt<WORD>(image, ordinals, 0);
  std::memcpy(image + name, "RtlGetVersion", sizeof("RtlGetVersion"));
  std::memcpy(image + dll, "ntdll.dll", sizeof("ntdll.dll"));
  ::mprotect(image, kImageSize, PROT_READ);
  return image;
}

// GetProcAddress hands out every entry point as the one generic type.
template <class F>
FARPROC AsFarproc(F* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

unsigned char* NtdllBase() {
  static unsigned char* const base = BuildNtdllImage();
  return base;
}

// The built-in "win32u.dll": a module handle that is no image, only a name
// for GetProcAddress.
unsigned char g_win32u_module;

HMODULE Win32uModule() { return static_cast<HMODULE>(&g_win32u_module); }

bool NameIs(LPCWSTR name, const char16_t* wanted) {
  if (name == nullptr) return false;
  return WideEqualsIgnoreCase(name, WideLength(name), wanted, WideLength(wanted));
}

}  // namespace
}  // namespace zelkplat::linux_layer::internal

using namespace zelkplat::linux_layer::internal;

extern "C" {

HMODULE LoadLibraryW(LPCWSTR name) {
  if (NameIs(name, u"win32u.dll") || NameIs(name, u"win32u")) return Win32uModule();
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  if (module == Win32uModule()) return TRUE;  // built in: never unloaded
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (NameIs(name, u"ntdll.dll") || NameIs(name, u"ntdll")) {
    if (unsigned char* base = NtdllBase()) return static_cast<HMODULE>(base);
  } else if (NameIs(name, u"win32u.dll") || NameIs(name, u"win32u")) {
    return Win32uModule();
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // Names only: a value below 64 Ki is an ordinal.
  if (name != nullptr && reinterpret_cast<std::uintptr_t>(name) >= 0x10000) {
    if (module == Win32uModule()) {
      using namespace zelkplat::d3dkmt;
      if (std::strcmp(name, kCloseAdapterName) == 0) return AsFarproc(&D3dkmtCloseAdapter);
      if (std::strcmp(name, kOpenAdapterFromDeviceNameName) == 0) {
        return AsFarproc(&D3dkmtOpenAdapterFromDeviceName);
      }
      if (std::strcmp(name, kOpenAdapterFromLuidName) == 0) return AsFarproc(&D3dkmtOpenAdapterFromLuid);
      if (std::strcmp(name, kQueryAdapterInfoName) == 0) return AsFarproc(&D3dkmtQueryAdapterInfo);
      if (std::strcmp(name, kQueryStatisticsName) == 0) return AsFarproc(&D3dkmtQueryStatistics);
    } else if (module != nullptr && module == static_cast<HMODULE>(NtdllBase())) {
      if (std::strcmp(name, "RtlGetVersion") == 0) return AsFarproc(&RtlGetVersion);
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

}  // extern "C"
