// Class 5 from a fixture /proc and from this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "temp_dir.h"
#include "zelkperf_collect/process/process_snapshot.h"

namespace {

using namespace zelkplat::nt;
using zelkperf::ProcessInfo;

class ProcessListFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override { zelkplat::linux_layer::SetRootsForTesting(ZELK_FIXTURE_DIR "/process_list/proc", nullptr); }
  void TearDown() override { zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr); }
};

TEST_F(ProcessListFixtureTest, OneRecordPerReadableProcess) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<ProcessInfo> processes;
  ASSERT_TRUE(zelkperf::QueryAllProcesses(processes));
  std::map<std::uint32_t, ProcessInfo> by_pid;
  for (const ProcessInfo& p : processes) by_pid[p.pid] = p;
  // 77 has no stat and 88 no statm: both count as gone; "sys" is no process.
  ASSERT_EQ(3u, processes.size());
  const struct {
    std::uint32_t pid, parent_pid;
    const char* name;
    std::uint32_t threads;
    std::uint64_t virtual_size, resident_pages, private_pages;
  } want[] = {
      {1, 0, "systemd", 1, 172000000, 3000, 1000},
      {42, 1, "my app) (x", 3, 1048576000, 2500, 2000},
      {99, 42, "defunct", 1, 0, 0, 0},
  };
  for (const auto& w : want) {
    ASSERT_EQ(1u, by_pid.count(w.pid)) << w.pid;
    const ProcessInfo& p = by_pid[w.pid];
    EXPECT_EQ(w.parent_pid, p.parent_pid) << w.pid;
    EXPECT_EQ(w.name, p.name) << w.pid;
    EXPECT_EQ(w.threads, p.thread_count) << w.pid;
    EXPECT_EQ(w.virtual_size, p.virtual_size) << w.pid;
    EXPECT_EQ(w.resident_pages * page, p.working_set_size) << w.pid;
    EXPECT_EQ(w.private_pages * page, p.private_bytes) << w.pid;
  }
}

TEST_F(ProcessListFixtureTest, RecordsAreLaidOutAsWindowsDoes) {
  const auto query = zelkbase::native::PlatformSlots().query_system_information;
  // Without a buffer: a bound on the list's size, from the count of processes.
  ULONG bound = 0;
  ASSERT_EQ(kStatusInfoLengthMismatch, query(kSystemProcessInformation, nullptr, 0, &bound));
  ASSERT_GT(bound, 3 * spi::kRecordSize);

  // An odd start: records need not be aligned for the caller.
  std::vector<unsigned char> buffer(bound + 64, 0xAB);
  unsigned char* list = buffer.data() + 1;
  ULONG required = 0;
  ASSERT_EQ(kStatusSuccess, query(kSystemProcessInformation, list, bound, &required));
  ASSERT_LE(required, bound);
  EXPECT_EQ(0xAB, buffer[1 + required]);  // nothing written past the list

  // One byte short: a mismatch, and room enough asked for.
  std::vector<unsigned char> short_buffer(required);
  ULONG asked = 0;
  EXPECT_EQ(kStatusInfoLengthMismatch, query(kSystemProcessInformation, short_buffer.data(), required - 1, &asked));
  EXPECT_GE(asked, required);
  ULONG returned = 0;
  std::fill(buffer.begin(), buffer.end(), 0xAB);
  ASSERT_EQ(kStatusSuccess, query(kSystemProcessInformation, list, required, &returned));
  EXPECT_EQ(required, returned);
  std::size_t at = 0;
  int records = 0;
  for (;;) {
    ++records;
    const unsigned char* entry = list + at;
    const ULONG next = LoadAt<ULONG>(entry, spi::kNextEntryOffset);
    const ULONG threads = LoadAt<ULONG>(entry, spi::kNumberOfThreads);
    const USHORT length = LoadAt<USHORT>(entry, spi::kImageNameLength);
    const auto name = LoadAt<ULONGLONG>(entry, spi::kImageNameBuffer);
    // The name follows the thread records, NUL-terminated, inside the entry.
    const unsigned char* text = entry + spi::kRecordSize + threads * spi::kSystemThreadInformationSize;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(text), name);
    EXPECT_EQ(length + 2u, LoadAt<USHORT>(entry, spi::kImageNameMaximumLength));
    EXPECT_EQ(0u, LoadAt<USHORT>(text, length));
    const std::size_t size = static_cast<std::size_t>(text - entry) + length + 2u;
    if (next == 0) {
      EXPECT_EQ(returned, at + ((size + 7) & ~std::size_t{7}));
      break;
    }
    EXPECT_EQ(0u, next % 8);
    EXPECT_EQ((size + 7) & ~std::size_t{7}, next);
    at += next;
    ASSERT_LT(at, returned);
  }
  EXPECT_EQ(3, records);
  EXPECT_EQ(0xAB, buffer[1 + required]);  // nothing written past the length
}

// A fixture process with `threads` threads: 80 bytes of thread records each.
void WriteProcess(const std::string& proc, std::uint32_t pid, std::uint32_t threads) {
  const std::string dir = proc + "/" + std::to_string(pid);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/statm") << "765 396 300 1 0 100 0\n";
  // Written whole under another name and renamed: a reader never sees half.
  {
    std::ofstream(dir + "/stat.new") << pid << " (p) S 1 " << pid << " " << pid << " 0 -1 0 0 0 0 0 30 10 0 0 20 0 "
                                     << threads << " 0 100 3133440 396 0\n";
  }
  std::filesystem::rename(dir + "/stat.new", dir + "/stat");
}

// A list of well over 1 MiB that grows between the calls of one snapshot (a
// new process of 1,000 threads, 80 KB of records, before every call of class
// 5, which is more than the first retry's room): every snapshot still
// succeeds, retrying with more room while the list outgrows it. The list
// grows per call rather than per millisecond, so that a slow build (a
// sanitizer's) sees the same churn as a quick one.
struct GrowingList {
  static std::string proc;
  static std::uint32_t next_pid;
  static int calls;
  static NTSTATUS Query(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned) {
    if (info_class == 5) {
      ++calls;
      WriteProcess(proc, next_pid++, 1000);
    }
    return zelkbase::native::PlatformSlots().query_system_information(info_class, buffer, length, returned);
  }
};
std::string GrowingList::proc;
std::uint32_t GrowingList::next_pid = 0;
int GrowingList::calls = 0;

TEST(ProcessListChurnTest, SnapshotsOfAGrowingListSucceed) {
  zelktest::TempDir dir;
  GrowingList::proc = dir.File("proc");
  std::uint32_t pid = 100;
  for (; pid < 120; ++pid) WriteProcess(GrowingList::proc, pid, 1000);
  GrowingList::next_pid = pid;
  GrowingList::calls = 0;
  zelkplat::linux_layer::SetRootsForTesting(GrowingList::proc.c_str(), nullptr);
  const zelkbase::native::NativeCallSlots saved = zelkbase::native::Slots();
  zelkbase::native::Slots().query_system_information = &GrowingList::Query;
  int succeeded = 0;
  std::size_t most = 0;
  for (int i = 0; i < 10; ++i) {
    zelkperf::ForgetLastSnapshotSizeForTesting();
    std::vector<ProcessInfo> processes;
    if (zelkperf::QueryAllProcesses(processes)) ++succeeded;
    most = std::max(most, processes.size());
  }
  zelkbase::native::Slots() = saved;
  zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
  EXPECT_EQ(succeeded, 10);
  EXPECT_GE(most, 20u);
  // Each snapshot asked the size, was refused once at least, and retried.
  EXPECT_GE(GrowingList::calls, 30);
}

TEST(ProcessListMachine, ListsThisProcessWithItsParent) {
  std::vector<ProcessInfo> processes;
  ASSERT_TRUE(zelkperf::QueryAllProcesses(processes));
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  const auto self = static_cast<std::uint32_t>(::getpid());
  int found = 0;
  for (const ProcessInfo& p : processes) {
    if (p.pid != self) continue;
    ++found;
    EXPECT_EQ(static_cast<std::uint32_t>(::getppid()), p.parent_pid);
    EXPECT_EQ(comm, p.name);
    EXPECT_GE(p.thread_count, 1u);
    EXPECT_GT(p.private_bytes, 0u);
    EXPECT_GE(p.working_set_size, p.private_bytes);
    EXPECT_GE(p.virtual_size, p.working_set_size);
  }
  EXPECT_EQ(1, found);
  EXPECT_GT(processes.size(), 1u);
}

}  // namespace
