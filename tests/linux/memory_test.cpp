// Classes 0, 2 and 21 of the Linux layer: the parsers on captured kernel text,
// the answers on a fixture machine, and once on this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "memory_fixture_machine.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/api/memory.h"
#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/system/system_memory_monitor.h"
#include "temp_dir.h"

namespace {

using namespace zelkplat::nt;
namespace mem = zelkplat::linux_layer::internal;

// The build passes the fixture root in as ZELK_FIXTURE_DIR; the literal appended to it becomes
// part of the path, so the tests don't depend on the working directory.
const std::string kFixtures = std::string(ZELK_FIXTURE_DIR) + "/memory";

// Streams to the end of the file instead of asking for its size, which also works for /proc files,
// whose reported size is 0. A file that can't be opened gives an empty string and no error, so a
// wrong path shows up in the caller's checks.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Asked at run time, so the expected values hold on kernels with 4, 16 or 64 KiB pages.
std::uint64_t PageSize() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }
// Multiplies before dividing and rounds down to whole pages: with 4096-byte pages, 16318480 kB is
// 4079620 pages, and 7 kB is 1 page.
std::uint64_t KbPages(std::uint64_t kb) { return kb * 1024 / PageSize(); }

TEST(MeminfoParse, CurrentKernel) {
  const std::string text = ReadText(kFixtures + "/texts/meminfo_6.x");
  mem::MeminfoFigures m;
  ASSERT_TRUE(mem::ParseMeminfo(text.data(), text.size(), m));
  EXPECT_EQ(m.total_kb, 16318480u);
  EXPECT_EQ(m.free_kb, 9402116u);
  EXPECT_EQ(m.available_kb, 12843312u);
  // This text has a MemAvailable line, so the figure is taken as printed and not marked as an
  // estimate.
  EXPECT_FALSE(m.available_estimated);
  EXPECT_EQ(m.buffers_kb, 213508u);
  EXPECT_EQ(m.cached_kb, 3412772u);  // not SwapCached, which follows it
  EXPECT_EQ(m.committed_kb, 7864520u);
  EXPECT_EQ(m.commit_limit_kb, 10256388u);
  EXPECT_EQ(m.sreclaimable_kb, 318420u);
  EXPECT_EQ(m.sunreclaim_kb, 193676u);
}

TEST(MeminfoParse, KernelWithoutMemAvailable) {
  const std::string text = ReadText(kFixtures + "/texts/meminfo_2.6.32");
  mem::MeminfoFigures m;
  ASSERT_TRUE(mem::ParseMeminfo(text.data(), text.size(), m));
  EXPECT_EQ(m.total_kb, 2054236u);
  // Without a MemAvailable line the parser adds up an estimate and flags it; here the sum is
  // 1655364 kB.
  EXPECT_TRUE(m.available_estimated);
  // MemFree + Buffers + Cached + SReclaimable.
  EXPECT_EQ(m.available_kb, 517304u + 105968u + 902552u + 129540u);
}

TEST(MeminfoParse, RejectsTextWithoutTotal) {
  // In turn: no text, lines without MemTotal, a MemTotal line with no number, and text that is no
  // meminfo.
  const char* cases[] = {"", "MemFree: 12 kB\nCached: 3 kB\n", "MemTotal:\n", "garbage"};
  for (const char* text : cases) {
    mem::MeminfoFigures m;
    // A value that no case contains, so a parser that cleared or part-filled its output before
    // failing would be noticed.
    m.total_kb = 77;
    EXPECT_FALSE(mem::ParseMeminfo(text, std::strlen(text), m)) << text;
    EXPECT_EQ(m.total_kb, 77u) << "output untouched on failure";
  }
}

// The layer answering on tests/fixtures/memory/machine.
class MemoryFixture : public zelktest::MemoryFixtureMachineBase {
 protected:
  MemoryFixture() : MemoryFixtureMachineBase(kFixtures) {}
};

TEST_F(MemoryFixture, BasicInformation) {
  // The record comes back as raw bytes, so each field is read at its offsetof position, which
  // checks the layout as well as the value.
  const auto r = Query(kSystemBasicInformation, 64);
  using R = SYSTEM_BASIC_INFORMATION;
  EXPECT_EQ(LoadAt<ULONG>(r.data(), offsetof(R, PageSize)), PageSize());
  EXPECT_EQ(LoadAt<ULONG>(r.data(), offsetof(R, NumberOfPhysicalPages)), KbPages(16318480));
  // devices/system/cpu/online says "0-3,6".
  EXPECT_EQ(LoadAt<CHAR>(r.data(), offsetof(R, NumberOfProcessors)), 5);
  // Five processors give the five lowest bits, 0x1F. The mask follows the count, not the kernel's
  // numbers: bits 0-3 and 6 would be 0x4F.
  EXPECT_EQ(LoadAt<ULONGLONG>(r.data(), offsetof(R, ActiveProcessorsAffinityMask)), 0x1Fu);
}

TEST_F(MemoryFixture, PerformanceInformation) {
  const auto r = Query(kSystemPerformanceInformation, 344);
  using R = SYSTEM_PERFORMANCE_INFORMATION;
  auto u32 = [&](std::size_t offset) { return LoadAt<ULONG>(r.data(), offset); };
  auto i64 = [&](std::size_t offset) { return LoadAt<LONGLONG>(r.data(), offset); };
  EXPECT_EQ(u32(offsetof(R, AvailablePages)), KbPages(12843312));
  EXPECT_EQ(u32(offsetof(R, CommittedPages)), KbPages(7864520));
  EXPECT_EQ(u32(offsetof(R, CommitLimit)), KbPages(10256388));
  // Equal to CommittedPages because no higher commitment has been seen yet; PeaksAreTheHighestSeen
  // covers the case where they differ.
  EXPECT_EQ(u32(offsetof(R, PeakCommitment)), KbPages(7864520));
  // The two pool figures stand for the kernel's slab memory: SReclaimable gives the paged pool,
  // SUnreclaim the non-paged one.
  EXPECT_EQ(u32(offsetof(R, PagedPoolPages)), KbPages(318420));
  EXPECT_EQ(u32(offsetof(R, NonPagedPoolPages)), KbPages(193676));
  // Cached alone, without Buffers; the file cache record's CurrentSize adds Buffers to it.
  EXPECT_EQ(u32(offsetof(R, ResidentSystemCachePage)), KbPages(3412772));
  // No printed figure needs the fault counters: vmstat is not read, they stay 0.
  EXPECT_EQ(u32(offsetof(R, PageFaultCount)), 0u);
  EXPECT_EQ(u32(offsetof(R, PageReadCount)), 0u);
  // No diskstats on this machine: the I/O counters stay 0.
  EXPECT_EQ(i64(offsetof(R, IoReadTransferCount)), 0);
  EXPECT_EQ(u32(offsetof(R, IoReadOperationCount)), 0u);
}

TEST_F(MemoryFixture, PeaksAreTheHighestSeen) {
  // The higher figures must come first. In the other order the last reading would itself be the
  // highest, and a layer that merely copied the present value into the peak would pass.
  UseProc("proc.1");  // Committed_AS 9000000, Cached 3500000
  Query(kSystemPerformanceInformation, 344);
  Query(kSystemFileCacheInformation, 64);
  UseProc("proc.0");  // Committed_AS 7864520, Cached 3412772
  const auto perf = Query(kSystemPerformanceInformation, 344);
  const auto cache = Query(kSystemFileCacheInformation, 64);
  using P = SYSTEM_PERFORMANCE_INFORMATION;
  using C = SYSTEM_FILECACHE_INFORMATION;
  EXPECT_EQ(LoadAt<ULONG>(perf.data(), offsetof(P, CommittedPages)), KbPages(7864520));
  EXPECT_EQ(LoadAt<ULONG>(perf.data(), offsetof(P, PeakCommitment)), KbPages(9000000));
  // This record counts bytes, not pages: (3412772 + 213508) kB * 1024 = 3713310720. The ull suffix
  // keeps the product in 64 bits, as it doesn't fit a 32-bit int.
  EXPECT_EQ(LoadAt<ULONGLONG>(cache.data(), offsetof(C, CurrentSize)), (3412772ull + 213508) * 1024);
  EXPECT_EQ(LoadAt<ULONGLONG>(cache.data(), offsetof(C, PeakSize)), (3500000ull + 213508) * 1024);
}

TEST_F(MemoryFixture, LengthsThatDoNotFit) {
  const struct {
    ULONG info_class;
    ULONG size;
  } cases[] = {{kSystemBasicInformation, 64}, {kSystemPerformanceInformation, 344}, {kSystemFileCacheInformation, 64}};
  for (const auto& c : cases) {
    // The 16 extra bytes and the 0xAB fill make a write past the record, or one on a refused call,
    // visible.
    std::vector<unsigned char> buffer(c.size + 16, 0xAB);
    ULONG returned = 0;
    // One byte too few is refused, yet the needed length is still reported, so a caller can size
    // its buffer from a failed call.
    EXPECT_EQ(ZBZwQuerySystemInformation(c.info_class, buffer.data(), c.size - 1, &returned),
              kStatusInfoLengthMismatch);
    EXPECT_EQ(returned, c.size);
    EXPECT_EQ(buffer[0], 0xAB) << "nothing written on a mismatch";
    returned = 0;
    // A null buffer is answered like a short one even when the length given is right.
    EXPECT_EQ(ZBZwQuerySystemInformation(c.info_class, nullptr, c.size, &returned), kStatusInfoLengthMismatch);
    EXPECT_EQ(returned, c.size);
    // The pointer for the returned length may be null, here together with a length of 0.
    EXPECT_EQ(ZBZwQuerySystemInformation(c.info_class, buffer.data(), 0, nullptr), kStatusInfoLengthMismatch);
    // A larger buffer gets the record and nothing past it.
    returned = 0;
    EXPECT_EQ(ZBZwQuerySystemInformation(c.info_class, buffer.data(), c.size + 16, &returned), kStatusSuccess);
    EXPECT_EQ(returned, c.size);
    EXPECT_EQ(buffer[c.size], 0xAB) << "class " << c.info_class;
  }
}

TEST_F(MemoryFixture, MissingMeminfoFails) {
  zelkplat::linux_layer::SetRootsForTesting((kFixtures + "/no_such_proc").c_str(), nullptr);
  // Drops what earlier queries left in the layer, so that no remembered reading can answer for the
  // missing file.
  mem::ResetMemoryStateForTesting();
  for (ULONG info_class : {kSystemBasicInformation, kSystemPerformanceInformation, kSystemFileCacheInformation}) {
    // 344 bytes is enough for each of the three classes, so the failure can't come from the length
    // check.
    unsigned char buffer[344] = {};
    ULONG returned = 99;
    // Failure NTSTATUS values are negative; the test leaves open which one comes back.
    EXPECT_LT(ZBZwQuerySystemInformation(info_class, buffer, sizeof(buffer), &returned), 0) << info_class;
    EXPECT_EQ(returned, 0u);
  }
}

// Two ticks 0.1 ms apart, /proc/diskstats stepped between them: the second
// tick sees the step (no reading outlives its tick however close ticks come),
// and within a tick the disk step uses what the memory step's call read.
// Init reads class 0 a whole Start before the first tick: the first tick's
// memory figures are that tick's, not Init's reading.
TEST(MemoryTicks, InitReadingIsNotTheFirstTicks) {
  namespace fsys = std::filesystem;
  zelktest::TempDir dir;
  // The test rewrites meminfo, so it works on a copy and leaves the shared fixture as it was.
  fsys::copy(kFixtures + "/machine", dir.path(), fsys::copy_options::recursive);
  zelkplat::linux_layer::SetRootsForTesting(dir.File("proc.0").c_str(), dir.File("sys").c_str());
  mem::ResetMemoryStateForTesting();
  zelkperf::SystemMemoryMonitor memory;
  ASSERT_GT(memory.Init(), 0);
  std::string text = ReadText(dir.File("proc.0/meminfo"));
  const std::size_t at = text.find("12843312");
  ASSERT_NE(at, std::string::npos);
  // Both numbers have eight digits, so the rest of the text keeps its place.
  text.replace(at, 8, "10000000");
  // The temporary stream is closed at the end of this statement, so the new text is in the file
  // before Update reads it.
  std::ofstream(dir.File("proc.0/meminfo"), std::ios::trunc) << text;
  memory.Update();
  zelkperf::SystemMemorySample sample{};
  memory.GetSample(sample);
  EXPECT_EQ(sample.available_bytes, KbPages(10000000) * PageSize());
  // The roots point into the temporary directory, which goes when the test ends; later tests must
  // not inherit them or the figures read there.
  zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
  mem::ResetMemoryStateForTesting();
}

TEST(MemoryTicks, ReuseFollowsTheCallsOfATickNotATimeWindow) {
  namespace fsys = std::filesystem;
  zelktest::TempDir dir;
  // The disk machine: its diskstats and whole disks, and the meminfo class 2 needs.
  fsys::copy(std::string(ZELK_FIXTURE_DIR) + "/disk/machine", dir.path(), fsys::copy_options::recursive);
  const std::string diskstats = dir.File("proc.0/diskstats");
  // Replaces the first match of `from`. Each call has to name the text the previous step left, or
  // the search fails.
  auto step = [&](const char* from, const char* to) {
    std::string text = ReadText(diskstats);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::strlen(from), to);
    std::ofstream(diskstats, std::ios::trunc) << text;
  };
  zelkplat::linux_layer::SetRootsForTesting(dir.File("proc.0").c_str(), dir.File("sys").c_str());
  mem::ResetMemoryStateForTesting();
  zelkperf::SystemMemoryMonitor memory;
  zelkperf::DiskMonitor disk;
  memory.Init();
  zelkperf::DiskSample first{}, second{}, third{};
  // Memory goes before disk because the memory step's class 2 query is what reads diskstats for
  // the tick.
  auto tick = [&](zelkperf::DiskSample& out) {
    memory.Update();
    disk.Update();
    disk.GetSample(out);
  };

  tick(first);
  // vda reads 100 more times, 2048 more sectors.
  step("vda 1000 10 20000 ", "vda 1100 10 22048 ");
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  tick(second);
  EXPECT_EQ(second.read_operations, first.read_operations + 100);
  // diskstats counts sectors of 512 bytes: 22048 - 20000 = 2048 sectors, or 1048576 bytes.
  EXPECT_EQ(second.read_bytes, first.read_bytes + 2048 * 512);

  // A step between the memory and the disk step of one tick shows in the next tick.
  memory.Update();
  step("vda 1100 10 22048 ", "vda 1200 10 24096 ");
  disk.Update();
  disk.GetSample(third);
  // The file already says 1200 reads, but the disk step still reports the 1100 that this tick's
  // memory step found.
  EXPECT_EQ(third.read_operations, second.read_operations);
  // A new memory step begins a new tick and reads the file again, so the step held back above now
  // shows: 1200 - 1100 = 100 reads.
  tick(third);
  EXPECT_EQ(third.read_operations, second.read_operations + 100);
  EXPECT_EQ(third.read_bytes, second.read_bytes + 2048 * 512);

  zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
  mem::ResetMemoryStateForTesting();
}

// This machine: the answers agree with /proc/meminfo to the page.
std::uint64_t MeminfoKb(const std::string& text, const char* key) {
  // The leading newline ties the key to the start of a line, so "Cached" can't match inside
  // "SwapCached". Callers put a newline before the text, or the first line, MemTotal, would not be
  // found.
  const std::size_t at = text.find(std::string("\n") + key + ":");
  if (at == std::string::npos) return 0;
  // Skips the newline, the key and the colon: 10 characters for MemTotal. stoull then passes over
  // the spaces and stops at " kB".
  return std::stoull(text.substr(at + std::strlen(key) + 2));
}

TEST(MemoryRealMachine, TotalAndAvailableMatchMeminfo) {
  zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
  mem::ResetMemoryStateForTesting();
  using B = SYSTEM_BASIC_INFORMATION;
  using P = SYSTEM_PERFORMANCE_INFORMATION;
  unsigned char basic[64];
  ASSERT_EQ(ZBZwQuerySystemInformation(kSystemBasicInformation, basic, sizeof(basic), nullptr), kStatusSuccess);
  const std::uint64_t page = LoadAt<ULONG>(basic, offsetof(B, PageSize));
  ASSERT_EQ(page, PageSize());
  const std::uint64_t total = page * LoadAt<ULONG>(basic, offsetof(B, NumberOfPhysicalPages));
  const std::string meminfo = "\n" + ReadText("/proc/meminfo");
  const std::uint64_t mem_total = MeminfoKb(meminfo, "MemTotal") * 1024;
  EXPECT_LE(total, mem_total);
  // The layer reports whole pages, so less than one page may be lost to rounding down.
  EXPECT_LT(mem_total - total, page);

  // MemAvailable moves: compare with a reading that did not change around the query.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Makes the query below read meminfo afresh, between the two readings taken around it.
    mem::ForgetRecentMemoryReadsForTesting();
    const std::uint64_t before = MeminfoKb("\n" + ReadText("/proc/meminfo"), "MemAvailable") * 1024;
    unsigned char perf[344];
    ASSERT_EQ(ZBZwQuerySystemInformation(kSystemPerformanceInformation, perf, sizeof(perf), nullptr), kStatusSuccess);
    const std::uint64_t after = MeminfoKb("\n" + ReadText("/proc/meminfo"), "MemAvailable") * 1024;
    // If the figure moved, there is no telling which value the query saw, so the attempt is
    // dropped and another made, up to 50 times.
    if (before != after) continue;
    const std::uint64_t available = page * LoadAt<ULONG>(perf, offsetof(P, AvailablePages));
    EXPECT_LE(available, before);
    EXPECT_LT(before - available, page);
    return;
  }
  GTEST_SKIP() << "MemAvailable never held still across a query";
}

}  // namespace
