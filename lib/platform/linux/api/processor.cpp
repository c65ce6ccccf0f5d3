// Classes 107, 8 and 100 and power level 46 from /proc/stat, /proc/cpuinfo and
// cpufreq. Groups are runs of up to 64 online CPUs in ascending order, fixed at
// the first call (hot-plugged CPUs keep their place and stop advancing). The
// three per-group answers are always given together: the collector skips its
// load computation when the power or distribution answer fails.
//
// A tick asks class 8 for each group, then level 46 for each group, then
// class 100 for each group (class 107 and the length probes read nothing):
// the later calls of one tick use the /proc/stat reading of its first call
// (see TickSequence), and the call that opens a tick reads it afresh.
#include "platform/linux/api/processor_test_hooks.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/nt_records.h"
#include "platform/linux/toolkit/clock.h"
#include "platform/linux/toolkit/lasting.h"
#include "platform/linux/api/native_classes.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/tick_sequence.h"

namespace zelkplat::linux_layer {

using namespace zelkplat::nt;
using namespace internal;

namespace {

constexpr std::size_t kGroupSize = 64;

// The steps of a tick, in their order; each step's slots are the groups.
enum class ProcessorCall : std::uint8_t { kTimes, kPower, kDistribution };

struct ProcessorState {
  bool open = false;
  ProcessorSources sources;
  std::vector<CpuTicks> kept;  // monotonic copy of each CPU's /proc/stat line
  TickSequence ticks;
  // The tick of the last reading of /proc/stat and of a frequency source read
  // on every tick; 0 = none yet.
  std::uint64_t stat_tick = 0;
  std::uint64_t mhz_tick = 0;

  std::vector<std::uint32_t> max_mhz;
  std::vector<std::uint32_t> current_mhz;
  bool forced_plan = false;
  MhzPlan plan;
  std::uint64_t mhz_read_ns = 0;  // for a dear source, read at its slower pace

  // Two-state distribution per CPU: state 0 at 100 percent of the maximum,
  // state 1 at 0 percent; hits in 100 ns units, kept monotonic.
  std::vector<std::uint64_t> hits[2];
  std::vector<std::uint64_t> integrated_ticks;  // processor time already turned into hits
  std::vector<std::uint64_t> policy_seen[2];    // policy accumulators already added, per CPU
  std::vector<StateTotals> policy_last;
  std::vector<std::uint64_t> policy_acc[2];
  std::vector<std::uint8_t> policy_fresh;

  std::size_t Groups() const { return (sources.Count() + kGroupSize - 1) / kGroupSize; }
  std::size_t GroupBegin(std::size_t g) const { return g * kGroupSize; }
  std::size_t GroupCount(std::size_t g) const {
    const std::size_t rest = sources.Count() - GroupBegin(g);
    return rest < kGroupSize ? rest : kGroupSize;
  }
};

Lasting<std::mutex> g_lock;
Lasting<ProcessorState> g_state;

std::mutex& StateLock() { return g_lock.Get(); }
ProcessorState& State() { return g_state.Get(); }

std::uint64_t EnterCall(ProcessorState& s, ProcessorCall call, std::size_t group) {
  return s.ticks.Enter(static_cast<std::uint32_t>(call), static_cast<std::uint32_t>(group));
}

// Reads /proc/stat for tick; tick 0 is the first call's reading, outside any
// tick, which no tick reuses.
bool ReadStatLocked(ProcessorState& s, std::uint64_t tick) {
  if (!s.sources.ReadStat()) return false;
  for (std::size_t pos = 0; pos < s.sources.Count(); ++pos) {
    if (s.sources.Seen(pos)) KeepMonotonic(s.kept[pos], s.sources.Ticks(pos));
  }
  s.stat_tick = tick;
  return true;
}

// /proc/stat as the tick's first call read it, else afresh.
bool RefreshStatLocked(ProcessorState& s, std::uint64_t tick) { return s.stat_tick == tick || ReadStatLocked(s, tick); }

void ApplyMhzLocked(ProcessorState& s) {
  for (std::size_t pos = 0; pos < s.sources.Count(); ++pos) {
    const std::uint32_t khz = s.sources.CurrentKhz(pos);
    const std::uint32_t mhz = (khz + 500) / 1000;
    if (s.sources.CpufreqMaxKhz(pos) == 0 && mhz > s.max_mhz[pos]) {
      s.max_mhz[pos] = mhz;  // without cpufreq: the highest frequency seen
    }
    s.current_mhz[pos] = s.plan.source == MhzSource::kNone || mhz == 0 ? s.max_mhz[pos] : mhz;
  }
}

bool ReadMhzSourceLocked(ProcessorState& s) {
  switch (s.plan.source) {
    case MhzSource::kScalingCurFreq: return s.sources.ReadScalingCurFreq();
    case MhzSource::kCpuinfo: return s.sources.ReadCpuinfo();
    case MhzSource::kNone: break;
  }
  return false;
}

// A cheap source is read once a tick; a dear one at its own slower pace,
// whatever the tick.
void RefreshMhzLocked(ProcessorState& s, std::uint64_t tick) {
  if (s.plan.source == MhzSource::kNone) return;
  const std::uint64_t now = MonotonicNs();
  if (s.plan.refresh_ns == 0 ? s.mhz_tick == tick : now - s.mhz_read_ns < s.plan.refresh_ns) return;
  if (ReadMhzSourceLocked(s)) ApplyMhzLocked(s);
  s.mhz_read_ns = now;
  s.mhz_tick = tick;
}

void ReadPolicyLocked(ProcessorState& s, std::size_t policy) {
  StateTotals now;
  if (!s.sources.ReadTimeInState(policy, now)) return;
  const StateTotals& last = s.policy_last[policy];
  // Statistics that step back were reset: start again from the new reading.
  if (now.total >= last.total && now.at_max >= last.at_max) {
    const std::uint64_t d_total = now.total - last.total;
    const std::uint64_t d_max = now.at_max - last.at_max;
    s.policy_acc[0][policy] += d_max;
    s.policy_acc[1][policy] += d_total > d_max ? d_total - d_max : 0;
  }
  s.policy_last[policy] = now;
  s.policy_fresh[policy] = 1;
}

bool OpenLocked(ProcessorState& s) {
  if (s.open) return true;
  if (!s.sources.Open()) return false;
  const std::size_t n = s.sources.Count();
  s.kept.assign(n, CpuTicks{});
  s.max_mhz.assign(n, 0);
  s.current_mhz.assign(n, 0);
  for (auto& h : s.hits) h.assign(n, 0);
  for (auto& v : s.policy_seen) v.assign(n, 0);
  s.integrated_ticks.assign(n, 0);
  const std::size_t policies = s.sources.PolicyCount();
  s.policy_last.assign(policies, StateTotals{});
  for (auto& v : s.policy_acc) v.assign(policies, 0);
  s.policy_fresh.assign(policies, 0);
  for (std::size_t pos = 0; pos < n; ++pos) s.max_mhz[pos] = s.sources.CpufreqMaxKhz(pos) / 1000;

  // One measured read of each source picks the current-frequency source.
  std::uint64_t t0 = MonotonicNs();
  ReadStatLocked(s, 0);
  const std::uint64_t stat_ns = MonotonicNs() - t0;
  const MhzPlan forced = s.plan;
  std::uint64_t scaling_ns = 0, cpuinfo_ns = 0;
  if (s.sources.HasScalingCurFreq()) {
    t0 = MonotonicNs();
    s.sources.ReadScalingCurFreq();
    scaling_ns = MonotonicNs() - t0;
  }
  if (s.sources.HasCpuinfoMhz()) {
    t0 = MonotonicNs();
    s.sources.ReadCpuinfo();
    cpuinfo_ns = MonotonicNs() - t0;
    // The highest "cpu MHz" seen stands in for a missing cpuinfo_max_freq.
    s.plan.source = MhzSource::kCpuinfo;
    ApplyMhzLocked(s);
  }
  s.plan = s.forced_plan ? forced
                         : PlanMhzSource(s.sources.HasScalingCurFreq(), scaling_ns, s.sources.HasCpuinfoMhz(),
                                         cpuinfo_ns, stat_ns);
  ReadMhzSourceLocked(s);
  ApplyMhzLocked(s);
  s.mhz_read_ns = MonotonicNs();

  for (std::size_t p = 0; p < policies; ++p) ReadPolicyLocked(s, p);
  for (std::size_t pos = 0; pos < n; ++pos) s.integrated_ticks[pos] = TotalTicks(s.kept[pos]);
  s.open = true;
  return true;
}

// Turns the time since the last call into hits: from the CPU's cpufreq
// statistics where it has them (their weighted mean is the true mean
// frequency), else from its processor time at the current frequency.
void RefreshDistributionLocked(ProcessorState& s, std::size_t begin, std::size_t count) {
  std::fill(s.policy_fresh.begin(), s.policy_fresh.end(), 0);
  for (std::size_t pos = begin; pos < begin + count; ++pos) {
    const int policy = s.sources.PolicyOf(pos);
    if (policy >= 0 && s.policy_fresh[policy] == 0) ReadPolicyLocked(s, static_cast<std::size_t>(policy));
  }
  for (std::size_t pos = begin; pos < begin + count; ++pos) {
    const std::uint64_t total = TotalTicks(s.kept[pos]);
    const std::uint64_t dt = TicksTo100ns(total - s.integrated_ticks[pos]);
    s.integrated_ticks[pos] = total;
    const int policy = s.sources.PolicyOf(pos);
    if (policy >= 0 && s.policy_fresh[policy] != 0) {
      for (int k = 0; k < 2; ++k) {
        s.hits[k][pos] += s.policy_acc[k][policy] - s.policy_seen[k][pos];
        s.policy_seen[k][pos] = s.policy_acc[k][policy];
      }
      continue;
    }
    const std::uint32_t max = s.max_mhz[pos];
    const std::uint32_t cur = s.current_mhz[pos];
    if (max == 0 || cur >= max) {
      s.hits[0][pos] += dt;
    } else {
      const std::uint64_t at_max = static_cast<std::uint64_t>(static_cast<unsigned __int128>(dt) * cur / max);
      s.hits[0][pos] += at_max;
      s.hits[1][pos] += dt - at_max;
    }
  }
}

// The group number input of classes 8 and 100 and level 46, and the
// group's processor count.
NTSTATUS OpenGroupLocked(ProcessorState& s, PVOID input, ULONG input_length, std::size_t& group, std::size_t& count) {
  if (!OpenLocked(s)) return kStatusUnsuccessful;
  if (input == nullptr || input_length < sizeof(USHORT)) return kStatusInvalidParameter;
  const USHORT g = LoadAt<USHORT>(input, 0);
  if (g >= s.Groups()) return kStatusInvalidParameter;
  group = g;
  count = s.GroupCount(g);
  return kStatusSuccess;
}

constexpr std::size_t kDistributionStateBytes = sppd::kStates + 2 * sppd::kStateSize;

std::size_t DistributionHeaderBytes(std::size_t count) {
  return (sppd::kOffsets + 4 * count + 7) & ~static_cast<std::size_t>(7);
}

}  // namespace

NTSTATUS QueryProcessorGroups(PVOID input, ULONG input_length, PVOID buffer, ULONG length, ULONG* returned_length) {
  if (input == nullptr || input_length < sizeof(ULONG) || LoadAt<ULONG>(input, 0) != kRelationGroup) {
    return kStatusInvalidParameter;
  }
  std::lock_guard<std::mutex> guard(StateLock());
  ProcessorState& s = State();
  if (!OpenLocked(s)) return kStatusUnsuccessful;
  const std::size_t groups = s.Groups();
  const ULONG required = static_cast<ULONG>(slpi::kGroupInfo + slpi::kGroupInfoSize * groups);
  if (returned_length != nullptr) *returned_length = required;
  if (buffer == nullptr || length < required) return kStatusInfoLengthMismatch;
  std::memset(buffer, 0, required);
  StoreAt<ULONG>(buffer, slpi::kRelationship, kRelationGroup);
  StoreAt<ULONG>(buffer, slpi::kSize, required);
  StoreAt<USHORT>(buffer, slpi::kMaximumGroupCount, static_cast<USHORT>(groups));
  StoreAt<USHORT>(buffer, slpi::kActiveGroupCount, static_cast<USHORT>(groups));
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t at = slpi::kGroupInfo + slpi::kGroupInfoSize * g;
    const std::size_t count = s.GroupCount(g);
    const std::uint64_t mask = count >= 64 ? ~0ull : (1ull << count) - 1;
    StoreAt<BYTE>(buffer, at + slpi::kGroupMaximumProcessorCount, static_cast<BYTE>(count));
    StoreAt<BYTE>(buffer, at + slpi::kGroupActiveProcessorCount, static_cast<BYTE>(count));
    StoreAt<std::uint64_t>(buffer, at + slpi::kGroupActiveProcessorMask, mask);
  }
  return kStatusSuccess;
}

NTSTATUS QueryProcessorTimes(PVOID input, ULONG input_length, PVOID buffer, ULONG length, ULONG* returned_length) {
  std::lock_guard<std::mutex> guard(StateLock());
  ProcessorState& s = State();
  std::size_t group = 0, count = 0;
  const NTSTATUS opened = OpenGroupLocked(s, input, input_length, group, count);
  if (opened != kStatusSuccess) return opened;
  const ULONG required = static_cast<ULONG>(sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION) * count);
  if (returned_length != nullptr) *returned_length = required;
  if (buffer == nullptr || length < required) return kStatusInfoLengthMismatch;
  if (!RefreshStatLocked(s, EnterCall(s, ProcessorCall::kTimes, group))) return kStatusUnsuccessful;
  const std::size_t begin = s.GroupBegin(group);
  for (std::size_t i = 0; i < count; ++i) {
    StoreAt(buffer, i * sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION),
            ToPerformanceRecord(s.kept[begin + i], ClockTicksPerSecond()));
  }
  return kStatusSuccess;
}

NTSTATUS QueryPerformanceDistribution(PVOID input, ULONG input_length, PVOID buffer, ULONG length,
                                      ULONG* returned_length) {
  std::lock_guard<std::mutex> guard(StateLock());
  ProcessorState& s = State();
  std::size_t group = 0, count = 0;
  const NTSTATUS opened = OpenGroupLocked(s, input, input_length, group, count);
  if (opened != kStatusSuccess) return opened;
  const std::size_t header = DistributionHeaderBytes(count);
  const ULONG required = static_cast<ULONG>(header + kDistributionStateBytes * count);
  if (returned_length != nullptr) *returned_length = required;
  if (buffer == nullptr || length < required) return kStatusInfoLengthMismatch;

  // A failed reading leaves the kept times: the hits then stand still.
  const std::uint64_t tick = EnterCall(s, ProcessorCall::kDistribution, group);
  RefreshStatLocked(s, tick);
  RefreshMhzLocked(s, tick);
  const std::size_t begin = s.GroupBegin(group);
  RefreshDistributionLocked(s, begin, count);

  std::memset(buffer, 0, required);
  StoreAt<ULONG>(buffer, sppd::kProcessorCount, static_cast<ULONG>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = header + kDistributionStateBytes * i;
    StoreAt<ULONG>(buffer, sppd::kOffsets + 4 * i, static_cast<ULONG>(at));
    StoreAt<ULONG>(buffer, at + sppd::kStateProcessorNumber, static_cast<ULONG>(i));
    StoreAt<ULONG>(buffer, at + sppd::kStateCount, 2);
    const std::size_t state0 = at + sppd::kStates;
    const std::size_t state1 = state0 + sppd::kStateSize;
    StoreAt<std::uint64_t>(buffer, state0 + sppd::kStateHits, s.hits[0][begin + i]);
    StoreAt<BYTE>(buffer, state0 + sppd::kStatePercent, 100);
    StoreAt<std::uint64_t>(buffer, state1 + sppd::kStateHits, s.hits[1][begin + i]);
    StoreAt<BYTE>(buffer, state1 + sppd::kStatePercent, 0);
  }
  return kStatusSuccess;
}

NTSTATUS QueryProcessorPower(PVOID input, ULONG input_length, PVOID buffer, ULONG length) {
  std::lock_guard<std::mutex> guard(StateLock());
  ProcessorState& s = State();
  std::size_t group = 0, count = 0;
  const NTSTATUS opened = OpenGroupLocked(s, input, input_length, group, count);
  if (opened != kStatusSuccess) return opened;
  if (buffer == nullptr || length < sizeof(PROCESSOR_POWER_INFORMATION) * count) {
    return kStatusBufferTooSmall;
  }
  RefreshMhzLocked(s, EnterCall(s, ProcessorCall::kPower, group));
  const std::size_t begin = s.GroupBegin(group);
  for (std::size_t i = 0; i < count; ++i) {
    PROCESSOR_POWER_INFORMATION r{};
    r.Number = static_cast<ULONG>(i);
    r.MaxMhz = s.max_mhz[begin + i];
    r.CurrentMhz = s.current_mhz[begin + i];
    r.MhzLimit = r.MaxMhz;
    StoreAt(buffer, i * sizeof(PROCESSOR_POWER_INFORMATION), r);
  }
  return kStatusSuccess;
}

void ResetProcessorStateForTesting(const MhzPlan* forced_plan) {
  std::lock_guard<std::mutex> guard(StateLock());
  ProcessorState& s = State();
  s = ProcessorState();
  if (forced_plan != nullptr) {
    s.forced_plan = true;
    s.plan = *forced_plan;
  }
}

MhzPlan CurrentMhzPlan() {
  std::lock_guard<std::mutex> guard(StateLock());
  ProcessorState& s = State();
  OpenLocked(s);
  return s.plan;
}

}  // namespace zelkplat::linux_layer

// The layer's one online-processor list, as class 0 and the groups give it.
extern "C" void GetSystemInfo(LPSYSTEM_INFO info) {
  using namespace zelkplat::linux_layer::internal;
  *info = SYSTEM_INFO{};
  info->dwPageSize = PageSize();
  const std::uint32_t n = static_cast<std::uint32_t>(OnlineProcessors().size());
  info->dwNumberOfProcessors = n;
  info->dwActiveProcessorMask = n >= 64 ? ~static_cast<DWORD_PTR>(0) : (static_cast<DWORD_PTR>(1) << n) - 1;
  info->dwAllocationGranularity = 65536;
  info->u.s.wProcessorArchitecture = 9;  // PROCESSOR_ARCHITECTURE_AMD64
}

// Groups of up to 64 online processors in order, as class 107 gives them.
extern "C" DWORD GetActiveProcessorCount(WORD group_number) {
  using namespace zelkplat::linux_layer::internal;
  const std::size_t n = OnlineProcessors().size();
  if (group_number == ALL_PROCESSOR_GROUPS) return static_cast<DWORD>(n);
  const std::size_t begin = std::size_t{group_number} * zelkplat::linux_layer::kGroupSize;
  if (begin >= n) return 0;
  return static_cast<DWORD>(std::min(n - begin, zelkplat::linux_layer::kGroupSize));
}
