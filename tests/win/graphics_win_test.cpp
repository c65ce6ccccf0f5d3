// The export reader and the version on the system's own modules, and the
// graphics entry points as Init loads them.
#include <gtest/gtest.h>

#include "base/os_version.h"
#include "base/pe_image.h"
#include "gpu/kernel_graphics.h"

namespace {

using zelkbase::utils::win::PEImage;

// The export reader must agree with GetProcAddress, and the reported version must be in the
// Windows 10 class, a fixed expectation that a Wine prefix set to an older Windows does not meet.
// The entry-point test replaces the contents of the shared thunk table, so it saves them first and
// restores them last.
TEST(PEImageOnSystemModules, FindsWhatTheLoaderFinds) {
  for (const wchar_t* module_name : {L"ntdll.dll", L"kernel32.dll"}) {
    const HMODULE module = GetModuleHandleW(module_name);
    ASSERT_NE(module, nullptr);
    const PEImage image(module);
    for (const char* name : {"RtlGetVersion", "NtQuerySystemInformation", "GetCurrentProcessId"}) {
      const FARPROC expected = GetProcAddress(module, name);
      void* found = image.GetExportAddress(name);
      if (expected == nullptr) {
        // A name the loader cannot find in this module must give null, not the forwarding marker
        // or a stray address.
        EXPECT_EQ(found, nullptr) << name;
      } else if (reinterpret_cast<std::uintptr_t>(found) != PEImage::kForwardedExport) {
        EXPECT_EQ(found, reinterpret_cast<void*>(expected)) << name;
      }
    }
    EXPECT_EQ(image.GetExportAddress("NoSuchExportAnywhere"), nullptr);
  }
}

TEST(OsVersionOnWindows, TheClassOfTheTrueVersion) {
  // Windows 10 and 11 (and Wine's default) report 10.0.
  const auto& info = zelkbase::utils::win::GetOsVersionInfo();
  EXPECT_GE(info.major_version, 10u);
  // The class is compared for equality, so version 10.0 has to map to exactly 7.
  EXPECT_EQ(zelkbase::utils::win::GetOsVersionClass(), 7);
}

TEST(KernelGraphicsOnWindows, TheFiveEntryPointsResolve) {
  zelkperf::KernelGraphicsThunks saved = zelkperf::GetKernelGraphicsThunks();
  zelkperf::GetKernelGraphicsThunks() = zelkperf::KernelGraphicsThunks{};
  EXPECT_NE(zelkperf::LoadKernelGraphicsThunks(), nullptr);
  const zelkperf::KernelGraphicsThunks& t = zelkperf::GetKernelGraphicsThunks();
  EXPECT_NE(t.close_adapter, nullptr);
  EXPECT_NE(t.open_adapter_from_device_name, nullptr);
  EXPECT_NE(t.open_adapter_from_luid, nullptr);
  EXPECT_NE(t.query_adapter_info, nullptr);
  EXPECT_NE(t.query_statistics, nullptr);
  // The checks above are EXPECTs, which carry on after a failure, so the saved table is put back
  // even when an entry is missing.
  zelkperf::GetKernelGraphicsThunks() = saved;
}

}  // namespace
