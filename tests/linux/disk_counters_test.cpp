// The I/O counters of class 2: /proc/diskstats lines of each kernel, the
// whole-disk set, and the answer on tests/fixtures/disk/machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/native_calls.h"
#include "platform/linux/sources/disk_counters.h"
#include "platform/linux/api/memory.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/nt_records.h"
#include "memory_fixture_machine.h"

namespace {

using namespace zelkplat::nt;
namespace disk = zelkplat::linux_layer::internal;

const std::string kFixtures = std::string(ZELK_FIXTURE_DIR) + "/disk";

TEST(DiskstatsParse, LineLayoutsOfEachKernel) {
  const struct {
    const char* line;
    const char* name;
    disk::DiskCounters expected;  // read, write, other ops; read, write, other bytes
  } cases[] = {
      {"   8 0 sda 41237 3212 1853042 215112 95811 160042 2043768 1811572 0 493164 2026684",
       "sda",
       {41237, 95811, 0, 1853042ull * 512, 2043768ull * 512, 0}},
      {"   8 0 sda 41237 3212 1853042 215112 95811 160042 2043768 1811572 0 493164 2026684 120 0 96000 40",
       "sda",
       {41237, 95811, 120, 1853042ull * 512, 2043768ull * 512, 96000ull * 512}},
      {" 254 0 vda 1000 10 20000 500 2000 20 40000 900 0 1000 1400 10 0 800 5 30 3",
       "vda",
       {1000, 2000, 40, 20000ull * 512, 40000ull * 512, 800ull * 512}},
      {"   8 1 sda1 41013 1852722 255853 2046800", "sda1", {41013, 255853, 0, 1852722ull * 512, 2046800ull * 512, 0}},
  };
  for (const auto& c : cases) {
    const char* p = c.line;
    const char* name = nullptr;
    std::size_t length = 0;
    disk::DiskCounters got;
    ASSERT_TRUE(disk::ParseDiskstatsLine(p, c.line + std::strlen(c.line), name, length, got)) << c.line;
    EXPECT_EQ(std::string(name, length), c.name);
    EXPECT_EQ(got.read_ops, c.expected.read_ops) << c.line;
    EXPECT_EQ(got.write_ops, c.expected.write_ops) << c.line;
    EXPECT_EQ(got.other_ops, c.expected.other_ops) << c.line;
    EXPECT_EQ(got.read_bytes, c.expected.read_bytes) << c.line;
    EXPECT_EQ(got.write_bytes, c.expected.write_bytes) << c.line;
    EXPECT_EQ(got.other_bytes, c.expected.other_bytes) << c.line;
  }
  for (const char* bad : {"", "8 0", "8 0 sda 1 2 3", "x y sda 1 2 3 4"}) {
    const char* p = bad;
    const char* name = nullptr;
    std::size_t length = 0;
    disk::DiskCounters got;
    EXPECT_FALSE(disk::ParseDiskstatsLine(p, bad + std::strlen(bad), name, length, got)) << bad;
  }
}

TEST(DiskstatsParse, CountableNames) {
  const struct {
    const char* name;
    bool countable;
  } cases[] = {
      {"sda", true},    {"vda", true},     {"nvme0n1", true}, {"mmcblk0", true}, {"sr0", true},   {"xvda", true},
      {"loop0", false}, {"loop12", false}, {"ram0", false},   {"zram0", false},  {"dm-0", false}, {"md0", false},
      {"md127", false}, {"md_d0", false},  {"mdisk", true},   {"ramdisk", true}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disk::IsCountableDiskName(c.name, std::strlen(c.name)), c.countable) << c.name;
  }
}

std::string Line(const char* name, std::uint64_t reads, std::uint64_t read_sectors) {
  return "8 0 " + std::string(name) + " " + std::to_string(reads) + " 0 " + std::to_string(read_sectors) +
         " 0 0 0 0 0 0 0 0\n";
}

void Accumulate(disk::WholeDiskSet& set, const std::string& text, disk::DiskCounters& totals) {
  set.Accumulate(text.data(), text.size(), totals);
}

TEST(WholeDiskSet, TotalsOnlyGrow) {
  disk::WholeDiskSet set;
  set.BeginRescan();
  ASSERT_TRUE(set.Keep("sda", 3));
  ASSERT_TRUE(set.Keep("sdb", 3));
  set.EndRescan();
  disk::DiskCounters totals;

  // First pass: the disks' own counters are the baseline; a partition is not counted.
  Accumulate(set, Line("sda", 10, 100) + Line("sda1", 9, 90) + Line("sdb", 5, 50), totals);
  EXPECT_EQ(totals.read_ops, 15u);
  EXPECT_EQ(totals.read_bytes, 150u * 512);

  // Growth is added per disk.
  Accumulate(set, Line("sda", 12, 140) + Line("sdb", 6, 50), totals);
  EXPECT_EQ(totals.read_ops, 18u);
  EXPECT_EQ(totals.read_bytes, 190u * 512);

  // sdb replaced by a fresh disk: its step back adds nothing, its later growth does.
  Accumulate(set, Line("sda", 12, 140) + Line("sdb", 1, 8), totals);
  EXPECT_EQ(totals.read_ops, 18u);
  Accumulate(set, Line("sda", 12, 140) + Line("sdb", 3, 8), totals);
  EXPECT_EQ(totals.read_ops, 20u);

  // A disk that appears later adds only from its first reading on; one that
  // goes keeps what it added.
  set.BeginRescan();
  set.Keep("sda", 3);
  set.Keep("sdc", 3);
  set.EndRescan();
  ASSERT_EQ(set.size(), 2u);
  Accumulate(set, Line("sda", 12, 140) + Line("sdc", 1000, 10000), totals);
  EXPECT_EQ(totals.read_ops, 20u);
  Accumulate(set, Line("sda", 12, 140) + Line("sdc", 1001, 10000), totals);
  EXPECT_EQ(totals.read_ops, 21u);
}

TEST(WholeDiskSet, RejectsLongNamesAndOverflow) {
  disk::WholeDiskSet set;
  set.BeginRescan();
  const std::string long_name(disk::kMaxDiskName, 'a');
  EXPECT_FALSE(set.Keep(long_name.data(), long_name.size()));
  for (std::size_t i = 0; i < disk::kMaxWholeDisks; ++i) {
    const std::string name = "sd" + std::to_string(i);
    ASSERT_TRUE(set.Keep(name.data(), name.size()));
  }
  EXPECT_FALSE(set.Keep("extra", 5));
  set.EndRescan();
  EXPECT_EQ(set.size(), disk::kMaxWholeDisks);
}

// The layer answering on tests/fixtures/disk/machine (its meminfo holds
// only what class 2 needs to answer at all).
class DiskFixture : public zelktest::MemoryFixtureMachineBase {
 protected:
  DiskFixture() : MemoryFixtureMachineBase(kFixtures) {}
};

TEST_F(DiskFixture, WholeDisksOnly) {
  const auto r = Query(kSystemPerformanceInformation, 344);
  using R = SYSTEM_PERFORMANCE_INFORMATION;
  auto u32 = [&](std::size_t offset) { return LoadAt<ULONG>(r.data(), offset); };
  auto i64 = [&](std::size_t offset) { return LoadAt<LONGLONG>(r.data(), offset); };
  // Whole disks vda, sda and nvme0n1 only: no partitions, loop, ram, zram,
  // device-mapper, md, or bcache stacked on sda.
  EXPECT_EQ(u32(offsetof(R, IoReadOperationCount)), 1000u + 300 + 50);
  EXPECT_EQ(u32(offsetof(R, IoWriteOperationCount)), 2000u + 400 + 60);
  EXPECT_EQ(u32(offsetof(R, IoOtherOperationCount)), (10u + 30) + (2 + 4));
  EXPECT_EQ(i64(offsetof(R, IoReadTransferCount)), (20000 + 6000 + 1000) * 512);
  EXPECT_EQ(i64(offsetof(R, IoWriteTransferCount)), (40000 + 8000 + 1200) * 512);
  EXPECT_EQ(i64(offsetof(R, IoOtherTransferCount)), (800 + 16) * 512);
}

TEST_F(DiskFixture, IoCountersGrowAcrossReads) {
  using R = SYSTEM_PERFORMANCE_INFORMATION;
  const auto first = Query(kSystemPerformanceInformation, 344);
  // Later: vda read 2048 more sectors in 100 reads and wrote 100 times with no
  // new sectors, sda was replaced by a fresh disk, nvme0n1 is gone.
  UseProc("proc.1");
  const auto later = Query(kSystemPerformanceInformation, 344);
  EXPECT_EQ(LoadAt<ULONG>(later.data(), offsetof(R, IoReadOperationCount)),
            LoadAt<ULONG>(first.data(), offsetof(R, IoReadOperationCount)) + 100);
  EXPECT_EQ(LoadAt<ULONG>(later.data(), offsetof(R, IoWriteOperationCount)),
            LoadAt<ULONG>(first.data(), offsetof(R, IoWriteOperationCount)) + 100);
  EXPECT_EQ(LoadAt<LONGLONG>(later.data(), offsetof(R, IoReadTransferCount)),
            LoadAt<LONGLONG>(first.data(), offsetof(R, IoReadTransferCount)) + 1048576);
  EXPECT_EQ(LoadAt<LONGLONG>(later.data(), offsetof(R, IoWriteTransferCount)),
            LoadAt<LONGLONG>(first.data(), offsetof(R, IoWriteTransferCount)));
}

}  // namespace
