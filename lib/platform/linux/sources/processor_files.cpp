/*
 * Turns the text of /proc/stat, /proc/cpuinfo and the cpufreq files into tick counts, frequencies
 * and time totals for each processor. Open comes first: it fixes the processor list, sizes the
 * buffers and groups processors into cpufreq policies. ReadStat and ReadCpuinfo then parse into
 * arrays indexed by CPU number and copy the entries found into arrays indexed by list position,
 * which the accessors return. These two share the marks in seen_by_id_, and the small cpufreq
 * reads share small_text_, so one reading's scratch data lasts only until the next.
 */
#include "platform/linux/sources/processor_files.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/linux/toolkit/clock.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {

namespace {

// After a key of /proc/cpuinfo: skips tabs and spaces, then the colon.
bool SkipToValue(const char*& p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p >= end || *p != ':') return false;
  ++p;
  return true;
}

// "2445.406" as kHz: the integer part and up to three decimals.
bool ParseMhzAsKhz(const char*& p, const char* end, std::uint32_t& khz) {
  // The text "2445.4" gives whole 2445 and fraction 4, padded below to 400, so khz becomes
  // 2445400.
  std::uint64_t whole = 0;
  if (!ParseU64(p, end, whole)) return false;
  std::uint64_t fraction = 0;
  int digits = 0;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && *p >= '0' && *p <= '9') {
      if (digits < 3) {
        fraction = fraction * 10 + static_cast<std::uint64_t>(*p - '0');
        ++digits;
      }
      // Digits past the third are consumed but dropped without rounding: "2445.4069" gives
      // 2445406.
      ++p;
    }
  }
  while (digits < 3) {
    fraction *= 10;
    ++digits;
  }
  const std::uint64_t v = whole * 1000 + fraction;
  // Too large a value is clamped, since a plain cast would wrap it to a small, believable
  // frequency.
  khz = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// Only sets marks in seen and never clears them, so the caller zeroes the array before each
// reading.
std::size_t ParseProcStatCpus(const char* text, std::size_t length, CpuTicks* by_cpu, std::uint8_t* seen,
                              std::size_t count) {
  const char* p = text;
  const char* end = text + length;
  std::size_t stored = 0;
  while (p < end) {
    if (!StartsWith(p, static_cast<std::size_t>(end - p), "cpu")) {
      // cpu lines come first; the rest of the file is not ours.
      if (stored > 0) break;
      SkipLine(p, end);
      continue;
    }
    // Fields are read through q while p stays at the start of the line, so SkipLine moves on from
    // the same place however far the parse got. On the all-CPU line the character after "cpu" is
    // no digit, so it is passed over without counting as stored.
    const char* q = p + 3;
    std::uint64_t id = 0;
    if (q < end && IsDigit(*q) && ParseU64(q, end, id) && id < count) {
      std::uint64_t f[8] = {};
      int got = 0;
      while (got < 8 && ParseU64(q, end, f[got])) ++got;
      // A shorter line leaves both by_cpu[id] and seen[id] as they were, so the caller sees that
      // processor as missing rather than as zero.
      if (got >= 4) {
        CpuTicks& t = by_cpu[id];
        t.user = f[0];
        t.nice = f[1];
        t.system = f[2];
        t.idle = f[3];
        t.iowait = f[4];
        t.irq = f[5];
        t.softirq = f[6];
        t.steal = f[7];
        seen[id] = 1;
        ++stored;
      }
    }
    SkipLine(p, end);
  }
  return stored;
}

std::size_t ParseCpuinfoKhz(const char* text, std::size_t length, std::uint32_t* khz_by_cpu, std::uint8_t* seen,
                            std::size_t count) {
  const char* p = text;
  const char* end = text + length;
  // The value count means that no usable block is open; a "cpu MHz" line is taken only while
  // current is below it.
  std::uint64_t current = count;  // none yet
  std::size_t stored = 0;
  while (p < end) {
    const char* q = p;
    if (StartsWith(q, static_cast<std::size_t>(end - q), "processor")) {
      q += 9;
      std::uint64_t id = 0;
      // A processor line that does not parse closes the block, or the frequency after it would be
      // credited to the previous processor. A number of count or more is kept but fails the same
      // range test.
      current = SkipToValue(q, end) && ParseU64(q, end, id) ? id : count;
    } else if (StartsWith(q, static_cast<std::size_t>(end - q), "cpu MHz") && current < count) {
      q += 7;
      std::uint32_t khz = 0;
      if (SkipToValue(q, end) && ParseMhzAsKhz(q, end, khz)) {
        khz_by_cpu[current] = khz;
        // Tested before the mark is set, so a processor listed twice counts once and its later
        // frequency wins.
        if (seen[current] == 0) ++stored;
        seen[current] = 1;
      }
    }
    SkipLine(p, end);
  }
  return stored;
}

// Lines that do not parse are skipped, and out is written only when at least one did. With 100
// ticks per second and max_khz 2000000, the line "1000000 300" adds 30000000 to total (3 seconds)
// and 15000000 to at_max (half speed).
bool ParseTimeInState(const char* text, std::size_t length, std::uint32_t max_khz, std::uint64_t ticks_per_second,
                      StateTotals& out) {
  const char* p = text;
  const char* end = text + length;
  StateTotals totals;
  bool any = false;
  while (p < end) {
    std::uint64_t khz = 0, ticks = 0;
    if (ParseU64(p, end, khz) && ParseU64(p, end, ticks)) {
      const std::uint64_t t = TicksTo100ns(ticks, ticks_per_second);
      totals.total += t;
      if (max_khz == 0 || khz >= max_khz) {
        totals.at_max += t;
      } else {
        // The product needs 128 bits: at 3000000 kHz, t * khz passes 64 bits after about seven
        // days in one state. Dividing last keeps the precision.
        totals.at_max += static_cast<std::uint64_t>(static_cast<unsigned __int128>(t) * khz / max_khz);
      }
      any = true;
    }
    SkipLine(p, end);
  }
  if (any) out = totals;
  return any;
}

// Idle time appears in both IdleTime and KernelTime, so a reader subtracts one from the other to
// get busy kernel time. With hz 100, system 50, idle 900, iowait 50 and no steal, IdleTime is
// 95000000 and KernelTime 100000000, which leaves 5000000, or half a second.
zelkplat::nt::SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION ToPerformanceRecord(const CpuTicks& t, std::uint64_t hz) {
  zelkplat::nt::SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION r{};
  const auto to = [hz](std::uint64_t ticks) { return static_cast<LONGLONG>(TicksTo100ns(ticks, hz)); };
  r.IdleTime = to(t.idle + t.iowait);
  // KernelTime = system + steal + idle + iowait: irq and softirq stay out of
  // it, since they come back as the interrupt and DPC times, which the load
  // adds to kernel and user time. Counted in both, a processor with 13
  // percent softirq would read 55 instead of 50.
  r.KernelTime = to(t.system + t.steal + t.idle + t.iowait);
  r.UserTime = to(t.user + t.nice);
  r.DpcTime = to(t.softirq);
  r.InterruptTime = to(t.irq);
  r.InterruptCount = 0;
  return r;
}

std::uint64_t TotalTicks(const CpuTicks& t) {
  return t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq + t.steal;
}

// Fields are raised independently, so kept may combine several readings. If idle goes from 100 to
// 110 while iowait falls from 40 to 38, kept holds 110 and 40, and differences between successive
// kept values cannot be negative.
void KeepMonotonic(CpuTicks& kept, const CpuTicks& now) {
  auto raise = [](std::uint64_t& k, std::uint64_t n) {
    if (n > k) k = n;
  };
  raise(kept.user, now.user);
  raise(kept.nice, now.nice);
  raise(kept.system, now.system);
  raise(kept.idle, now.idle);
  raise(kept.iowait, now.iowait);
  raise(kept.irq, now.irq);
  raise(kept.softirq, now.softirq);
  raise(kept.steal, now.steal);
}

// On equal cost scaling_cur_freq wins. With neither source the plan stays at kNone with refresh_ns
// 0.
MhzPlan PlanMhzSource(bool has_scaling, std::uint64_t scaling_ns, bool has_cpuinfo, std::uint64_t cpuinfo_ns,
                      std::uint64_t stat_ns) {
  MhzPlan plan;
  std::uint64_t cost = 0;
  if (has_scaling && (!has_cpuinfo || scaling_ns <= cpuinfo_ns)) {
    plan.source = MhzSource::kScalingCurFreq;
    cost = scaling_ns;
  } else if (has_cpuinfo) {
    plan.source = MhzSource::kCpuinfo;
    cost = cpuinfo_ns;
  } else {
    return plan;
  }
  // Cheap: no dearer than two reads of /proc/stat; still once a second at
  // most, since on many processors it is a read per processor.
  constexpr std::uint64_t kCheapPaceNs = 1000000000ull;
  plan.refresh_ns = kCheapPaceNs;
  if (cost <= 2 * stat_ns) return plan;
  // Dear: read every five seconds, or rarer so that it takes under 0.5 percent.
  constexpr std::uint64_t kSlowPaceNs = 5000000000ull;
  // A factor of 200 holds the cost to 0.5 percent of the time. A 10 ms read would give 2 seconds,
  // so the five-second floor applies; a 30 ms read gives 6 seconds.
  plan.refresh_ns = cost * 200 > kSlowPaceNs ? cost * 200 : kSlowPaceNs;
  return plan;
}

// Starts from a fresh object that keeps only keep_files_, so calling it again drops the earlier
// policies, readings and kept files. Missing cpufreq files are not a failure: they leave zeros, -1
// or cleared flags behind.
bool ProcessorSources::Open() {
  *this = ProcessorSources(keep_files_);
  const std::vector<std::uint32_t>& ids = OnlineProcessors();
  // The all-CPU line plus one line per CPU of up to ten 20-digit fields.
  const auto stat_capacity = [](std::size_t cpus) { return 4096 + 256 * cpus; };
  cpus_ = ids;
  // Takes the last number as the largest, so the list must be ascending and not empty.
  id_limit_ = cpus_.back() + 1;
  const std::size_t n = cpus_.size();
  max_khz_.assign(n, 0);
  current_khz_.assign(n, 0);
  policy_of_.assign(n, -1);
  scaling_files_.clear();
  scaling_files_.resize(n);
  ticks_.assign(n, CpuTicks{});
  seen_stat_.assign(n, 0);
  // Arrays by id have a slot for each CPU number, those above one for each listed processor. With
  // processors 0, 2 and 5, n is 3 and id_limit_ is 6.
  ticks_by_id_.assign(id_limit_, CpuTicks{});
  seen_by_id_.assign(id_limit_, 0);
  khz_by_id_.assign(id_limit_, 0);
  stat_text_.assign(stat_capacity(id_limit_), '\0');
  // A cpuinfo block is about 1.5 KB on x86 (the flags line); grown if cut.
  cpuinfo_text_.assign(4096 + 2048 * n, '\0');

  bool all_scaling = true;
  const std::uint64_t hz = ClockTicksPerSecond();
  for (std::size_t pos = 0; pos < n; ++pos) {
    const std::uint32_t cpu = cpus_[pos];
    PathBuffer dir;
    PathBuffer path;
    if (!BuildPath(dir, Root::kSys, "/devices/system/cpu/cpu%u/cpufreq", cpu)) {
      all_scaling = false;
      continue;
    }
    std::uint32_t khz = 0;
    if (BuildPath(path, Root::kSys, "/devices/system/cpu/cpu%u/cpufreq/cpuinfo_max_freq", cpu) &&
        ReadDecimalFile(path, khz)) {
      max_khz_[pos] = khz;
    }
    if (!BuildPath(path, Root::kSys, "/devices/system/cpu/cpu%u/cpufreq/scaling_cur_freq", cpu) ||
        !ReadDecimalFile(path, khz)) {
      // One processor without a readable frequency rules the source out for the whole machine,
      // since one source has to serve all processors.
      all_scaling = false;
    }

    // CPUs of one policy share a cpufreq link target and its statistics.
    PathBuffer target;
    std::string name;
    if (ReadLink(AT_FDCWD, dir, target, sizeof(target)) > 0) {
      // Only the last part of the link target names the policy: "../cpufreq/policy0" becomes
      // "policy0", the same for each processor that links there.
      const char* base = std::strrchr(target, '/');
      name = base != nullptr ? base + 1 : target;
    } else {
      name = "cpu" + std::to_string(cpu);  // a directory of its own
    }
    int found = -1;
    for (std::size_t i = 0; i < policies_.size(); ++i) {
      if (policies_[i].name == name) found = static_cast<int>(i);
    }
    // The first processor of a policy tries the statistics file, and the policy is added only if
    // it parses. After a failure the name stays unknown, so the next processor of that policy
    // tries again. A maximum of 0 is refused because ParseTimeInState would then count all time as
    // full speed.
    if (found < 0) {
      if (!BuildPath(path, Root::kSys, "/devices/system/cpu/cpu%u/cpufreq/stats/time_in_state", cpu)) {
        continue;
      }
      const long got = ReadSmallFile(path, small_text_, sizeof(small_text_));
      StateTotals totals;
      if (got <= 0 || max_khz_[pos] == 0 ||
          !ParseTimeInState(small_text_, static_cast<std::size_t>(got), max_khz_[pos], hz, totals)) {
        continue;
      }
      Policy policy;
      policy.name = name;
      policy.time_in_state_path = path;
      policy.max_khz = max_khz_[pos];
      policies_.push_back(std::move(policy));
      found = static_cast<int>(policies_.size() - 1);
    }
    policy_of_[pos] = found;
  }
  has_scaling_ = all_scaling;
  // Comes last because it needs the processor list and the buffers made above. It also fills in
  // the first current frequencies where the file has them.
  has_cpuinfo_mhz_ = ReadCpuinfo();
  return true;
}

long ProcessorSources::ReadFile(KeptFile& file, const char* path, char* buffer, std::size_t capacity) {
  return keep_files_ ? file.Read(path, buffer, capacity) : ReadSmallFile(path, buffer, capacity);
}

// A value above 32 bits is refused rather than cut, and value is left alone on failure. The text
// goes through small_text_, overwriting what an earlier read left there.
bool ProcessorSources::ReadU32(KeptFile& file, const char* path, std::uint32_t& value) {
  const long n = ReadFile(file, path, small_text_, sizeof(small_text_));
  std::uint64_t v = 0;
  if (n <= 0 || !ParseDecimalText(small_text_, static_cast<std::size_t>(n), v) || v > 0xFFFFFFFFu) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

bool ProcessorSources::ReadStat() {
  PathBuffer path;
  if (!BuildPath(path, Root::kProc, "/stat")) return false;
  // Only the cpu lines at the head are parsed: a buffer for them is enough.
  const long n = ReadFile(stat_file_, path, stat_text_.data(), stat_text_.size());
  if (n <= 0) return false;
  std::memset(seen_by_id_.data(), 0, seen_by_id_.size());
  ParseProcStatCpus(stat_text_.data(), static_cast<std::size_t>(n), ticks_by_id_.data(), seen_by_id_.data(), id_limit_);
  bool any = false;
  for (std::size_t pos = 0; pos < cpus_.size(); ++pos) {
    seen_stat_[pos] = seen_by_id_[cpus_[pos]];
    if (seen_stat_[pos] != 0) {
      // A processor whose line is missing keeps its last ticks, with Seen reporting false.
      ticks_[pos] = ticks_by_id_[cpus_[pos]];
      any = true;
    }
  }
  return any;
}

bool ProcessorSources::ReadCpuinfo() {
  PathBuffer path;
  if (!BuildPath(path, Root::kProc, "/cpuinfo")) return false;
  long n;
  if (keep_files_) {
    // About a page per read: read on to the end, or later processors' blocks
    // would never be refreshed.
    n = cpuinfo_file_.ReadToEnd(path, cpuinfo_text_, 64u << 20);
  } else {
    n = ReadSmallFile(path, cpuinfo_text_.data(), cpuinfo_text_.size());
    // A full buffer means the text was cut: grow it (once in a while) and read again.
    while (n > 0 && static_cast<std::size_t>(n) + 1 >= cpuinfo_text_.size() && cpuinfo_text_.size() < (64u << 20)) {
      // Doubles until the text fits or the buffer reaches 64 MB. For 4 processors it starts at
      // 12288 bytes, then 24576. The larger buffer is kept for later calls.
      cpuinfo_text_.assign(cpuinfo_text_.size() * 2, '\0');
      n = ReadSmallFile(path, cpuinfo_text_.data(), cpuinfo_text_.size());
    }
  }
  if (n <= 0) return false;
  // ReadStat leaves marks in the same array, and ParseCpuinfoKhz counts only unmarked processors:
  // with old marks, stored could stay 0 and a good reading would be reported as failed.
  std::memset(seen_by_id_.data(), 0, seen_by_id_.size());
  const std::size_t stored = ParseCpuinfoKhz(cpuinfo_text_.data(), static_cast<std::size_t>(n), khz_by_id_.data(),
                                             seen_by_id_.data(), id_limit_);
  if (stored == 0) return false;
  for (std::size_t pos = 0; pos < cpus_.size(); ++pos) {
    if (seen_by_id_[cpus_[pos]] != 0) current_khz_[pos] = khz_by_id_[cpus_[pos]];
  }
  return true;
}

// True when at least one processor was read; the others keep their earlier frequency.
bool ProcessorSources::ReadScalingCurFreq() {
  bool any = false;
  for (std::size_t pos = 0; pos < cpus_.size(); ++pos) {
    PathBuffer path;
    std::uint32_t khz = 0;
    if (BuildPath(path, Root::kSys, "/devices/system/cpu/cpu%u/cpufreq/scaling_cur_freq", cpus_[pos]) &&
        ReadU32(scaling_files_[pos], path, khz)) {
      current_khz_[pos] = khz;
      any = true;
    }
  }
  return any;
}

bool ProcessorSources::ReadTimeInState(std::size_t policy, StateTotals& out) {
  // Also refuses the -1 of PolicyOf, which becomes a huge number as std::size_t.
  if (policy >= policies_.size()) return false;
  Policy& p = policies_[policy];
  const long n = ReadFile(p.time_in_state, p.time_in_state_path.c_str(), small_text_, sizeof(small_text_));
  if (n <= 0) return false;
  return ParseTimeInState(small_text_, static_cast<std::size_t>(n), p.max_khz, ClockTicksPerSecond(), out);
}

}  // namespace zelkplat::linux_layer::internal
