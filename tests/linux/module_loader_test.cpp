// The module loader of the Linux layer: the built-in win32u.dll and the
// ntdll image that the collector's export reader walks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/d3dkmt_records.h"
#include "platform/nt_records.h"
#include "platform/win32_api.h"

namespace {

using namespace zelkplat::d3dkmt;

TEST(GraphicsModules, OnlyTheBuiltInNamesResolve) {
  EXPECT_EQ(LoadLibraryW(ZW("d3d11.dll")), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // The upper-case spelling checks that the name lookup ignores case.
  HMODULE win32u = LoadLibraryW(ZW("WIN32U.DLL"));
  ASSERT_NE(win32u, nullptr);
  EXPECT_EQ(GetProcAddress(win32u, "NtGdiDdDDICreateDevice"), nullptr);
  // A pointer value this small is Win32's way of passing an ordinal, so it must be refused without
  // being read as a string.
  EXPECT_EQ(GetProcAddress(win32u, reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(3))), nullptr);
  EXPECT_TRUE(FreeLibrary(win32u));
  EXPECT_NE(GetProcAddress(win32u, kQueryStatisticsName), nullptr);  // built in: still there
}

// The export walk a Windows loader's image allows, done by hand on the
// image GetModuleHandleW gives for ntdll.
TEST(GraphicsModules, NtdllImageExportsRtlGetVersion) {
  auto* base = static_cast<const unsigned char*>(GetModuleHandleW(ZW("ntdll.dll")));
  ASSERT_NE(base, nullptr);
  using zelkplat::nt::LoadAt;
  EXPECT_EQ(LoadAt<WORD>(base, 0), 0x5A4D);
  const auto nt = static_cast<std::uint32_t>(LoadAt<LONG>(base, 0x3C));
  EXPECT_EQ(LoadAt<DWORD>(base, nt), 0x00004550u);
  // The optional header follows the 4-byte signature and the 20-byte file header.
  const std::uint32_t optional = nt + 24;
  EXPECT_EQ(LoadAt<WORD>(base, optional), 0x020B);
  // In a PE32+ optional header the export entry is the first data directory: its RVA at 112, its
  // size at 116.
  const auto dir = LoadAt<DWORD>(base, optional + 112);
  const auto dir_size = LoadAt<DWORD>(base, optional + 116);
  ASSERT_NE(dir, 0u);
  const auto count = LoadAt<DWORD>(base, dir + 24);
  const auto names = LoadAt<DWORD>(base, dir + 32);
  const auto ordinals = LoadAt<DWORD>(base, dir + 36);
  const auto functions = LoadAt<DWORD>(base, dir + 28);
  // With exactly one name, index 0 serves both the name and ordinal tables below, and no search is
  // needed.
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(base + LoadAt<DWORD>(base, names)), "RtlGetVersion");
  // The WORD found at the name's index is itself an index into the DWORD function table: ordinal 0
  // reads at functions + 0, ordinal 1 at functions + 4.
  const auto ordinal = LoadAt<WORD>(base, ordinals);
  const auto rva = LoadAt<DWORD>(base, functions + 4u * ordinal);
  // An RVA inside the export directory would point at a forwarder string, and calling it below
  // would run text as code.
  EXPECT_FALSE(rva >= dir && rva < dir + dir_size);  // not a forwarder
  auto rtl_get_version = reinterpret_cast<zelkplat::PFN_RTL_GET_VERSION>(reinterpret_cast<std::uintptr_t>(base) + rva);
  EXPECT_EQ(reinterpret_cast<void*>(rtl_get_version),
            reinterpret_cast<void*>(GetProcAddress(const_cast<unsigned char*>(base), "RtlGetVersion")));
  OSVERSIONINFOEXW info;
  std::memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  EXPECT_EQ(rtl_get_version(&info), 0);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  // A size of 12 is smaller than the structure, and a failing NTSTATUS is negative.
  info.dwOSVersionInfoSize = 12;
  EXPECT_LT(rtl_get_version(&info), 0);
  EXPECT_EQ(GetModuleHandleW(ZW("kernelbase.dll")), nullptr);
}

}  // namespace
