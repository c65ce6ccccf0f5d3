// The Linux answers of the code-page calls: UTF-8 is the ANSI code page, and
// invalid input is replaced with U+FFFD as the Windows calls do with flags 0.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/text.h"
#include "platform/win32_api.h"

namespace {

using zelkbase::utils::AnsiToWide;
using zelkbase::utils::WideToAnsi;
using zelkbase::utils::WString;

TEST(LinuxCodePage, InvalidSequencesAreReplaced) {
  const struct {
    std::string narrow;
    WString wide;
  } cases[] = {
      {"\xC3\xA9", WString{0x00E9}},
      {"\xF0\x9F\x98\x80", WString{0xD83D, 0xDE00}},
      {"a\xFFz", WString{'a', 0xFFFD, 'z'}},
      {"\xC3", WString{0xFFFD}},                          // truncated
      {"\xE0\x80\xAF", WString{0xFFFD, 0xFFFD, 0xFFFD}},  // overlong
      {"\xED\xA0\x80", WString{0xFFFD, 0xFFFD, 0xFFFD}},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(AnsiToWide(c.narrow), c.wide) << c.narrow;
}

TEST(LinuxCodePage, WideToNarrowEncodesUtf8) {
  EXPECT_EQ(WideToAnsi(WString{0x00E9, 'x'}), "\xC3\xA9x");
  EXPECT_EQ(WideToAnsi(WString{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(WideToAnsi(WString{0xDC00}), "\xEF\xBF\xBD");
}

TEST(LinuxCodePage, TooSmallOutputAndUnknownCodePageFail) {
  WCHAR out[1];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "ab", 2, out, 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "ab", 2, nullptr, 0), 0);
}

TEST(LinuxTokensMachine, DebugPrivilegeFollowsPtraceCapability) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &luid));
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid) && GetLastError() == ERROR_SUCCESS);
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &luid));
  TOKEN_PRIVILEGES p{};
  p.PrivilegeCount = 1;
  p.Privileges[0].Luid = luid;
  p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  SetLastError(12345);
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr));
  // The kernel's own view of the capability decides the expected answer.
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long long effective = 0;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) effective = std::stoull(line.substr(7), nullptr, 16);
  }
  const bool has_ptrace = (effective >> 19) & 1u;  // CAP_SYS_PTRACE
  EXPECT_EQ(GetLastError(),
            has_ptrace ? static_cast<DWORD>(ERROR_SUCCESS) : static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(CloseHandle(token));  // already closed
}

}  // namespace
