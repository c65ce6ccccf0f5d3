// The native information calls on Windows: found in ntdll at run time, passed
// through with their arguments in order, and a failure status (never a crash)
// when the system lacks an entry.
#include <gtest/gtest.h>

#include <vector>

#include "platform/nt_records.h"
#include "platform/native_api.h"
#include "platform/win/native_entry_points.h"

namespace {

using zelkplat::nt::LoadAt;
using zelkplat::win::kStatusProcedureNotFound;
using zelkplat::win::NativeEntryPoints;

// Native calls are tested at two levels. NativeEntryPoints objects built from chosen module
// handles show how entries are resolved and what an absent one answers, and the zelkplat functions
// are then run against the live system. Their results are compared with what documented Windows
// calls report, such as GetSystemInfo and GetCurrentProcessId. A last test asks the configuration
// manager about an interface that does not exist.
TEST(NativeEntryPoints, TheProcessSetFindsAllFourEntries) {
  EXPECT_EQ(zelkplat::win::ProcessNativeEntryPoints().ResolvedCount(), 4);
}

TEST(NativeEntryPoints, MissingEntriesAnswerWithAFailureStatus) {
  // kernel32 exports none of the four names; null modules resolve nothing.
  const struct {
    const char* what;
    HMODULE ntdll;
  } cases[] = {{"kernel32 as ntdll", GetModuleHandleW(L"kernel32.dll")}, {"no module", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The null second module leaves the power call no fallback, so all four entries stay
    // unresolved.
    const NativeEntryPoints entries(c.ntdll, nullptr);
    EXPECT_EQ(entries.ResolvedCount(), 0);
    unsigned char buffer[64] = {};
    ULONG returned = 0;
    EXPECT_EQ(entries.QuerySystemInformation(0, buffer, sizeof(buffer), &returned), kStatusProcedureNotFound);
    EXPECT_EQ(entries.QuerySystemInformationEx(107, nullptr, 0, buffer, sizeof(buffer), &returned),
              kStatusProcedureNotFound);
    EXPECT_EQ(entries.QueryInformationProcess(GetCurrentProcess(), 4, buffer, sizeof(buffer), &returned),
              kStatusProcedureNotFound);
    EXPECT_EQ(entries.PowerInformation(11, nullptr, 0, buffer, sizeof(buffer)), kStatusProcedureNotFound);
    // Four failed calls have shared this variable; still zero, it shows that none of them wrote a
    // length.
    EXPECT_EQ(returned, 0u);
  }
}

TEST(NativeEntryPoints, PowerCallFallsBackToPowrprof) {
  const HMODULE powrprof = LoadLibraryW(L"powrprof.dll");
  ASSERT_NE(powrprof, nullptr);
  const NativeEntryPoints entries(GetModuleHandleW(L"kernel32.dll"), powrprof);
  // kernel32 supplies none of the names, so the one resolved entry is the power call taken from
  // powrprof.
  EXPECT_EQ(entries.ResolvedCount(), 1);
  // Level 11 (ProcessorInformation): one 24-byte record per processor.
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  std::vector<unsigned char> out(24u * info.dwNumberOfProcessors);
  EXPECT_EQ(entries.PowerInformation(11, nullptr, 0, out.data(), static_cast<ULONG>(out.size())), 0);
  // Each record begins with its processor's number, so the last record proves the whole array was
  // filled. With 8 processors the read is at byte 168 and must give 7.
  EXPECT_EQ(LoadAt<ULONG>(out.data(), 24u * (info.dwNumberOfProcessors - 1)), info.dwNumberOfProcessors - 1);
}

// What the collector relies on, through the same functions its slots start at.
TEST(NativeCalls, FixedRecordsComeBackFilled) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  unsigned char basic[64] = {};
  ULONG returned = 0;
  ASSERT_EQ(zelkplat::NtQuerySystemInformation(zelkplat::nt::kSystemBasicInformation, basic, sizeof(basic), &returned),
            0);
  // The returned length must equal the 64 bytes offered, which ties the buffer to the size of the
  // system's record.
  EXPECT_EQ(returned, sizeof(basic));
  EXPECT_EQ(LoadAt<ULONG>(basic, offsetof(zelkplat::nt::SYSTEM_BASIC_INFORMATION, PageSize)), info.dwPageSize);
  EXPECT_GT(LoadAt<ULONG>(basic, offsetof(zelkplat::nt::SYSTEM_BASIC_INFORMATION, NumberOfPhysicalPages)), 0u);

  zelkplat::nt::KERNEL_USER_TIMES times{};
  returned = 0;
  ASSERT_EQ(zelkplat::NtQueryInformationProcess(GetCurrentProcess(), zelkplat::nt::kProcessTimes, &times, sizeof(times),
                                                &returned),
            0);
  EXPECT_EQ(returned, sizeof(times));
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // Joins the two 32-bit halves into one count of 100 ns units since 1601, the scale CreateTime
  // uses, so the two can be compared directly.
  const LONGLONG now_value =
      static_cast<LONGLONG>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  EXPECT_GT(times.CreateTime, 0);
  EXPECT_LE(times.CreateTime, now_value);
}

TEST(NativeCalls, ProcessListReportsTheLengthItNeedsAndHoldsThisProcess) {
  ULONG needed = 0;
  unsigned char tiny[16];
  // Sixteen bytes cannot hold the list, so the call must fail with the length mismatch status and
  // still report the size it needs.
  EXPECT_EQ(zelkplat::NtQuerySystemInformation(zelkplat::nt::kSystemProcessInformation, tiny, sizeof(tiny), &needed),
            zelkplat::nt::kStatusInfoLengthMismatch);
  ASSERT_GT(needed, sizeof(tiny));

  // Processes may start in between: leave room.
  std::vector<unsigned char> buffer(needed + 64 * 1024);
  ULONG returned = 0;
  ASSERT_EQ(zelkplat::NtQuerySystemInformation(zelkplat::nt::kSystemProcessInformation, buffer.data(),
                                               static_cast<ULONG>(buffer.size()), &returned),
            0);
  ASSERT_LE(returned, buffer.size());
  bool found = false;
  // A record is read only if all of its fixed part lies within the returned length, so a bad
  // offset ends the walk instead of reading past the data.
  for (std::size_t at = 0; at + zelkplat::nt::spi::kRecordSize <= returned;) {
    const auto pid = LoadAt<ULONGLONG>(buffer.data(), at + zelkplat::nt::spi::kUniqueProcessId);
    found = found || pid == GetCurrentProcessId();
    // The offset counts from the current record, not from the start of the buffer, and zero marks
    // the last record; without the break the loop would stay on it for ever.
    const ULONG next = LoadAt<ULONG>(buffer.data(), at + zelkplat::nt::spi::kNextEntryOffset);
    if (next == 0) break;
    at += next;
  }
  EXPECT_TRUE(found);
}

TEST(Cfgmgr32, InterfacePropertyOfAnUnknownInterfaceFailsWithoutACrash) {
  // {78C34FC8-104A-4ACA-9EA4-524D52996E57}, 256: the instance ID.
  const DEVPROPKEY instance_id{{0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};
  BYTE buffer[256] = {};
  // Passed by address: it gives the buffer's capacity in bytes on entry and can be overwritten by
  // the call.
  ULONG size = sizeof(buffer);
  DEVPROPTYPE type = 0;
  EXPECT_NE(CM_Get_Device_Interface_PropertyW(L"\\\\?\\no#such#interface", &instance_id, &type, buffer, &size, 0),
            static_cast<CONFIGRET>(CR_SUCCESS));
}

}  // namespace
