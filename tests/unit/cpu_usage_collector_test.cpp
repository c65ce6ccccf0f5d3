// CpuUsageCollector on a fake machine: the native calls answer from in-memory
// records that each test moves on between steps, and the process calls hand
// out counted fake handles and a settable wall clock.
#include "zelkperf_collect/system/cpu_usage_collector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "zelkperf_collect/report/report.h"

namespace {

using namespace zelkplat::nt;
using zelkperf::CoreSample;
using zelkperf::CoreSampleMap;
using zelkperf::CpuUsageCollector;
using zelkperf::ProcessCpuMap;

constexpr std::size_t kMaxStates = 4;  // room kept per processor, so sizes never change

// One performance state of a processor: its speed as a percentage of MaxMhz and the running count
// of hits at that speed.
struct FakeState {
  std::uint8_t percent = 0;
  std::uint64_t hits = 0;
};

// The hit counts start at zero, so a test that leaves the states alone shows no hits in its
// interval and the reported frequency stays at CurrentMhz.
struct FakeCore {
  SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION times{};
  PROCESSOR_POWER_INFORMATION power{};
  std::vector<FakeState> states{{100, 0}, {50, 0}};
};

struct FakeMachine {
  std::vector<std::vector<FakeCore>> groups;
  // Group counts reported from the given class 107 call on (1-based).
  std::size_t groups_change_at_call = 0;
  std::vector<std::uint8_t> changed_groups;
  std::size_t group_calls = 0;
  bool fail_times = false;
  // Wine's answers: the group-wise class 8 refused with this status (0: as
  // Windows answers it), the one-group form answered when set, and the
  // frequency queries refused when set.
  NTSTATUS times_ex_status = 0;
  bool one_group_times = false;
  bool refuse_frequencies = false;

  std::map<HANDLE, KERNEL_USER_TIMES> process_times;
  std::uint64_t wall_clock = 1000000;
  std::vector<HANDLE> opened, closed;
  std::map<DWORD, int> generation;
  // Process time queries so far; the flag is set at the given one (1-based).
  std::size_t time_queries = 0;
  std::size_t stop_at_query = 0;
  std::atomic<bool>* stop = nullptr;
};

// The native slots and ProcessCalls hold plain function pointers, which cannot carry an object, so
// the fakes find the current test's machine here. It is set in SetUp and must outlive every
// collector of the test.
FakeMachine* g_machine = nullptr;

// An 8-byte header, a 4-byte offset per processor, then a block of 8 + 16 x 4 = 72 bytes for each.
// Two processors take 8 + 8 + 144 = 160 bytes, however many of the four states are in use.
std::size_t DistributionSize(std::size_t cores) { return 8 + 4 * cores + cores * (8 + 16 * kMaxStates); }

NTSTATUS FakeQueryEx(ULONG info_class, PVOID input, ULONG input_length, PVOID buffer, ULONG length, ULONG* returned) {
  FakeMachine& m = *g_machine;
  if (info_class == kSystemLogicalProcessorAndGroupInformation) {
    ++m.group_calls;
    std::vector<std::uint8_t> counts;
    for (const auto& g : m.groups) counts.push_back(static_cast<std::uint8_t>(g.size()));
    if (m.groups_change_at_call != 0 && m.group_calls >= m.groups_change_at_call) counts = m.changed_groups;
    const ULONG needed = static_cast<ULONG>(slpi::kGroupInfo + slpi::kGroupInfoSize * counts.size());
    *returned = needed;
    if (length < needed) return kStatusInfoLengthMismatch;
    std::memset(buffer, 0, needed);
    StoreAt<ULONG>(buffer, slpi::kRelationship, kRelationGroup);
    StoreAt<ULONG>(buffer, slpi::kSize, needed);
    StoreAt<USHORT>(buffer, slpi::kActiveGroupCount, static_cast<USHORT>(counts.size()));
    for (std::size_t g = 0; g < counts.size(); ++g) {
      StoreAt<std::uint8_t>(buffer, slpi::kGroupInfo + g * slpi::kGroupInfoSize + slpi::kGroupActiveProcessorCount,
                            counts[g]);
    }
    return kStatusSuccess;
  }
  if (input_length < 2) return kStatusInvalidParameter;
  const USHORT group = LoadAt<USHORT>(input, 0);
  if (group >= m.groups.size()) return kStatusInvalidParameter;
  const std::vector<FakeCore>& cores = m.groups[group];
  if (info_class == kSystemProcessorPerformanceInformation) {
    const ULONG needed = static_cast<ULONG>(48 * cores.size());
    *returned = needed;
    if (m.fail_times) return kStatusUnsuccessful;
    if (m.times_ex_status != 0) return m.times_ex_status;
    if (length < needed) return kStatusInfoLengthMismatch;
    for (std::size_t j = 0; j < cores.size(); ++j) StoreAt(buffer, 48 * j, cores[j].times);
    return kStatusSuccess;
  }
  if (info_class == kSystemProcessorPerformanceDistribution) {
    if (m.refuse_frequencies) return kStatusInvalidInfoClass;
    const ULONG needed = static_cast<ULONG>(DistributionSize(cores.size()));
    *returned = needed;
    if (length < needed) return kStatusInfoLengthMismatch;
    std::memset(buffer, 0, needed);
    StoreAt<ULONG>(buffer, sppd::kProcessorCount, static_cast<ULONG>(cores.size()));
    std::size_t at = 8 + 4 * cores.size();
    for (std::size_t j = 0; j < cores.size(); ++j) {
      StoreAt<ULONG>(buffer, sppd::kOffsets + 4 * j, static_cast<ULONG>(at));
      StoreAt<ULONG>(buffer, at + sppd::kStateProcessorNumber, static_cast<ULONG>(j));
      StoreAt<ULONG>(buffer, at + sppd::kStateCount, static_cast<ULONG>(cores[j].states.size()));
      for (std::size_t k = 0; k < cores[j].states.size() && k < kMaxStates; ++k) {
        const std::size_t s = at + sppd::kStates + k * sppd::kStateSize;
        StoreAt<std::uint64_t>(buffer, s + sppd::kStateHits, cores[j].states[k].hits);
        StoreAt<std::uint8_t>(buffer, s + sppd::kStatePercent, cores[j].states[k].percent);
      }
      at += 8 + 16 * kMaxStates;
    }
    return kStatusSuccess;
  }
  return kStatusInvalidInfoClass;
}

NTSTATUS FakePower(ULONG level, PVOID input, ULONG, PVOID output, ULONG output_length) {
  const FakeMachine& m = *g_machine;
  const USHORT group = LoadAt<USHORT>(input, 0);
  if (level != kProcessorInformationEx || group >= m.groups.size()) return kStatusInvalidParameter;
  if (m.refuse_frequencies) return kStatusNotImplemented;
  const auto& cores = m.groups[group];
  if (output_length < 24 * cores.size()) return kStatusBufferTooSmall;
  for (std::size_t j = 0; j < cores.size(); ++j) StoreAt(output, 24 * j, cores[j].power);
  return kStatusSuccess;
}

NTSTATUS FakeProcessTimes(HANDLE process, ULONG info_class, PVOID buffer, ULONG length, ULONG*) {
  FakeMachine& m = *g_machine;
  if (++m.time_queries == m.stop_at_query && m.stop != nullptr) m.stop->store(true);
  auto it = m.process_times.find(process);
  if (info_class != kProcessTimes || length != 32 || it == m.process_times.end()) return kStatusInvalidHandle;
  StoreAt(buffer, 0, it->second);
  return kStatusSuccess;
}

// The one-group form of class 8: the calling thread's group, group 0 here.
NTSTATUS FakeQuery(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned) {
  const FakeMachine& m = *g_machine;
  if (info_class != kSystemProcessorPerformanceInformation || !m.one_group_times || m.groups.empty()) {
    return kStatusNotImplemented;
  }
  const std::vector<FakeCore>& cores = m.groups[0];
  const ULONG needed = static_cast<ULONG>(48 * cores.size());
  if (returned != nullptr) *returned = needed;
  if (length < needed) return kStatusInfoLengthMismatch;
  for (std::size_t j = 0; j < cores.size(); ++j) StoreAt(buffer, 48 * j, cores[j].times);
  return kStatusSuccess;
}

constexpr DWORD kElevatedPid = 13;  // refuses the full query right, as an elevated process does

HANDLE FakeOpen(DWORD access, BOOL, DWORD pid) {
  FakeMachine& m = *g_machine;
  if (pid == kElevatedPid && (access & PROCESS_QUERY_INFORMATION) != 0) {
    EXPECT_EQ(access, 0x1400u);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  EXPECT_EQ(access, pid == kElevatedPid ? 0x1000u : 0x1400u);
  if (pid == 0) {  // cannot be opened
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(pid) * 256 + ++m.generation[pid]);
  m.opened.push_back(h);
  return h;
}

// Records every close without checking it, so a handle closed twice shows up as a surplus when the
// lists are compared.
BOOL FakeClose(HANDLE h) {
  g_machine->closed.push_back(h);
  return TRUE;
}

void FakeClock(LPFILETIME t) {
  t->dwLowDateTime = static_cast<DWORD>(g_machine->wall_clock);
  t->dwHighDateTime = static_cast<DWORD>(g_machine->wall_clock >> 32);
}

// Must use the same formula as FakeOpen; the generation counts from 1.
HANDLE HandleOf(DWORD pid, int generation) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(pid) * 256 + generation);
}

// The fake machine's logical processors, of all groups.
std::uint32_t Processors() {
  std::uint32_t n = 0;
  for (const auto& g : g_machine->groups) n += static_cast<std::uint32_t>(g.size());
  return n;
}

// Puts the fake calls in place for one test. Each test keeps its collector in a local variable, so
// the collector is destroyed, and closes its handles, before TearDown takes the machine away.
class CpuCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_machine = &machine;
    zelkbase::native::Slots() = {&FakeQuery, &FakeQueryEx, &FakeProcessTimes, &FakePower};
  }
  void TearDown() override {
    // The slots are global to the process, so the real calls must come back for the tests that run
    // after this one.
    zelkbase::native::Slots() = zelkbase::native::PlatformSlots();
    g_machine = nullptr;
  }
  CpuUsageCollector::ProcessCalls Calls() { return {&FakeOpen, &FakeClose, &FakeClock}; }

  // One group of n idle processors running at 2000 of 3000 MHz.
  void Machine(std::size_t n) {
    // Replaces all groups by fresh ones, so the time and hit counters restart at zero. The clock,
    // the handles and group_calls are left alone, and a test that loops over cases resets what it
    // needs.
    machine.groups.assign(1, std::vector<FakeCore>(n));
    for (std::size_t j = 0; j < n; ++j) {
      machine.groups[0][j].power.Number = static_cast<ULONG>(j);
      machine.groups[0][j].power.MaxMhz = 3000;
      machine.groups[0][j].power.CurrentMhz = 2000;
    }
  }
  FakeCore& Core(std::size_t j) { return machine.groups[0][j]; }
  // Moves one processor on: busy and idle time, in 100 ns units.
  void Run(std::size_t j, LONGLONG kernel_busy, LONGLONG user, LONGLONG idle, LONGLONG dpc = 0,
           LONGLONG interrupt = 0) {
    // Kernel time includes idle time, as Windows reports it, so idle is added to both. For 100
    // kernel, 150 user and 750 idle, the kernel counter grows by 850 and the total by 1000, of
    // which 250 are busy: 25 percent.
    auto& t = Core(j).times;
    t.IdleTime += idle;
    t.KernelTime += kernel_busy + idle;
    t.UserTime += user;
    t.DpcTime += dpc;
    t.InterruptTime += interrupt;
  }
  // Returns the samples of group 0, or an empty list while there are no results; check the size
  // before indexing if a test may have none.
  std::vector<CoreSample> Cores(CpuUsageCollector& c) {
    CoreSampleMap map;
    c.GetCoreSamples(map);
    return map.empty() ? std::vector<CoreSample>() : map[0];
  }

  FakeMachine machine;
};

// Each case is a processor of its own, so a single interval covers them all. DPC and interrupt
// time add to the total next to kernel time: 800 idle of 800 + 100 + 100 leaves 20 percent.
TEST_F(CpuCollectorTest, LoadPerProcessor) {
  const struct {
    const char* name;
    LONGLONG kernel_busy, user, idle, dpc, interrupt;
    std::uint32_t usage;
  } cases[] = {
      {"idle for the whole interval", 0, 0, 1000, 0, 0, 0},
      {"never idle", 400, 600, 0, 0, 0, 100},
      {"no advance at all", 0, 0, 0, 0, 0, 0},
      {"a quarter busy", 100, 150, 750, 0, 0, 25},
      {"DPC and interrupt time count as busy", 0, 0, 800, 100, 100, 20},
      {"quotient truncated", 1, 0, 2, 0, 0, 33},
  };
  const std::size_t n = sizeof(cases) / sizeof(cases[0]);
  Machine(n);
  CpuUsageCollector collector(Calls());
  collector.Sample();
  EXPECT_TRUE(Cores(collector).empty()) << "one step has no interval yet";
  for (std::size_t j = 0; j < n; ++j) {
    Run(j, cases[j].kernel_busy, cases[j].user, cases[j].idle, cases[j].dpc, cases[j].interrupt);
  }
  collector.Sample();
  const std::vector<CoreSample> cores = Cores(collector);
  ASSERT_EQ(cores.size(), n);
  for (std::size_t j = 0; j < n; ++j) {
    SCOPED_TRACE(cases[j].name);
    EXPECT_EQ(cores[j].usage_percent, cases[j].usage);
    EXPECT_EQ(cores[j].max_mhz, 3000u);
  }
}

TEST_F(CpuCollectorTest, CounterRunningBackwardsStopsTheLoadAtThatProcessor) {
  Machine(3);
  CpuUsageCollector collector(Calls());
  collector.Sample();
  // A first result of 50 differs from what the next step would compute for any of the three, so a
  // kept value can be told from a new one.
  for (std::size_t j = 0; j < 3; ++j) Run(j, 0, 500, 500);  // 50 percent each
  collector.Sample();
  ASSERT_EQ(Cores(collector)[2].usage_percent, 50u);

  Run(0, 0, 1000, 0);  // 100 percent
  Run(1, 0, 1000, 0);
  Core(1).times.DpcTime -= 1;  // runs backwards
  // Fully idle would give 0 percent; the 50 expected below shows that the computation never got
  // past processor 1.
  Run(2, 0, 0, 1000);
  Core(0).power.CurrentMhz = 1234;
  collector.Sample();
  const std::vector<CoreSample> cores = Cores(collector);
  EXPECT_EQ(cores[0].usage_percent, 100u);  // done before the fault
  EXPECT_EQ(cores[1].usage_percent, 50u);   // kept from the last computation
  EXPECT_EQ(cores[2].usage_percent, 50u);
  EXPECT_EQ(cores[0].current_mhz, 2000u);  // no power copy in a failed step

  // A failed query skips the whole computation; the results stay.
  machine.fail_times = true;
  Run(2, 0, 1000, 0);
  collector.Sample();
  EXPECT_EQ(Cores(collector)[2].usage_percent, 50u);
}

TEST_F(CpuCollectorTest, GroupCountsThatDisagreeGiveNoResults) {
  const struct {
    const char* name;
    std::size_t change_at_call;  // the class 107 call from which two groups are reported
  } cases[] = {
      // Set 0 made for one group, set 1 for two: the sets never match.
      {"between the two buffer sets", 4},
      // Buffers for one group each, results asked for two.
      {"between the buffers and the results", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(2);
    CpuUsageCollector collector(Calls());  // counts the processors with one call
    machine.group_calls = 0;
    machine.groups_change_at_call = c.change_at_call;
    machine.changed_groups = {2, 2};
    for (int step = 0; step < 3; ++step) {
      Run(0, 0, 100, 100);
      collector.Sample();
    }
    CoreSampleMap map;
    collector.GetCoreSamples(map);
    EXPECT_TRUE(map.empty());
    EXPECT_GE(machine.group_calls, c.change_at_call);
  }
}

// The first row worked out: 100 x 300 + 50 x 100 = 35000, divided by 400 hits is 87.5 percent, and
// of 2000 MHz that is 1750. Processors 0 and 1 always have this load and come before the varied
// one, so they must show 1750 even when processor 2 stops the computation.
TEST_F(CpuCollectorTest, EffectiveFrequency) {
  // Processor 2 varies; processors after a failing one keep the power
  // information's CurrentMhz (2000).
  const struct {
    const char* name;
    ULONG max_mhz;
    std::vector<FakeState> states;  // processor 2's new reading
    std::uint32_t expect2, expect3;
  } cases[] = {
      // 2000 x (100 x 300 + 50 x 100) / 400 / 100
      {"weighted mean of two states", 2000, {{100, 300}, {50, 100}}, 1750, 1750},
      {"MaxMhz 0", 0, {{100, 300}, {50, 100}}, 0, 1750},
      {"three states", 2000, {{100, 300}, {50, 100}, {25, 1}}, 2000, 2000},
      {"no hits in the interval", 2000, {{100, 0}, {50, 0}}, 2000, 2000},
      {"hits only at 0 percent", 2000, {{100, 0}, {0, 100}}, 2000, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(4);
    for (std::size_t j = 0; j < 4; ++j) Core(j).power.MaxMhz = 2000;
    // A MaxMhz of 0 is no failure: the product is simply 0 and processor 3 is still computed,
    // unlike in the rows where both expect 2000.
    Core(2).power.MaxMhz = c.max_mhz;
    CpuUsageCollector collector(Calls());
    collector.Sample();
    for (std::size_t j = 0; j < 4; ++j) {
      Run(j, 0, 100, 100);
      // The fresh machine had zero hits at the first step, so these counts are also the growth
      // over the interval.
      Core(j).states = {{100, 300}, {50, 100}};
    }
    // Has to come after the loop, which gives all four processors the common states. A row with
    // three states then differs in number from the two of the first step.
    Core(2).states = c.states;
    collector.Sample();
    const std::vector<CoreSample> cores = Cores(collector);
    ASSERT_EQ(cores.size(), 4u);
    EXPECT_EQ(cores[0].current_mhz, 1750u);
    EXPECT_EQ(cores[1].current_mhz, 1750u);
    EXPECT_EQ(cores[2].current_mhz, c.expect2);
    EXPECT_EQ(cores[3].current_mhz, c.expect3);
    EXPECT_EQ(cores[2].max_mhz, c.max_mhz);
  }
}

TEST_F(CpuCollectorTest, ProcessShare) {
  Machine(1);
  const double n = Processors();
  // Times and clock both count units of 100 ns. Half of one processor is a quarter interval of
  // kernel plus a quarter of user time: 50 percent of one processor, or 6.25 of a machine with
  // eight.
  const LONGLONG interval = 10000000;  // one second of wall clock
  // The steps run in order on one collector, each measured against the one before. The share is
  // not capped at 100. When clock and times both go back, the two negative differences would
  // divide to a plausible 50 / n, yet the share must be 0.
  const struct {
    const char* name;
    std::int64_t clock_step;
    LONGLONG kernel, user;  // growth of the process's times
    double share;
  } steps[] = {
      {"first reading", interval, 0, 0, 0.0},
      {"half of one processor", interval, interval / 4, interval / 4, 50.0 / n},
      {"more than the whole machine", interval, 0, static_cast<LONGLONG>(3 * n) * interval, 300.0},
      {"same wall clock", 0, 0, interval, 0.0},
      {"earlier wall clock", -interval, 0, interval, 0.0},
      {"earlier wall clock, times lower too", -interval, -interval / 2, 0, 0.0},
      {"exited: times stand still", interval, 0, 0, 0.0},
  };
  CpuUsageCollector collector(Calls());
  collector.RegisterProcess(42);
  ASSERT_EQ(machine.opened.size(), 1u);
  // A reference into the map, so the additions below change the very record that the fake call
  // reads.
  KERNEL_USER_TIMES& times = machine.process_times[HandleOf(42, 1)];
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The clock is unsigned and a negative step wraps round to a plain subtraction; the steps
    // never take it below its starting value.
    machine.wall_clock += s.clock_step;
    times.KernelTime += s.kernel;
    times.UserTime += s.user;
    collector.Sample();
    ProcessCpuMap usage;
    collector.GetProcessCpuUsage(usage);
    ASSERT_EQ(usage.count(42), 1u);
    EXPECT_DOUBLE_EQ(usage[42], s.share);
  }
}

// A Stop that comes while a step reads its processes: the step ends at the
// next process and keeps nothing of what it read, so the next step compares
// with the last complete one.
TEST_F(CpuCollectorTest, AStopEndsTheProcessStepAtTheNextProcess) {
  Machine(1);
  const double n = Processors();
  CpuUsageCollector collector(Calls());
  for (DWORD pid = 1; pid <= 100; ++pid) {
    collector.RegisterProcess(pid);
    machine.process_times[HandleOf(pid, 1)] = KERNEL_USER_TIMES{};
  }
  std::atomic<bool> stop{false};
  EXPECT_TRUE(collector.Sample(&stop));
  EXPECT_EQ(machine.time_queries, 100u);

  for (DWORD pid = 1; pid <= 100; ++pid) machine.process_times[HandleOf(pid, 1)].UserTime += 1000;
  machine.wall_clock += 1000;
  machine.time_queries = 0;
  machine.stop_at_query = 10;
  machine.stop = &stop;
  EXPECT_FALSE(collector.Sample(&stop));
  EXPECT_EQ(machine.time_queries, 10u);

  machine.stop = nullptr;
  stop.store(false);
  for (DWORD pid = 1; pid <= 100; ++pid) machine.process_times[HandleOf(pid, 1)].UserTime += 1000;
  machine.wall_clock += 1000;
  EXPECT_TRUE(collector.Sample(&stop));
  ProcessCpuMap usage;
  collector.GetProcessCpuUsage(usage);
  ASSERT_EQ(usage.size(), 100u);
  for (const auto& entry : usage) EXPECT_DOUBLE_EQ(entry.second, 100.0 / n) << entry.first;
}

TEST_F(CpuCollectorTest, FailedReadKeepsTheLastShareAndRestartsFromZero) {
  Machine(1);
  const double n = Processors();
  CpuUsageCollector collector(Calls());
  collector.RegisterProcess(7);
  KERNEL_USER_TIMES& times = machine.process_times[HandleOf(7, 1)];
  collector.Sample();
  machine.wall_clock += 1000;
  // As much processor time as wall clock time: one processor fully used, 100 / n of the machine.
  times.UserTime += 1000;
  collector.Sample();

  // From here on the reference above no longer refers to a record; the new one must be set through
  // the map.
  machine.process_times.erase(HandleOf(7, 1));  // the read fails
  machine.wall_clock += 1000;
  collector.Sample();
  ProcessCpuMap usage;
  collector.GetProcessCpuUsage(usage);
  EXPECT_DOUBLE_EQ(usage[7], 100.0 / n);

  // The user time is now 5000. Measured against the last good reading of 1000 over 2000 units of
  // clock, it would give 200 / n, so the 0 expected below proves that the old reading was dropped.
  machine.process_times[HandleOf(7, 1)] = KERNEL_USER_TIMES{0, 0, 0, 5000};
  machine.wall_clock += 1000;
  collector.Sample();
  collector.GetProcessCpuUsage(usage);
  EXPECT_DOUBLE_EQ(usage[7], 0.0);  // a first reading again
}

TEST_F(CpuCollectorTest, RegistrationKeepsOneHandlePerProcess) {
  Machine(1);
  {
    CpuUsageCollector collector(Calls());
    collector.RegisterProcess(0);  // cannot be opened: never sampled
    collector.RegisterProcess(5);
    collector.RegisterProcess(5);
    EXPECT_EQ(machine.closed, std::vector<HANDLE>{HandleOf(5, 1)});
    collector.RegisterProcess(6);
    collector.UnregisterProcess(99);  // unknown
    EXPECT_EQ(machine.closed.size(), 1u);
    // Refused the full query right: registered with the limited one.
    collector.RegisterProcess(kElevatedPid);
    EXPECT_EQ(machine.opened.back(), HandleOf(kElevatedPid, 1));
    collector.UnregisterProcess(kElevatedPid);

    machine.process_times[HandleOf(5, 1)] = {};
    machine.process_times[HandleOf(5, 2)] = {};
    machine.process_times[HandleOf(6, 1)] = {};
    collector.Sample();
    ProcessCpuMap usage;
    collector.GetProcessCpuUsage(usage);
    EXPECT_EQ(usage, (ProcessCpuMap{{5, 0.0}, {6, 0.0}}));

    collector.UnregisterProcess(6);
    EXPECT_EQ(machine.closed.back(), HandleOf(6, 1));
    collector.ClearProcesses();
    EXPECT_EQ(machine.closed.back(), HandleOf(5, 2));
    // The last shares survive; with no process a step still copies them.
    collector.Sample();
    collector.GetProcessCpuUsage(usage);
    EXPECT_EQ(usage, (ProcessCpuMap{{5, 0.0}, {6, 0.0}}));
    collector.RegisterProcess(8);
  }
  // Destruction closes what is still held.
  EXPECT_EQ(machine.closed.back(), HandleOf(8, 1));
  EXPECT_EQ(machine.closed.size(), machine.opened.size());
}

// A machine of two processor groups (96 logical processors, Windows counts
// 64 in dwNumberOfProcessors): a process's share is of all 96, and the line
// and its mean cover both groups.
TEST_F(CpuCollectorTest, SharesAndLinesCoverEveryProcessorGroup) {
  machine.groups = {std::vector<FakeCore>(64), std::vector<FakeCore>(32)};
  CpuUsageCollector collector(Calls());
  collector.RegisterProcess(42);
  KERNEL_USER_TIMES& times = machine.process_times[HandleOf(42, 1)];
  collector.Sample();
  const LONGLONG interval = 10000000;
  machine.wall_clock += interval;
  times.UserTime += 48 * interval;                          // 48 processors busy for the whole interval
  for (std::size_t j = 0; j < 64; ++j) Run(j, 0, 1000, 0);  // group 0 at 100
  for (auto& core : machine.groups[1]) {                    // group 1 at 25
    core.times.UserTime += 250;
    core.times.IdleTime += 750;
    core.times.KernelTime += 750;
  }
  collector.Sample();

  ProcessCpuMap usage;
  collector.GetProcessCpuUsage(usage);
  EXPECT_DOUBLE_EQ(usage[42], 50.0);
  CoreSampleMap map;
  collector.GetCoreSamples(map);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].size(), 64u);
  EXPECT_EQ(map[1].size(), 32u);
  std::string expected = " CPU[";
  for (int j = 0; j < 64; ++j) expected += "100,";
  for (int j = 0; j < 32; ++j) expected += j == 31 ? "25" : "25,";
  expected += " T:75%]";  // (64 x 100 + 32 x 25) / 96
  EXPECT_EQ(zelkperf::FormatCpuSegment(map), expected);
}

// Wine and Proton refuse the group-wise class 8 (and the frequency queries)
// but answer the one-group form: on a machine of one group the load comes
// from that, and the frequencies stay 0.
TEST_F(CpuCollectorTest, OneGroupFormOfTheTimesWhereTheGroupFormIsMissing) {
  const struct {
    const char* name;
    std::size_t groups;
    NTSTATUS refused_with;
    bool figures;
  } cases[] = {
      {"not implemented", 1, kStatusNotImplemented, true},
      {"invalid information class", 1, kStatusInvalidInfoClass, true},
      {"another failure is no reason to ask otherwise", 1, kStatusUnsuccessful, false},
      {"two groups: the one-group form would miss one", 2, kStatusNotImplemented, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(3);
    if (c.groups == 2) machine.groups.push_back(std::vector<FakeCore>(2));
    machine.times_ex_status = c.refused_with;
    machine.one_group_times = true;
    machine.refuse_frequencies = true;
    CpuUsageCollector collector(Calls());
    collector.Sample();
    Run(0, 0, 1000, 0);
    Run(1, 100, 150, 750);
    Run(2, 0, 0, 1000);
    collector.Sample();
    const std::vector<CoreSample> cores = Cores(collector);
    if (!c.figures) {
      EXPECT_TRUE(cores.empty());
      continue;
    }
    ASSERT_EQ(cores.size(), 3u);
    const std::uint32_t usage[] = {100, 25, 0};
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(cores[j].usage_percent, usage[j]);
      EXPECT_EQ(cores[j].max_mhz, 0u);
      EXPECT_EQ(cores[j].current_mhz, 0u);
    }
  }
}

TEST_F(CpuCollectorTest, QueryProcessorGroupsChecksTheRecord) {
  Machine(3);
  machine.groups.push_back(std::vector<FakeCore>(2));
  // The 9 is there beforehand to show that existing entries are kept.
  std::vector<std::uint8_t> groups{9};
  ASSERT_TRUE(zelkperf::QueryProcessorGroups(groups));
  EXPECT_EQ(groups, (std::vector<std::uint8_t>{9, 3, 2}));  // appended

  machine.groups.clear();  // ActiveGroupCount 0
  groups.clear();
  EXPECT_FALSE(zelkperf::QueryProcessorGroups(groups));
  EXPECT_TRUE(groups.empty());
}

}  // namespace

namespace {

// The collector keeps the last of its native calls that failed: a process
// that cannot be opened, a failed read of its times, a failed class 8.
TEST_F(CpuCollectorTest, KeepsItsLastFailingCall) {
  Machine(1);
  CpuUsageCollector collector(Calls());
  EXPECT_EQ(collector.LastFailure().call, nullptr);
  // FakeOpen does not touch the last error, so the value set here is the one the collector finds
  // after the refused open.
  SetLastError(ERROR_INVALID_PARAMETER);
  collector.RegisterProcess(0);  // cannot be opened
  EXPECT_STREQ(collector.LastFailure().call, "OpenProcess");
  EXPECT_EQ(collector.LastFailure().status, static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));

  // This open succeeds, but the handle has no record of times, so it is the read in Sample that
  // fails and replaces the OpenProcess failure.
  collector.RegisterProcess(7);  // no times to read
  collector.Sample();
  zelkbase::native::CallFailure f = collector.LastFailure();
  EXPECT_STREQ(f.call, "ZBZwQueryInformationProcess(4)");
  EXPECT_EQ(f.status, static_cast<std::uint32_t>(kStatusInvalidHandle));
  EXPECT_NE(f.when, 0u);

  // The process can be read again, so the failure expected next can only come from the processor
  // times.
  machine.process_times[HandleOf(7, 1)] = {};
  machine.fail_times = true;
  collector.Sample();
  f = collector.LastFailure();
  EXPECT_STREQ(f.call, "ZBZwQuerySystemInformationEx(8)");
  EXPECT_EQ(f.status, static_cast<std::uint32_t>(kStatusUnsuccessful));
}

}  // namespace
