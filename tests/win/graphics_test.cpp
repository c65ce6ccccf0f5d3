// The export reader and the version on the system's own modules, and the
// graphics entry points as Init loads them.
#include <gtest/gtest.h>

#include "base/os_version.h"
#include "base/pe_image.h"
#include "zelkperf_collect/gpu/kernel_graphics.h"

namespace {

using zelkbase::utils::win::PEImage;

// The first two tests set the code's answer beside one fetched separately from the running system:
// GetProcAddress for exports, RtlGetVersion for the version numbers. The last one works on the
// process's thunk table, which GetKernelGraphicsThunks hands out by reference. It copies the
// table, empties it, lets LoadKernelGraphicsThunks fill it and then puts the copy back.
TEST(PEImageOnSystemModules, FindsWhatTheLoaderFinds) {
  for (const wchar_t* module_name : {L"ntdll.dll", L"kernel32.dll"}) {
    const HMODULE module = GetModuleHandleW(module_name);
    ASSERT_NE(module, nullptr);
    const PEImage image(module);
    // The first two names belong to ntdll and the third to kernel32, so each module is also asked
    // for names it lacks, where the reader must return null as the loader does.
    for (const char* name : {"RtlGetVersion", "NtQuerySystemInformation", "GetCurrentProcessId"}) {
      const FARPROC expected = GetProcAddress(module, name);
      void* found = image.GetExportAddress(name);
      if (expected == nullptr) {
        EXPECT_EQ(found, nullptr) << name;
      } else if (reinterpret_cast<std::uintptr_t>(found) != PEImage::kForwardedExport) {
        // GetProcAddress follows a forwarded export into its target module, while the reader
        // answers with a marker, so addresses are compared only for exports that are not
        // forwarded.
        EXPECT_EQ(found, reinterpret_cast<void*>(expected)) << name;
      }
    }
    EXPECT_EQ(image.GetExportAddress("NoSuchExportAnywhere"), nullptr);
  }
}

TEST(OsVersionOnWindows, TheClassOfTheVersionRtlGetVersionReports) {
  // Compared with the loader's own lookup of the same entry (Wine's prefix may
  // report an older Windows than the machine it runs on).
  using RtlGetVersionFn = NTSTATUS(WINAPI*)(OSVERSIONINFOEXW*);
  const auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(rtl_get_version, nullptr);
  OSVERSIONINFOEXW version{};
  // RtlGetVersion tells the extended record from the shorter one by this size, so it must be set
  // before the call.
  version.dwOSVersionInfoSize = sizeof(version);
  rtl_get_version(&version);
  const auto& info = zelkbase::utils::win::GetOsVersionInfo();
  EXPECT_EQ(info.major_version, version.dwMajorVersion);
  EXPECT_EQ(info.minor_version, version.dwMinorVersion);
  EXPECT_GE(info.version_class, 4);  // Windows 7 or later
  EXPECT_EQ(zelkbase::utils::win::GetOsVersionClass(),
            zelkbase::utils::win::OsVersionClassFor(version.dwMajorVersion, version.dwMinorVersion));
}

TEST(KernelGraphicsOnWindows, TheFiveEntryPointsResolve) {
  zelkperf::KernelGraphicsThunks saved = zelkperf::GetKernelGraphicsThunks();
  // With the table emptied first, a non-null pointer below can only come from this load.
  zelkperf::GetKernelGraphicsThunks() = zelkperf::KernelGraphicsThunks{};
  EXPECT_NE(zelkperf::LoadKernelGraphicsThunks(), nullptr);
  const zelkperf::KernelGraphicsThunks& t = zelkperf::GetKernelGraphicsThunks();
  EXPECT_NE(t.close_adapter, nullptr);
  EXPECT_NE(t.open_adapter_from_device_name, nullptr);
  EXPECT_NE(t.open_adapter_from_luid, nullptr);
  EXPECT_NE(t.query_adapter_info, nullptr);
  EXPECT_NE(t.query_statistics, nullptr);
  zelkperf::GetKernelGraphicsThunks() = saved;
}

}  // namespace
