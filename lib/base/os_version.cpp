#include "base/os_version.h"

#include <cstring>

#include "base/pe_image.h"
#include "platform/win32_api.h"

namespace zelkbase::utils::win {

std::int32_t OsVersionClassFor(std::uint32_t major_version, std::uint32_t minor_version) {
  if (major_version >= 7) return 7;
  if (major_version == 6) {
    if (minor_version == 0) return 3;
    if (minor_version == 1) return 4;
    if (minor_version == 2) return 5;
    return 6;
  }
  if (major_version == 5) {
    if (minor_version == 0) return 0;
    if (minor_version == 1) return 1;
    return 2;
  }
  return 0;
}

OsVersionInfo ReadOsVersionInfo() {
  OSVERSIONINFOEXW version;
  std::memset(&version, 0, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  const HMODULE ntdll = GetModuleHandleW(ZW("ntdll.dll"));
  if (ntdll != nullptr) {
    const PEImage image(ntdll);
    void* const address = image.GetExportAddress("RtlGetVersion");
    if (address != nullptr && reinterpret_cast<std::uintptr_t>(address) != PEImage::kForwardedExport) {
      const auto rtl_get_version = reinterpret_cast<zelkplat::PFN_RTL_GET_VERSION>(address);
      rtl_get_version(&version);  // its status is not needed: a zeroed record reads as class 0
    }
  }
  OsVersionInfo info;
  info.major_version = version.dwMajorVersion;
  info.minor_version = version.dwMinorVersion;
  info.version_class = OsVersionClassFor(info.major_version, info.minor_version);
  return info;
}

const OsVersionInfo& GetOsVersionInfo() {
  // One record per process, filled by the first caller while concurrent first
  // callers wait for it. Static storage rather than a heap record: the library
  // can be unloaded, and a record on the heap would then be lost.
  static const OsVersionInfo info = ReadOsVersionInfo();
  return info;
}

std::int32_t GetOsVersionClass() { return GetOsVersionInfo().version_class; }

}  // namespace zelkbase::utils::win
