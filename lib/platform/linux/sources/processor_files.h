// The processor files of the Linux layer: /proc/stat, /proc/cpuinfo and the
// cpufreq files of /sys, read into buffers made once and parsed in place.
// Parsers are pure functions of the file text; ProcessorSources holds the
// machine's CPU list and the buffers, and is not thread-safe on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/nt_records.h"
#include "platform/linux/toolkit/kept_files.h"

namespace zelkplat::linux_layer::internal {

// One "cpuN" line of /proc/stat, in USER_HZ clock ticks. guest and
// guest_nice are already counted in user and nice.
struct CpuTicks {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

// Stores each "cpuN" line with N < count into by_cpu[N] and sets seen[N] to 1
// (the all-CPU "cpu" line is skipped). Lines with fewer than four fields are
// ignored; missing later fields (older kernels) read as 0. Returns the lines stored.
std::size_t ParseProcStatCpus(const char* text, std::size_t length, CpuTicks* by_cpu, std::uint8_t* seen,
                              std::size_t count);

// Stores the "cpu MHz" of each "processor : N" block with N < count, in kHz,
// into khz_by_cpu[N] and sets seen[N] to 1. Returns the values stored.
std::size_t ParseCpuinfoKhz(const char* text, std::size_t length, std::uint32_t* khz_by_cpu, std::uint8_t* seen,
                            std::size_t count);

// cpufreq stats/time_in_state ("<kHz> <clock ticks>" per line) summed into
// the time spent and the time weighted by frequency / max_khz (a state above
// max_khz counts as max_khz), both in 100 ns units. False when no line parses.
struct StateTotals {
  std::uint64_t total = 0;
  std::uint64_t at_max = 0;
};
bool ParseTimeInState(const char* text, std::size_t length, std::uint32_t max_khz, std::uint64_t ticks_per_second,
                      StateTotals& out);

// The class 8 record of one CPU, in 100 ns units: IdleTime = idle + iowait;
// KernelTime = system + steal + idle + iowait (it includes idle, as on
// Windows, but not irq and softirq, which readers add from the next two);
// UserTime = user + nice; DPC = softirq; interrupt = irq.
zelkplat::nt::SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION ToPerformanceRecord(const CpuTicks& ticks,
                                                                           std::uint64_t ticks_per_second);
// Every field of a line added up: the time the CPU has existed, in ticks.
std::uint64_t TotalTicks(const CpuTicks& ticks);
// Raises each field of kept to the one of now: iowait, for one, can step back.
void KeepMonotonic(CpuTicks& kept, const CpuTicks& now);

// Where the current frequency of every CPU comes from, and how often it is
// read: refresh_ns 0 means on every call (tests only). No printed figure
// needs it each tick: a cheap source is read once a second, one that costs
// more than a few /proc/stat reads rarer still.
enum class MhzSource : std::uint8_t { kNone, kScalingCurFreq, kCpuinfo };
struct MhzPlan {
  MhzSource source = MhzSource::kNone;
  std::uint64_t refresh_ns = 0;
};
// Picks the cheaper available source from one measured read of each (all
// CPUs' scaling_cur_freq, /proc/cpuinfo) against one read of /proc/stat.
MhzPlan PlanMhzSource(bool has_scaling, std::uint64_t scaling_ns, bool has_cpuinfo, std::uint64_t cpuinfo_ns,
                      std::uint64_t stat_ns);

class ProcessorSources {
 public:
  // keep_files: the files read on every call stay open (kept_files.h);
  // without, each reading opens and closes its file (the benchmarks' reference).
  explicit ProcessorSources(bool keep_files = true) : keep_files_(keep_files) {}

  // Takes the layer's online-processor list (OnlineProcessors, fixed at its
  // first use) and finds their cpufreq files, and makes the buffers. A
  // processor whose /proc/stat line is missing later keeps its place.
  bool Open();

  std::size_t Count() const { return cpus_.size(); }
  std::uint32_t CpuId(std::size_t pos) const { return cpus_[pos]; }
  // cpuinfo_max_freq in kHz, 0 without cpufreq.
  std::uint32_t CpufreqMaxKhz(std::size_t pos) const { return max_khz_[pos]; }
  bool HasScalingCurFreq() const { return has_scaling_; }
  bool HasCpuinfoMhz() const { return has_cpuinfo_mhz_; }

  // /proc/stat into Ticks(pos); Seen(pos) tells whether the CPU's line was there.
  bool ReadStat();
  const CpuTicks& Ticks(std::size_t pos) const { return ticks_[pos]; }
  bool Seen(std::size_t pos) const { return seen_stat_[pos] != 0; }

  // Current frequencies in kHz into CurrentKhz(pos) (0 where unknown).
  bool ReadCpuinfo();
  bool ReadScalingCurFreq();
  std::uint32_t CurrentKhz(std::size_t pos) const { return current_khz_[pos]; }

  // cpufreq policies with a readable stats/time_in_state; -1 for a CPU without.
  int PolicyOf(std::size_t pos) const { return policy_of_[pos]; }
  std::size_t PolicyCount() const { return policies_.size(); }
  bool ReadTimeInState(std::size_t policy, StateTotals& out);

 private:
  struct Policy {
    std::string name;  // the policy directory's name, or the CPU's own
    std::string time_in_state_path;
    std::uint32_t max_khz = 0;
    KeptFile time_in_state;
  };
  long ReadFile(KeptFile& file, const char* path, char* buffer, std::size_t capacity);
  bool ReadU32(KeptFile& file, const char* path, std::uint32_t& value);

  bool keep_files_ = true;
  KeptFile stat_file_;
  KeptFile cpuinfo_file_;
  std::vector<KeptFile> scaling_files_;  // per CPU, by position
  std::vector<std::uint32_t> cpus_;
  std::size_t id_limit_ = 0;  // largest CPU number + 1
  std::vector<std::uint32_t> max_khz_;
  std::vector<std::uint32_t> current_khz_;
  std::vector<int> policy_of_;
  std::vector<Policy> policies_;
  bool has_scaling_ = false;
  bool has_cpuinfo_mhz_ = false;

  std::vector<CpuTicks> ticks_;
  std::vector<std::uint8_t> seen_stat_;
  std::vector<CpuTicks> ticks_by_id_;
  std::vector<std::uint8_t> seen_by_id_;
  std::vector<std::uint32_t> khz_by_id_;
  std::vector<char> stat_text_;
  std::vector<char> cpuinfo_text_;
  char small_text_[4096];
};

}  // namespace zelkplat::linux_layer::internal
