// The processor answers of the Linux layer (classes 107, 8, 100, power level
// 46, GetSystemInfo): parsers on file text, answers on fixture machines copied
// to a scratch directory (so that a test can move their counters on), and the
// answers of this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "platform/linux/toolkit/clock.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/api/memory.h"
#include "platform/linux/sources/pid_stat.h"
#include "platform/linux/api/processor_test_hooks.h"
#include "platform/linux/sources/processor_files.h"
#include "platform/win32_api.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"

namespace {

namespace fsys = std::filesystem;
namespace lc = zelkplat::linux_layer::internal;
using namespace zelkplat::nt;

LONGLONG T(std::uint64_t ticks) {
  return static_cast<LONGLONG>(lc::TicksTo100ns(ticks, zelkplat::linux_layer::internal::ClockTicksPerSecond()));
}

// ---- parsers ----

TEST(ProcessorParse, ProcStatLinesAndTheirRecord) {
  const char text[] =
      "cpu  9 9 9 9 9 9 9 9 0 0\n"
      "cpu0 1433 7 492 126152 12 3 221 36 5 0\n"
      "cpu2 10 20 30 40\n"      // a kernel of the 2.5 era: four fields
      "cpu9 1 1 1 1 1 1 1 1\n"  // beyond the table
      "intr 5 cpu3 1 2 3 4\n";
  lc::CpuTicks by_cpu[4];
  std::uint8_t seen[4] = {};
  EXPECT_EQ(lc::ParseProcStatCpus(text, sizeof(text) - 1, by_cpu, seen, 4), 2u);
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[1], 0);
  EXPECT_EQ(seen[2], 1);
  EXPECT_EQ(seen[3], 0);
  EXPECT_EQ(by_cpu[2].idle, 40u);
  EXPECT_EQ(by_cpu[2].iowait, 0u);

  const lc::CpuTicks& t = by_cpu[0];
  const auto r = lc::ToPerformanceRecord(t, zelkplat::linux_layer::internal::ClockTicksPerSecond());
  EXPECT_EQ(r.IdleTime, T(126152 + 12));
  EXPECT_EQ(r.KernelTime, T(492 + 36 + 126152 + 12));  // system, steal, idle, iowait
  EXPECT_EQ(r.UserTime, T(1433 + 7));
  EXPECT_EQ(r.DpcTime, T(221));
  EXPECT_EQ(r.InterruptTime, T(3));

  lc::CpuTicks kept = t;
  lc::CpuTicks stepped = t;
  stepped.iowait = 2;  // iowait can step back
  stepped.idle += 50;
  lc::KeepMonotonic(kept, stepped);
  EXPECT_EQ(kept.iowait, 12u);
  EXPECT_EQ(kept.idle, 126202u);
}

TEST(ProcessorParse, CpuinfoMegahertz) {
  const char text[] =
      "processor\t: 0\ncpu MHz\t\t: 2445.406\nflags\t\t: fpu\n\n"
      "processor\t: 1\ncpu MHz\t\t: 800\n\n"
      "processor\t: 2\nBogoMIPS\t: 50.00\n\n"  // no frequency (arm64)
      "processor\t: 7\ncpu MHz\t\t: 1000.0\n";
  std::uint32_t khz[4] = {};
  std::uint8_t seen[4] = {};
  EXPECT_EQ(lc::ParseCpuinfoKhz(text, sizeof(text) - 1, khz, seen, 4), 2u);
  EXPECT_EQ(khz[0], 2445406u);
  EXPECT_EQ(khz[1], 800000u);
  EXPECT_EQ(seen[2], 0);
  EXPECT_EQ(seen[3], 0);
}

TEST(ProcessorParse, TimeInStateWeightsByFrequency) {
  const char text[] = "1000000 300\n2000000 100\n2500000 10\n";
  lc::StateTotals totals;
  const std::uint64_t hz = 100;
  ASSERT_TRUE(lc::ParseTimeInState(text, sizeof(text) - 1, 2000000, hz, totals));
  EXPECT_EQ(totals.total, lc::TicksTo100ns(410, hz));
  // Half speed for 300 ticks, full speed for 100, and a state above the maximum counts as full.
  EXPECT_EQ(totals.at_max, lc::TicksTo100ns(150 + 100 + 10, hz));
  EXPECT_FALSE(lc::ParseTimeInState("", 0, 2000000, hz, totals));
}

TEST(ProcessorParse, FrequencySourcePlan) {
  using lc::MhzSource;
  const struct {
    bool scaling;
    std::uint64_t scaling_ns;
    bool cpuinfo;
    std::uint64_t cpuinfo_ns;
    std::uint64_t stat_ns;
    MhzSource source;
    std::uint64_t pace_ns_at_least;  // 0: no source to read
  } cases[] = {
      // A cheap source once a second, a dear one every five seconds or rarer.
      {true, 10000, true, 80000, 10000, MhzSource::kScalingCurFreq, 1000000000u},
      {true, 15000000, true, 80000, 10000, MhzSource::kCpuinfo, 5000000000u},  // slow scaling_cur_freq
      {false, 0, true, 15000, 10000, MhzSource::kCpuinfo, 1000000000u},
      {false, 0, true, 80000, 10000, MhzSource::kCpuinfo, 5000000000u},
      {false, 0, true, 80000000, 10000, MhzSource::kCpuinfo, 200 * 80000000ull},
      {false, 0, false, 0, 10000, MhzSource::kNone, 0},
  };
  for (const auto& c : cases) {
    const lc::MhzPlan plan = lc::PlanMhzSource(c.scaling, c.scaling_ns, c.cpuinfo, c.cpuinfo_ns, c.stat_ns);
    EXPECT_EQ(plan.source, c.source);
    EXPECT_GE(plan.refresh_ns, c.pace_ns_at_least);
    if (c.pace_ns_at_least == 1000000000u) EXPECT_EQ(plan.refresh_ns, c.pace_ns_at_least);
  }
}

// ---- answers ----

struct Distribution {
  std::uint64_t hits[2];
  std::uint8_t percent[2];
};

std::vector<std::uint8_t> Groups() {
  ULONG relation = kRelationGroup;
  ULONG needed = 0;
  EXPECT_EQ(ZBZwQuerySystemInformationEx(kSystemLogicalProcessorAndGroupInformation, &relation, sizeof(relation),
                                         nullptr, 0, &needed),
            kStatusInfoLengthMismatch);
  std::vector<std::uint8_t> buf(needed);
  ULONG got = 0;
  EXPECT_EQ(ZBZwQuerySystemInformationEx(kSystemLogicalProcessorAndGroupInformation, &relation, sizeof(relation),
                                         buf.data(), needed, &got),
            0);
  EXPECT_EQ(got, needed);
  EXPECT_EQ(LoadAt<ULONG>(buf.data(), slpi::kSize), needed);
  const USHORT active = LoadAt<USHORT>(buf.data(), slpi::kActiveGroupCount);
  EXPECT_EQ(needed, slpi::kGroupInfo + slpi::kGroupInfoSize * active);
  std::vector<std::uint8_t> counts;
  for (USHORT g = 0; g < active; ++g) {
    const std::size_t at = slpi::kGroupInfo + slpi::kGroupInfoSize * g;
    const std::uint8_t n = LoadAt<std::uint8_t>(buf.data(), at + slpi::kGroupActiveProcessorCount);
    EXPECT_EQ(LoadAt<std::uint64_t>(buf.data(), at + slpi::kGroupActiveProcessorMask),
              n >= 64 ? ~0ull : (1ull << n) - 1);
    counts.push_back(n);
  }
  return counts;
}

bool Times(USHORT group, std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION>& out) {
  ULONG needed = 0;
  if (ZBZwQuerySystemInformationEx(kSystemProcessorPerformanceInformation, &group, sizeof(group), nullptr, 0,
                                   &needed) != kStatusInfoLengthMismatch) {
    return false;
  }
  out.assign(needed / sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION), {});
  ULONG got = 0;
  return ZBZwQuerySystemInformationEx(kSystemProcessorPerformanceInformation, &group, sizeof(group), out.data(), needed,
                                      &got) == 0 &&
         got == needed;
}

bool Power(USHORT group, std::size_t count, std::vector<PROCESSOR_POWER_INFORMATION>& out) {
  out.assign(count, {});
  return ZBZwPowerInformation(kProcessorInformationEx, &group, sizeof(group), out.data(),
                              static_cast<ULONG>(count * sizeof(PROCESSOR_POWER_INFORMATION))) == 0;
}

bool Distributions(USHORT group, std::vector<Distribution>& out) {
  ULONG needed = 0;
  if (ZBZwQuerySystemInformationEx(kSystemProcessorPerformanceDistribution, &group, sizeof(group), nullptr, 0,
                                   &needed) != kStatusInfoLengthMismatch) {
    return false;
  }
  std::vector<std::uint8_t> buf(needed);
  ULONG got = 0;
  if (ZBZwQuerySystemInformationEx(kSystemProcessorPerformanceDistribution, &group, sizeof(group), buf.data(), needed,
                                   &got) != 0 ||
      got != needed) {
    return false;
  }
  const ULONG n = LoadAt<ULONG>(buf.data(), sppd::kProcessorCount);
  out.clear();
  for (ULONG i = 0; i < n; ++i) {
    const ULONG at = LoadAt<ULONG>(buf.data(), sppd::kOffsets + 4 * i);
    EXPECT_LE(at + sppd::kStates + 2 * sppd::kStateSize, needed);
    EXPECT_EQ(LoadAt<ULONG>(buf.data(), at + sppd::kStateProcessorNumber), i);
    EXPECT_EQ(LoadAt<ULONG>(buf.data(), at + sppd::kStateCount), 2u);
    Distribution d{};
    for (int k = 0; k < 2; ++k) {
      const std::size_t s = at + sppd::kStates + k * sppd::kStateSize;
      d.hits[k] = LoadAt<std::uint64_t>(buf.data(), s + sppd::kStateHits);
      d.percent[k] = LoadAt<std::uint8_t>(buf.data(), s + sppd::kStatePercent);
    }
    out.push_back(d);
  }
  return true;
}

// The mean frequency a reader derives from two distributions.
std::uint64_t MeanMhz(std::uint32_t max_mhz, const Distribution& a, const Distribution& b) {
  const std::uint64_t d0 = b.hits[0] - a.hits[0];
  const std::uint64_t d1 = b.hits[1] - a.hits[1];
  if (d0 + d1 == 0) return 0;
  return max_mhz * (b.percent[0] * d0 + b.percent[1] * d1) / (d0 + d1) / 100;
}

void WriteFile(const fsys::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

class ProcessorFixture : public ::testing::Test {
 protected:
  void Use(const char* name, lc::MhzSource source) {
    std::string tmpl = (fsys::temp_directory_path() / "zelk_cpu_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fsys::copy(fsys::path(ZELK_FIXTURE_DIR) / "cpu" / name, root_,
               fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
    zelkplat::linux_layer::SetRootsForTesting((root_ / "proc").c_str(), (root_ / "sys").c_str());
    lc::MhzPlan plan;
    plan.source = source;
    zelkplat::linux_layer::ResetProcessorStateForTesting(&plan);
  }
  // A machine of `cpus` processors made here: /proc/stat, the online list,
  // and a /proc/cpuinfo of one block per processor (each about 1.3 KB, as
  // an x86 block with its flags line is) giving processor i mhz(i).
  template <class Mhz>
  void UseGenerated(int cpus, Mhz mhz) {
    std::string tmpl = (fsys::temp_directory_path() / "zelk_cpu_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fsys::create_directories(root_ / "proc");
    fsys::create_directories(root_ / "sys/devices/system/cpu");
    WriteFile(root_ / "sys/devices/system/cpu/online", "0-" + std::to_string(cpus - 1) + "\n");
    std::string stat = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    for (int i = 0; i < cpus; ++i) stat += "cpu" + std::to_string(i) + " 100 0 100 1000 0 0 0 0 0 0\n";
    WriteFile(root_ / "proc/stat", stat);
    WriteCpuinfo(cpus, mhz);
    zelkplat::linux_layer::SetRootsForTesting((root_ / "proc").c_str(), (root_ / "sys").c_str());
    lc::MhzPlan plan;
    plan.source = lc::MhzSource::kCpuinfo;
    zelkplat::linux_layer::ResetProcessorStateForTesting(&plan);
  }
  template <class Mhz>
  void WriteCpuinfo(int cpus, Mhz mhz) {
    std::string text;
    const std::string flags(1200, 'f');
    for (int i = 0; i < cpus; ++i) {
      text += "processor\t: " + std::to_string(i) +
              "\nvendor_id\t: AuthenticAMD\ncpu MHz\t\t: " + std::to_string(mhz(i)) + ".000\nflags\t\t: " + flags +
              "\nbogomips\t: 4890.81\n\n";
    }
    WriteFile(root_ / "proc/cpuinfo", text);
  }
  void TearDown() override {
    lc::SetKeptReadChunkForTesting(0);
    zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
    zelkplat::linux_layer::ResetProcessorStateForTesting(nullptr);
    if (!root_.empty()) fsys::remove_all(root_);
  }
  fsys::path root_;
};

TEST_F(ProcessorFixture, PlainMachineAnswersFromStatAndCpuinfo) {
  Use("plain", lc::MhzSource::kCpuinfo);
  ASSERT_EQ(Groups(), std::vector<std::uint8_t>{6});
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, 6u);

  std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> t0, t1;
  ASSERT_TRUE(Times(0, t0));
  ASSERT_EQ(t0.size(), 6u);
  EXPECT_EQ(t0[0].UserTime, T(1433 + 7));
  EXPECT_EQ(t0[4].UserTime, T(6585));  // the fifth online CPU is cpu5
  EXPECT_EQ(t0[5].KernelTime, T(50 + 1000));

  std::vector<PROCESSOR_POWER_INFORMATION> power;
  ASSERT_TRUE(Power(0, 6, power));
  const std::uint32_t mhz[] = {2445, 2445, 1800, 2445, 3101, 2445};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(power[i].Number, i);
    EXPECT_EQ(power[i].MaxMhz, mhz[i]);
    EXPECT_EQ(power[i].CurrentMhz, mhz[i]);
  }
  std::vector<Distribution> d0, d1;
  ASSERT_TRUE(Distributions(0, d0));

  // cpu0 runs 100 more ticks at full speed; cpu2 runs 100 ticks at half its
  // highest frequency seen; iowait of cpu1 steps back; cpu6 goes offline.
  WriteFile(root_ / "proc/stat",
            "cpu  0 0 0 0 0 0 0 0 0 0\n"
            "cpu0 1483 7 492 126202 12 3 221 36 0 0\n"
            "cpu1 5649 0 532 122044 3 0 69 12 0 0\n"
            "cpu2 3846 0 569 123896 4 0 25 11 0 0\n"
            "cpu3 2441 0 417 125356 3 0 9 9 0 0\n"
            "cpu5 6585 0 1821 119530 524 0 65 21 0 0\n");
  std::string cpuinfo;
  {
    std::ifstream in(root_ / "proc/cpuinfo");
    cpuinfo.assign(std::istreambuf_iterator<char>(in), {});
  }
  cpuinfo.replace(cpuinfo.find("1800.000"), 8, " 900.000");
  WriteFile(root_ / "proc/cpuinfo", cpuinfo);

  ASSERT_TRUE(Times(0, t1));
  EXPECT_EQ(t1[1].IdleTime, T(122044 + 10));  // iowait kept at its highest
  EXPECT_EQ(std::memcmp(&t1[5], &t0[5], sizeof(t1[5])), 0);
  ASSERT_TRUE(Power(0, 6, power));
  EXPECT_EQ(power[2].MaxMhz, 1800u);
  EXPECT_EQ(power[2].CurrentMhz, 900u);
  ASSERT_TRUE(Distributions(0, d1));
  EXPECT_EQ(MeanMhz(power[0].MaxMhz, d0[0], d1[0]), 2445u);
  EXPECT_EQ(MeanMhz(power[2].MaxMhz, d0[2], d1[2]), 900u);
  EXPECT_EQ(d1[5].hits[0] + d1[5].hits[1], d0[5].hits[0] + d0[5].hits[1]);  // no time passed
}

// /proc/cpuinfo comes about a page per read (here two processors' blocks):
// every processor's frequency is read and refreshed, not only the first
// page's.
TEST_F(ProcessorFixture, EveryProcessorsFrequencyIsRefreshedFromAPagedCpuinfo) {
  constexpr int kCpus = 40;
  lc::SetKeptReadChunkForTesting(4096);
  UseGenerated(kCpus, [](int i) { return 2000 + i; });
  ASSERT_EQ(Groups(), std::vector<std::uint8_t>{kCpus});
  std::vector<PROCESSOR_POWER_INFORMATION> power;
  ASSERT_TRUE(Power(0, kCpus, power));
  for (int i = 0; i < kCpus; ++i) EXPECT_EQ(power[i].CurrentMhz, 2000u + i) << i;

  WriteCpuinfo(kCpus, [](int i) { return 1000 + i; });
  ASSERT_TRUE(Power(0, kCpus, power));
  for (int i = 0; i < kCpus; ++i) {
    EXPECT_EQ(power[i].CurrentMhz, 1000u + i) << i;
    EXPECT_EQ(power[i].MaxMhz, 2000u + i) << i;  // the highest seen
  }
}

// The processor list is fixed at first use, as on Windows: after cpu6 goes
// offline and cpu4 and cpu7 come online, class 0, GetSystemInfo, the groups and class
// 8 still give the six processors of the first call, cpu6 keeps its place and
// reads 0 percent, cpu4 and cpu7 are not added, and no other processor's load moves to
// a neighbour's place.
TEST_F(ProcessorFixture, ProcessorListIsFixedAtFirstUse) {
  Use("plain", lc::MhzSource::kCpuinfo);
  WriteFile(root_ / "proc/meminfo", "MemTotal: 1048576 kB\n");  // class 0 needs it
  zelkplat::linux_layer::internal::ResetMemoryStateForTesting();
  auto processors_everywhere = [] {
    unsigned char basic[64] = {};
    EXPECT_EQ(ZBZwQuerySystemInformation(kSystemBasicInformation, basic, sizeof(basic), nullptr), kStatusSuccess);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> times;
    EXPECT_TRUE(Times(0, times));
    const auto groups = Groups();
    return std::vector<std::size_t>{
        static_cast<std::size_t>(LoadAt<CHAR>(basic, offsetof(SYSTEM_BASIC_INFORMATION, NumberOfProcessors))),
        info.dwNumberOfProcessors, groups.size() == 1 ? groups[0] : 0u, times.size()};
  };
  EXPECT_EQ(processors_everywhere(), (std::vector<std::size_t>{6, 6, 6, 6}));

  zelkperf::CpuUsageCollector collector;
  collector.Sample();  // baseline
  std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> before;
  ASSERT_TRUE(Times(0, before));

  // cpu0 busy for 100 ticks, cpu1 idle for 100, cpu2 half and half, cpu3
  // still, cpu5 busy in the kernel for 100; cpu4 and cpu7 appear, cpu6 leaves.
  WriteFile(root_ / "sys/devices/system/cpu/online", "0-5,7\n");
  WriteFile(root_ / "proc/stat",
            "cpu  0 0 0 0 0 0 0 0 0 0\n"
            "cpu0 1533 7 492 126152 12 3 221 36 0 0\n"
            "cpu1 5649 0 532 122134 10 0 69 12 0 0\n"
            "cpu2 3846 0 569 123896 4 0 25 11 0 0\n"
            "cpu3 2441 0 417 125356 3 0 9 9 0 0\n"
            "cpu4 9000 0 9000 9000 0 0 0 0 0 0\n"
            "cpu5 6585 0 1921 119530 524 0 65 21 0 0\n"
            "cpu7 100 0 100 100 0 0 0 0 0 0\n");
  collector.Sample();
  zelkperf::CoreSampleMap cores;
  collector.GetCoreSamples(cores);
  ASSERT_EQ(cores.size(), 1u);
  std::vector<std::uint32_t> usage;
  for (const auto& core : cores[0]) usage.push_back(core.usage_percent);
  EXPECT_EQ(usage, (std::vector<std::uint32_t>{100, 0, 50, 0, 100, 0}));

  EXPECT_EQ(processors_everywhere(), (std::vector<std::size_t>{6, 6, 6, 6}));
  std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> after;
  ASSERT_TRUE(Times(0, after));
  EXPECT_EQ(after[4].KernelTime, T(1921 + 21 + 119530 + 524));  // still cpu5, not cpu4
  EXPECT_EQ(std::memcmp(&after[5], &before[5], sizeof(after[5])), 0) << "cpu6 stands still";
}

// Interrupt and softirq time counts once in the load, as /proc/stat's own
// fields give it: busy = everything but idle and iowait, over all fields.
TEST_F(ProcessorFixture, LoadWithHeavyIrqAndSoftirqMatchesProcStatItself) {
  Use("plain", lc::MhzSource::kCpuinfo);
  // user nice system idle iowait irq softirq steal, before and after.
  const lc::CpuTicks before[] = {
      {1000, 0, 1000, 10000, 0, 0, 0, 0},
      {500, 20, 300, 9000, 30, 400, 900, 0},
      {2000, 0, 100, 8000, 0, 50, 50, 10},
      {100, 0, 100, 12000, 5, 5, 5, 5},
      {0, 0, 0, 0, 0, 0, 0, 0},
      {7, 7, 7, 7, 7, 7, 7, 7},
  };
  const lc::CpuTicks after[] = {
      {1010, 0, 1010, 10050, 0, 13, 17, 0},   // 13 irq + 17 softirq of 100: 50
      {510, 20, 310, 9010, 40, 460, 950, 0},  // 170 ticks, mostly interrupts: 88
      {2000, 0, 100, 8000, 0, 90, 10, 10},    // all irq, softirq stepped back
      {110, 0, 110, 12040, 25, 15, 25, 15},   // a bit of everything: 50
      {0, 0, 0, 0, 0, 0, 200, 0},             // only softirq: 100
      {7, 7, 7, 107, 7, 7, 7, 7},             // only idle: 0
  };
  constexpr std::size_t kCpus = 6;
  auto stat_text = [](const lc::CpuTicks* t) {
    std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    const int ids[kCpus] = {0, 1, 2, 3, 5, 6};
    for (std::size_t i = 0; i < kCpus; ++i) {
      const lc::CpuTicks& c = t[i];
      text += "cpu" + std::to_string(ids[i]);
      for (std::uint64_t v : {c.user, c.nice, c.system, c.idle, c.iowait, c.irq, c.softirq, c.steal}) {
        text += " " + std::to_string(v);
      }
      text += " 0 0\n";
    }
    return text;
  };
  WriteFile(root_ / "proc/stat", stat_text(before));
  zelkperf::CpuUsageCollector collector;
  collector.Sample();
  WriteFile(root_ / "proc/stat", stat_text(after));
  collector.Sample();
  zelkperf::CoreSampleMap cores;
  collector.GetCoreSamples(cores);
  ASSERT_EQ(cores.size(), 1u);
  ASSERT_EQ(cores[0].size(), kCpus);
  for (std::size_t i = 0; i < kCpus; ++i) {
    SCOPED_TRACE(i);
    // The field the layer keeps monotonic (softirq of cpu2) counts as not moved.
    auto grew = [](std::uint64_t a, std::uint64_t b) { return b > a ? b - a : 0; };
    const lc::CpuTicks& a = before[i];
    const lc::CpuTicks& b = after[i];
    const std::uint64_t idle = grew(a.idle, b.idle) + grew(a.iowait, b.iowait);
    const std::uint64_t total = idle + grew(a.user, b.user) + grew(a.nice, b.nice) + grew(a.system, b.system) +
                                grew(a.irq, b.irq) + grew(a.softirq, b.softirq) + grew(a.steal, b.steal);
    const std::uint64_t expected = total == 0 ? 0 : (total - idle) * 100 / total;
    EXPECT_EQ(cores[0][i].usage_percent, expected);
  }
  EXPECT_EQ(cores[0][0].usage_percent, 50u);
  EXPECT_EQ(cores[0][3].usage_percent, 50u);
}

TEST_F(ProcessorFixture, CpufreqStatisticsGiveTheTrueMeanFrequency) {
  Use("freq", lc::MhzSource::kScalingCurFreq);
  ASSERT_EQ(Groups(), std::vector<std::uint8_t>{3});
  std::vector<PROCESSOR_POWER_INFORMATION> power;
  std::vector<Distribution> d0, d1;
  std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> t;
  ASSERT_TRUE(Times(0, t));
  ASSERT_TRUE(Power(0, 3, power));
  EXPECT_EQ(power[0].MaxMhz, 3000u);
  EXPECT_EQ(power[0].CurrentMhz, 2000u);
  EXPECT_EQ(power[2].MaxMhz, 2400u);
  ASSERT_TRUE(Distributions(0, d0));

  // policy0: 50 ticks at 1.5 GHz and 150 at 3 GHz. cpu2 has no statistics:
  // its 200 ticks of processor time count at its current 1.2 GHz.
  WriteFile(root_ / "sys/devices/system/cpu/cpufreq/policy0/stats/time_in_state", "1500000 450\n3000000 750\n");
  WriteFile(root_ / "proc/stat",
            "cpu  0 0 0 0 0 0 0 0 0 0\n"
            "cpu0 200 0 10 1100 0 0 0 0 0 0\n"
            "cpu1 100 0 10 1200 0 0 0 0 0 0\n"
            "cpu2 150 0 10 1150 0 0 0 0 0 0\n");
  ASSERT_TRUE(Times(0, t));
  ASSERT_TRUE(Power(0, 3, power));
  ASSERT_TRUE(Distributions(0, d1));
  const std::uint64_t expected = (1500 * 50 + 3000 * 150) / 200;
  EXPECT_EQ(MeanMhz(3000, d0[0], d1[0]), expected);
  EXPECT_EQ(MeanMhz(3000, d0[1], d1[1]), expected);  // same policy
  EXPECT_EQ(MeanMhz(2400, d0[2], d1[2]), 1200u);

  // Statistics reset (they step back): no hits are invented, none are lost.
  WriteFile(root_ / "sys/devices/system/cpu/cpufreq/policy0/stats/time_in_state", "1500000 0\n3000000 10\n");
  std::vector<Distribution> d2;
  ASSERT_TRUE(Distributions(0, d2));
  EXPECT_EQ(d2[0].hits[0], d1[0].hits[0]);
  EXPECT_EQ(d2[0].hits[1], d1[0].hits[1]);
}

TEST_F(ProcessorFixture, GroupsHoldUpTo64ProcessorsAndCallsCheckTheirInput) {
  Use("plain", lc::MhzSource::kNone);
  std::string stat = "cpu  0 0 0 0 0 0 0 0 0 0\n";
  for (int i = 0; i < 70; ++i) stat += "cpu" + std::to_string(i) + " " + std::to_string(i) + " 0 1 2 0 0 0 0 0 0\n";
  WriteFile(root_ / "proc/stat", stat);
  WriteFile(root_ / "sys/devices/system/cpu/online", "0-69\n");
  zelkplat::linux_layer::ResetProcessorStateForTesting(nullptr);

  ASSERT_EQ(Groups(), (std::vector<std::uint8_t>{64, 6}));
  std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> t;
  ASSERT_TRUE(Times(1, t));
  ASSERT_EQ(t.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(t[i].UserTime, T(64 + i));
  std::vector<PROCESSOR_POWER_INFORMATION> power;
  ASSERT_TRUE(Power(1, 6, power));
  std::vector<Distribution> d;
  ASSERT_TRUE(Distributions(1, d));
  EXPECT_EQ(d.size(), 6u);

  USHORT group = 2;  // no such group
  std::uint8_t buf[48 * 64];
  ULONG got = 0;
  EXPECT_EQ(ZBZwQuerySystemInformationEx(kSystemProcessorPerformanceInformation, &group, sizeof(group), buf,
                                         sizeof(buf), &got),
            kStatusInvalidParameter);
  group = 1;
  EXPECT_EQ(ZBZwQuerySystemInformationEx(kSystemProcessorPerformanceInformation, &group, sizeof(group), buf, 47, &got),
            kStatusInfoLengthMismatch);
  EXPECT_EQ(got, 6u * 48);
  EXPECT_EQ(ZBZwPowerInformation(kProcessorInformationEx, &group, sizeof(group), buf, 24 * 5), kStatusBufferTooSmall);
  ULONG relation = 0;  // RelationProcessorCore: not answered
  EXPECT_EQ(ZBZwQuerySystemInformationEx(kSystemLogicalProcessorAndGroupInformation, &relation, sizeof(relation), buf,
                                         sizeof(buf), &got),
            kStatusInvalidParameter);
}

// One tick's reading of /proc/stat serves the later calls of that tick, in
// the collector's order (class 8, level 46, class 100, each for every group);
// the call that opens a tick, or one out of that order, reads it afresh,
// however close the ticks come: 2 ms apart here, on the layer's manual clock.
TEST_F(ProcessorFixture, StatReadingServesOneTickNeverTwo) {
  Use("plain", lc::MhzSource::kNone);
  constexpr int kCpus = 70;
  auto write_stat = [&](std::uint64_t user) {
    std::string stat = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    for (int i = 0; i < kCpus; ++i)
      stat += "cpu" + std::to_string(i) + " " + std::to_string(user) + " 0 5 1000 0 0 0 0 0 0\n";
    WriteFile(root_ / "proc/stat", stat);
  };
  write_stat(100);
  WriteFile(root_ / "sys/devices/system/cpu/online", "0-69\n");
  lc::MhzPlan plan;
  zelkplat::linux_layer::ResetProcessorStateForTesting(&plan);
  struct ManualClock {
    ManualClock() { zelkplat::linux_layer::StartManualClockForTesting(lc::kEpoch1601To1970In100ns); }
    ~ManualClock() { zelkplat::linux_layer::StopManualClockForTesting(); }
    void Step() { zelkplat::linux_layer::AdvanceManualClockForTesting(2000000); }
  } clock;
  ASSERT_EQ(Groups(), (std::vector<std::uint8_t>{64, 6}));
  const USHORT kLast = 1;

  std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> t0, t1;
  std::vector<PROCESSOR_POWER_INFORMATION> power;
  std::vector<Distribution> d0_before, d1_before, d0, d1;
  auto tick = [&](bool step_inside) {
    ASSERT_TRUE(Times(0, t0));
    if (step_inside) write_stat(300);  // after the tick's first reading
    ASSERT_TRUE(Times(kLast, t1));
    ASSERT_TRUE(Power(0, 64, power));
    ASSERT_TRUE(Power(kLast, 6, power));
    ASSERT_TRUE(Distributions(0, d0));
    ASSERT_TRUE(Distributions(kLast, d1));
  };
  auto busy_hits = [](const std::vector<Distribution>& a, const std::vector<Distribution>& b, std::size_t i) {
    return b[i].hits[0] + b[i].hits[1] - a[i].hits[0] - a[i].hits[1];
  };

  tick(false);
  d0_before = d0;
  d1_before = d1;
  clock.Step();
  write_stat(200);
  tick(true);
  // Every call of the tick answers from its first reading (user 200), not
  // from the file stepped during the tick.
  EXPECT_EQ(t0[3].UserTime, T(200));
  EXPECT_EQ(t1[5].UserTime, T(200));
  EXPECT_EQ(busy_hits(d0_before, d0, 3), static_cast<std::uint64_t>(T(100)));
  EXPECT_EQ(busy_hits(d1_before, d1, 5), static_cast<std::uint64_t>(T(100)));

  // The next tick, opened by a later group's class 8: read afresh.
  clock.Step();
  ASSERT_TRUE(Times(kLast, t1));
  EXPECT_EQ(t1[5].UserTime, T(300)) << "group 1 answered from the previous tick's reading";
  ASSERT_TRUE(Distributions(kLast, d1));  // the same tick

  // The next, opened by class 100 for group 0: read afresh, so its hits
  // take in all the time since its last call (user 200 to 400).
  clock.Step();
  write_stat(400);
  d0_before = d0;
  ASSERT_TRUE(Distributions(0, d0));
  EXPECT_EQ(busy_hits(d0_before, d0, 3), static_cast<std::uint64_t>(T(200)))
      << "class 100 answered from an earlier tick's reading";
}

TEST(ProcessorMachine, ThisMachineAnswersEveryGroupTwice) {
  zelkplat::linux_layer::ResetProcessorStateForTesting(nullptr);
  const std::vector<std::uint8_t> groups = Groups();
  std::size_t total = 0;
  for (std::uint8_t n : groups) total += n;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(total, info.dwNumberOfProcessors);
  EXPECT_EQ(static_cast<long>(total), sysconf(_SC_NPROCESSORS_ONLN));

  std::vector<std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION>> first(groups.size());
  std::vector<std::vector<Distribution>> first_d(groups.size());
  for (int round = 0; round < 2; ++round) {
    for (USHORT g = 0; g < groups.size(); ++g) {
      std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> t;
      std::vector<PROCESSOR_POWER_INFORMATION> power;
      std::vector<Distribution> d;
      ASSERT_TRUE(Times(g, t));
      ASSERT_TRUE(Power(g, groups[g], power));
      ASSERT_TRUE(Distributions(g, d));
      ASSERT_EQ(t.size(), groups[g]);
      ASSERT_EQ(d.size(), groups[g]);
      for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_LE(t[i].IdleTime, t[i].KernelTime);
        if (power[i].MaxMhz != 0) {
          EXPECT_NE(power[i].CurrentMhz, 0u);
        }
        if (round == 0) continue;
        EXPECT_GE(t[i].IdleTime, first[g][i].IdleTime);
        EXPECT_GE(t[i].KernelTime, first[g][i].KernelTime);
        EXPECT_GE(t[i].UserTime, first[g][i].UserTime);
        EXPECT_GE(d[i].hits[0], first_d[g][i].hits[0]);
        EXPECT_GE(d[i].hits[1], first_d[g][i].hits[1]);
      }
      first[g] = t;
      first_d[g] = d;
    }
  }
}

}  // namespace
