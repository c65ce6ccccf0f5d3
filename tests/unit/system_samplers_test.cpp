// SystemMemoryMonitor and DiskMonitor over a fake native call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/report/report.h"
#include "zelkperf_collect/system/system_memory_monitor.h"

namespace zelkperf {
namespace {

using namespace zelkplat::nt;
using B = SYSTEM_BASIC_INFORMATION;
using P = SYSTEM_PERFORMANCE_INFORMATION;
using C = SYSTEM_FILECACHE_INFORMATION;

// The records the fake call answers with, and which classes fail.
struct FakeSystem {
  // Raw bytes of each record's exact size, filled by field offset. They start as zeros, so a field
  // that a test doesn't set reads as 0.
  unsigned char basic[sizeof(B)] = {};
  unsigned char performance[sizeof(P)] = {};
  unsigned char cache[sizeof(C)] = {};
  bool fail_basic = false;
  bool fail_performance = false;
  bool fail_cache = false;
};
// Global because the query's signature has no room for a context pointer. SetUp replaces it whole,
// so neither records nor failure flags carry over between tests.
FakeSystem g_fake;

// Stands in for the native query and answers three classes from g_fake. A failure flag is looked
// at before the buffer, so a failing class leaves both the buffer and returned_length untouched,
// whatever length was passed.
NTSTATUS FakeQuery(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length) {
  const unsigned char* record = nullptr;
  ULONG size = 0;
  bool fail = false;
  switch (info_class) {
    case kSystemBasicInformation: record = g_fake.basic, size = sizeof(g_fake.basic), fail = g_fake.fail_basic; break;
    case kSystemPerformanceInformation:
      record = g_fake.performance, size = sizeof(g_fake.performance), fail = g_fake.fail_performance;
      break;
    case kSystemFileCacheInformation:
      record = g_fake.cache, size = sizeof(g_fake.cache), fail = g_fake.fail_cache;
      break;
    default: return kStatusInvalidInfoClass;
  }
  if (fail) return kStatusUnsuccessful;
  // Follows the native convention for short buffers: the needed size is reported and nothing is
  // copied, so a caller may ask for the size first with a null buffer.
  if (buffer == nullptr || length < size) {
    if (returned_length != nullptr) *returned_length = size;
    return kStatusInfoLengthMismatch;
  }
  std::memcpy(buffer, record, size);
  if (returned_length != nullptr) *returned_length = size;
  return kStatusSuccess;
}

class FakeNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeSystem{};
    zelkbase::native::Slots().query_system_information = &FakeQuery;
  }
  // The test framework runs this even after a failed ASSERT in the test body, so the fake query
  // can't leak into other tests.
  void TearDown() override { zelkbase::native::Slots() = zelkbase::native::PlatformSlots(); }

  static void SetBasic(ULONG page_size, ULONG pages) {
    StoreAt<ULONG>(g_fake.basic, offsetof(B, PageSize), page_size);
    StoreAt<ULONG>(g_fake.basic, offsetof(B, NumberOfPhysicalPages), pages);
  }
  // T decides how many bytes are written at the offset, so it must match the field's width:
  // LONGLONG for the transfer counts, ULONG for the operation and page counts. A wider type would
  // overwrite the neighbouring field.
  template <class T>
  static void SetPerformance(std::size_t offset, T value) {
    StoreAt<T>(g_fake.performance, offset, value);
  }
};

using SystemMemoryMonitorTest = FakeNativeTest;

// Traces page counts to bytes: 4194304 pages of 4096 are 17179869184 bytes (16 GiB), 1048576
// available pages are 4 GiB, so 12 GiB are used, which is 75%. The total is 2^34, a product that
// would wrap to 0 in 32 bits.
TEST_F(SystemMemoryMonitorTest, PageExample) {
  SetBasic(4096, 4194304);
  SetPerformance<ULONG>(offsetof(P, AvailablePages), 1048576);
  SetPerformance<ULONG>(offsetof(P, CommittedPages), 3000000);
  SetPerformance<ULONG>(offsetof(P, CommitLimit), 5000000);
  SetPerformance<ULONG>(offsetof(P, PeakCommitment), 3500000);
  SetPerformance<ULONG>(offsetof(P, PagedPoolPages), 1000);
  SetPerformance<ULONG>(offsetof(P, NonPagedPoolPages), 2000);
  SetPerformance<ULONG>(offsetof(P, ResidentSystemCachePage), 300000);
  // Above the signed 32-bit range, so a signed conversion on the way would show. The fault and
  // read counts are plain counts and aren't multiplied by the page size.
  SetPerformance<ULONG>(offsetof(P, PageFaultCount), 0xFFFFFFF0u);
  SetPerformance<ULONG>(offsetof(P, PageReadCount), 789);

  SystemMemoryMonitor monitor;
  // On success Init returns the number of physical pages; on failure it returns the negative
  // status.
  EXPECT_EQ(monitor.Init(), 4194304);
  SystemMemorySample s;
  monitor.GetSample(s);
  EXPECT_EQ(s.total_bytes, 0u) << "zero before the first update";
  EXPECT_EQ(s.used_percent, 0.0);

  monitor.Update();
  monitor.GetSample(s);
  EXPECT_EQ(s.total_bytes, 17179869184u);
  EXPECT_EQ(s.available_bytes, 4294967296u);
  EXPECT_EQ(s.used_bytes, 12884901888u);
  EXPECT_EQ(s.used_percent, 75.0);
  // Each page count times the page size, formed in 64 bits.
  EXPECT_EQ(s.committed_bytes, 3000000ull * 4096);
  EXPECT_EQ(s.commit_limit_bytes, 5000000ull * 4096);
  EXPECT_EQ(s.peak_commit_bytes, 3500000ull * 4096);
  EXPECT_EQ(s.paged_pool_bytes, 1000ull * 4096);
  EXPECT_EQ(s.nonpaged_pool_bytes, 2000ull * 4096);
  EXPECT_EQ(s.system_cache_bytes, 300000ull * 4096);
  EXPECT_EQ(s.page_fault_count, 0xFFFFFFF0u);
  EXPECT_EQ(s.page_read_count, 789u);

  // One entry in each of the four histories, all with the same time, gives the formatter a single
  // tick to write.
  SampleHistory h;
  const SYSTEMTIME t{};
  h.core_history.push_back({t, {}});
  h.process_cpu_history.push_back({t, {}});
  h.memory_history.push_back({t, s});
  h.disk_history.push_back({t, DiskSample{}});
  std::string text;
  ASSERT_TRUE(FormatTickLines(h, ProcessTables{}, 30, false, text));
  // G here is 1024^3 bytes: 12884901888 becomes 12.0 and 17179869184 becomes 16.0.
  EXPECT_NE(text.find(" MEM[12.0/16.0G 75.0%]"), std::string::npos) << text;
}

TEST_F(SystemMemoryMonitorTest, FailedPerformanceQueryKeepsThePreviousSample) {
  SetBasic(4096, 1000);
  SetPerformance<ULONG>(offsetof(P, AvailablePages), 250);
  SystemMemoryMonitor monitor;
  monitor.Init();
  monitor.Update();
  SystemMemorySample before;
  monitor.GetSample(before);
  ASSERT_EQ(before.used_percent, 75.0);

  // With 900 pages available the use would be 10%, far from the 75% held, so a partly applied
  // update would be noticed.
  SetPerformance<ULONG>(offsetof(P, AvailablePages), 900);
  g_fake.fail_performance = true;
  monitor.Update();
  SystemMemorySample after;
  monitor.GetSample(after);
  EXPECT_EQ(after.available_bytes, before.available_bytes);
  EXPECT_EQ(after.used_bytes, before.used_bytes);
  EXPECT_EQ(after.used_percent, 75.0);

  g_fake.fail_performance = false;
  monitor.Update();
  monitor.GetSample(after);
  // The values set during the failure show up only now: (1000 - 900) / 1000 is 10%.
  EXPECT_EQ(after.used_percent, 10.0);
}

TEST_F(SystemMemoryMonitorTest, BasicInformationIsRetriedUntilItSucceeds) {
  SetBasic(4096, 1000);
  SetPerformance<ULONG>(offsetof(P, AvailablePages), 500);
  g_fake.fail_basic = true;
  SystemMemoryMonitor monitor;
  EXPECT_EQ(monitor.Init(), kStatusUnsuccessful);
  // The performance query would succeed here with 500 available pages. The sample still stays at
  // zero, since page size and total are unknown.
  monitor.Update();
  SystemMemorySample s;
  monitor.GetSample(s);
  EXPECT_EQ(s.total_bytes, 0u);
  EXPECT_EQ(s.available_bytes, 0u) << "nothing is produced without the basic figures";

  g_fake.fail_basic = false;
  // Init isn't called a second time: Update itself asks for the basic figures again while they are
  // missing, and produces a full sample in the same call.
  monitor.Update();
  monitor.GetSample(s);
  EXPECT_EQ(s.total_bytes, 4096000u);
  EXPECT_EQ(s.used_percent, 50.0);
}

// DiskMonitor with a clock the test moves.
std::uint64_t g_now_ns = 0;
// The monitor takes a plain function as its clock, in nanoseconds, so the time has to live in a
// global.
std::uint64_t FakeClock() { return g_now_ns; }
constexpr std::uint64_t kMs = 1000000;

class DiskMonitorTest : public FakeNativeTest {
 protected:
  void SetUp() override {
    FakeNativeTest::SetUp();
    g_now_ns = 5000 * kMs;
  }
  // The values are running totals since the start, as the system reports them, not amounts per
  // interval. Each call overwrites all five fields, and leaving out others sets that counter to 0.
  static void SetIo(std::uint64_t read_bytes, std::uint64_t write_bytes, ULONG reads, ULONG writes, ULONG others = 0) {
    SetPerformance<LONGLONG>(offsetof(P, IoReadTransferCount), static_cast<LONGLONG>(read_bytes));
    SetPerformance<LONGLONG>(offsetof(P, IoWriteTransferCount), static_cast<LONGLONG>(write_bytes));
    SetPerformance<ULONG>(offsetof(P, IoReadOperationCount), reads);
    SetPerformance<ULONG>(offsetof(P, IoWriteOperationCount), writes);
    SetPerformance<ULONG>(offsetof(P, IoOtherOperationCount), others);
  }
  static void SetCache(ULONGLONG current, ULONGLONG peak, ULONG faults) {
    StoreAt<ULONGLONG>(g_fake.cache, offsetof(C, CurrentSize), current);
    StoreAt<ULONGLONG>(g_fake.cache, offsetof(C, PeakSize), peak);
    StoreAt<ULONG>(g_fake.cache, offsetof(C, PageFaultCount), faults);
  }
  // Takes an absolute time, not a step: the gap between two calls is the interval the rates are
  // divided by. Runs exactly one update and returns its sample.
  DiskSample UpdateAt(std::uint64_t ms) {
    g_now_ns = ms * kMs;
    monitor.Update();
    DiskSample s;
    monitor.GetSample(s);
    return s;
  }
  // Built with the fixture, so each test gets a fresh monitor without a previous update. SetUp
  // sets the clock and the fake query only after this constructor has run.
  DiskMonitor monitor{&FakeClock};
};

TEST_F(DiskMonitorTest, RatesOverOneSecond) {
  SetIo(1000, 2000, 10, 20, 5);
  SetPerformance<LONGLONG>(offsetof(P, IoOtherTransferCount), 77);
  SetCache(300, 400, 9);
  DiskSample s = UpdateAt(5000);
  EXPECT_EQ(s.read_bytes, 1000u);
  EXPECT_EQ(s.write_bytes, 2000u);
  EXPECT_EQ(s.other_bytes, 77u);
  EXPECT_EQ(s.read_operations, 10u);
  EXPECT_EQ(s.write_operations, 20u);
  EXPECT_EQ(s.other_operations, 5u);
  EXPECT_EQ(s.file_cache_bytes, 300u);
  EXPECT_EQ(s.file_cache_peak_bytes, 400u);
  EXPECT_EQ(s.file_cache_page_faults, 9u);
  EXPECT_EQ(s.read_mb_per_s, 0.0) << "the first update only records";
  EXPECT_EQ(s.total_ops_per_s, 0.0);

  // 104857600 more bytes read, 2 MiB more written; other operations do not count.
  SetIo(1000 + 104857600, 2000 + 2097152, 110, 70, 5000);
  // Over 1 s, 104857600 bytes are 100 MiB and 2097152 are 2 MiB. Reads rise from 10 to 110 and
  // writes from 20 to 70, giving 100 and 50 per second. The total of 150 leaves out the 4995 other
  // operations.
  s = UpdateAt(6000);
  EXPECT_EQ(s.read_mb_per_s, 100.0);
  EXPECT_EQ(s.write_mb_per_s, 2.0);
  EXPECT_EQ(s.total_mb_per_s, 102.0);
  EXPECT_EQ(s.read_ops_per_s, 100.0);
  EXPECT_EQ(s.write_ops_per_s, 50.0);
  EXPECT_EQ(s.total_ops_per_s, 150.0);

  SampleHistory h;
  const SYSTEMTIME t{};
  h.core_history.push_back({t, {}});
  h.process_cpu_history.push_back({t, {}});
  h.memory_history.push_back({t, SystemMemorySample{}});
  h.disk_history.push_back({t, s});
  std::string text;
  ASSERT_TRUE(FormatTickLines(h, ProcessTables{}, 30, false, text));
  EXPECT_NE(text.find(" DISK[R:100.0MB/s W:2.0MB/s]"), std::string::npos) << text;
}

TEST_F(DiskMonitorTest, SameMillisecondKeepsTheRates) {
  SetIo(0, 0, 0, 0);
  UpdateAt(5000);
  SetIo(1048576, 0, 0, 0);
  // 1 MiB over half a second is 2 MB/s, a rate unlike those the later counters would give.
  ASSERT_EQ(UpdateAt(5500).read_mb_per_s, 2.0);
  SetIo(10 * 1048576, 0, 0, 0);
  // Time is compared in whole milliseconds, so 5500.4 counts as 5500 and the interval is zero.
  // There is nothing to divide by, hence the old rates stay.
  g_now_ns = 5500 * kMs + 400000;  // still within millisecond 5500
  monitor.Update();
  DiskSample s;
  monitor.GetSample(s);
  EXPECT_EQ(s.read_bytes, 10u * 1048576) << "counters are stored";
  EXPECT_EQ(s.read_mb_per_s, 2.0) << "rates keep their values";
  // The next rate is taken against the counters stored in that update.
  SetIo(11 * 1048576, 0, 0, 0);
  // 11 - 10 = 1 MiB over 1 s. Measured from the 1 MiB stored at the earlier update, it would be
  // 10.0.
  EXPECT_EQ(UpdateAt(6500).read_mb_per_s, 1.0);
}

TEST_F(DiskMonitorTest, FailedQueries) {
  SetIo(0, 0, 0, 0);
  SetCache(100, 200, 3);
  UpdateAt(5000);

  // A failed class-2 query changes nothing and does not advance the time,
  // so the next rate covers both intervals.
  SetIo(3 * 1048576, 0, 0, 0);
  g_fake.fail_performance = true;
  DiskSample s = UpdateAt(6000);
  EXPECT_EQ(s.read_bytes, 0u);
  g_fake.fail_performance = false;

  // A failed class-21 query keeps the cache figures.
  SetIo(4 * 1048576, 0, 0, 0);
  SetCache(999, 999, 99);
  g_fake.fail_cache = true;
  s = UpdateAt(7000);
  // Had the failed update moved the time to 6000, this would be 4.0; had it also stored the 3 MiB,
  // 1.0. The failed cache query doesn't hold up the rates either.
  EXPECT_EQ(s.read_mb_per_s, 2.0);  // 4 MiB over 2 s
  EXPECT_EQ(s.file_cache_bytes, 100u);
  EXPECT_EQ(s.file_cache_peak_bytes, 200u);
  EXPECT_EQ(s.file_cache_page_faults, 3u);
}

// The 32-bit counter passes its top between the updates: 0x10 - 0xFFFFFFF0 modulo 2^32 is 32, so
// 32 operations in 1 s. A difference taken in 64 bits would be negative or huge.
TEST_F(DiskMonitorTest, OperationCounterWrapIsNotABurst) {
  SetIo(0, 0, 0xFFFFFFF0u, 0);
  UpdateAt(5000);
  SetIo(0, 0, 0x10u, 0);
  EXPECT_EQ(UpdateAt(6000).read_ops_per_s, 32.0);
}

}  // namespace
}  // namespace zelkperf

namespace zelkperf {
namespace {

// Joins the two halves into one count of 100 ns units, so times can be compared with
// CallFailure::when directly.
std::uint64_t WallClockNow() {
  FILETIME t{};
  GetSystemTimeAsFileTime(&t);
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Each sampler keeps the last of its native calls that failed: which call,
// its status and when, so that an empty or stale figure can be explained.
TEST_F(SystemMemoryMonitorTest, KeepsItsLastFailingCall) {
  SystemMemoryMonitor memory;
  EXPECT_EQ(memory.LastFailure().call, nullptr);
  g_fake.fail_basic = true;
  const std::uint64_t before = WallClockNow();
  EXPECT_LT(memory.Init(), 0);
  zelkbase::native::CallFailure f = memory.LastFailure();
  EXPECT_STREQ(f.call, "ZBZwQuerySystemInformation(0)");
  EXPECT_EQ(f.status, static_cast<std::uint32_t>(kStatusUnsuccessful));
  // The recorded time must lie between a reading before the call and one after it, which proves it
  // was taken at the failure and in the same units.
  EXPECT_GE(f.when, before);
  EXPECT_LE(f.when, WallClockNow());

  g_fake.fail_basic = false;
  // Init failed above, so Update first has to fetch the basic figures. They must succeed here for
  // the class 2 query to be the one that fails.
  SetBasic(4096, 1000);
  g_fake.fail_performance = true;
  memory.Update();
  EXPECT_STREQ(memory.LastFailure().call, "ZBZwQuerySystemInformation(2)");
  // A later success leaves the record of the failure.
  g_fake.fail_performance = false;
  memory.Update();
  EXPECT_STREQ(memory.LastFailure().call, "ZBZwQuerySystemInformation(2)");
}

TEST_F(DiskMonitorTest, KeepsItsLastFailingCall) {
  UpdateAt(5000);
  EXPECT_EQ(monitor.LastFailure().call, nullptr);
  g_fake.fail_cache = true;
  UpdateAt(6000);
  EXPECT_STREQ(monitor.LastFailure().call, "ZBZwQuerySystemInformation(21)");
  // fail_cache is still set, yet class 2 is what gets recorded, so no class 21 failure follows it
  // within this update.
  g_fake.fail_performance = true;
  UpdateAt(7000);
  const zelkbase::native::CallFailure f = monitor.LastFailure();
  EXPECT_STREQ(f.call, "ZBZwQuerySystemInformation(2)");
  EXPECT_EQ(f.status, static_cast<std::uint32_t>(kStatusUnsuccessful));
  EXPECT_NE(f.when, 0u);
}

}  // namespace
}  // namespace zelkperf
