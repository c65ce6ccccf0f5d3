// What the benchmark programs share: a reporter that keeps every result and
// prints, after the usual table, each benchmark's ratio to its reference, and
// child processes to monitor.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/sources/pid_stat.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/api/processor_test_hooks.h"
#include "platform/linux/sources/processor_files.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"

namespace zelkbench {

// The start of a SkipWithError message for a benchmark this machine cannot
// run (no such facility, no permission): reported, but not counted as failed.
constexpr const char* kNotHere = "not here: ";

// subject / reference in CPU time per iteration (or by a counter of both,
// when counter is set), with the goal it should stay below (0: none), or
// reach at least when at_least is set.
struct Ratio {
  std::string subject;
  std::string reference;
  double goal = 0;
  std::string counter;
  bool at_least = false;
  // The reference's counter when it is not the subject's (two counters of one
  // benchmark compared).
  std::string reference_counter = "";
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A facility this machine lacks is no failure of the library.
      if (run.error_occurred && run.error_message.rfind(kNotHere, 0) != 0) ++failed_;
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Repetitions keep their least value: on a shared machine the noise
      // only ever adds.
      std::string name = run.benchmark_name();
      const std::size_t repeats = name.find("/repeats:");
      if (repeats != std::string::npos) name.erase(repeats, name.find('/', repeats + 1) - repeats);
      const double cpu = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      const auto seen = cpu_ns_.find(name);
      if (seen == cpu_ns_.end() || cpu < seen->second) cpu_ns_[name] = cpu;
      for (const auto& [key, counter] : run.counters) {
        auto& kept = counters_[name];
        const auto old = kept.find(key);
        if (old == kept.end() || counter.value < old->second) kept[key] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints one line per ratio whose two sides both ran; false when a goal is missed.
  bool PrintRatios(const std::vector<Ratio>& ratios) {
    bool all_met = true;
    std::printf("\n%-44s %-44s %8s %6s\n", "subject", "reference", "ratio", "goal");
    for (const Ratio& r : ratios) {
      double subject = 0, reference = 0;
      const std::string& reference_counter = r.reference_counter.empty() ? r.counter : r.reference_counter;
      if (!Value(r.subject, r.counter, subject) || !Value(r.reference, reference_counter, reference) ||
          reference <= 0) {
        continue;
      }
      const double ratio = subject / reference;
      const bool met = r.goal <= 0 || (r.at_least ? ratio >= r.goal : ratio <= r.goal);
      all_met = all_met && met;
      char goal[32] = "-";
      if (r.goal > 0)
        std::snprintf(goal, sizeof(goal), "%s%.2f%s", r.at_least ? ">=" : "<=", r.goal, met ? "" : " MISSED");
      const std::string subject_name = r.reference_counter.empty() ? r.subject : r.subject + " " + r.counter;
      const std::string reference_name = r.reference_counter.empty() ? r.reference : reference_counter;
      std::printf("%-44s %-44s %8.2f %6s\n", subject_name.c_str(), reference_name.c_str(), ratio, goal);
    }
    std::fflush(stdout);
    return all_met;
  }

  // One counter of one benchmark; false when it did not run.
  bool Counter(const std::string& name, const std::string& counter, double& out) const {
    return Value(name, counter, out);
  }

 private:
  bool Value(const std::string& name, const std::string& counter, double& out) const {
    if (counter.empty()) {
      const auto it = cpu_ns_.find(name);
      if (it == cpu_ns_.end()) return false;
      out = it->second;
      return true;
    }
    const auto it = counters_.find(name);
    if (it == counters_.end() || it->second.count(counter) == 0) return false;
    out = it->second.at(counter);
    return true;
  }

  std::map<std::string, double> cpu_ns_;
  std::map<std::string, std::map<std::string, double>> counters_;
  std::size_t failed_ = 0;

 public:
  // Runs that ended with an error (SkipWithError).
  std::size_t failed() const { return failed_; }
};

// A counter of one benchmark that should stay at most `most` (in the
// counter's own unit), such as a latency in ms.
struct Bound {
  std::string benchmark;
  std::string counter;
  double most = 0;
};

// Prints one line per bound whose benchmark ran; false when one is exceeded.
inline bool PrintBounds(const RatioReporter& reporter, const std::vector<Bound>& bounds) {
  bool all_met = true;
  if (!bounds.empty()) std::printf("\n%-60s %-18s %10s %10s\n", "benchmark", "counter", "value", "at most");
  for (const Bound& b : bounds) {
    double value = 0;
    if (!reporter.Counter(b.benchmark, b.counter, value)) continue;
    const bool met = value <= b.most;
    all_met = all_met && met;
    std::printf("%-60s %-18s %10.2f %10.2f%s\n", b.benchmark.c_str(), b.counter.c_str(), value, b.most,
                met ? "" : " MISSED");
  }
  std::fflush(stdout);
  return all_met;
}

// Runs the registered benchmarks and then prints the ratios and the bounds.
// Returns non-zero when a goal is missed or a benchmark failed.
inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios,
                         const std::vector<Bound>& bounds = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool met = reporter.PrintRatios(ratios);
  met = PrintBounds(reporter, bounds) && met;
  benchmark::Shutdown();
  if (reporter.failed() != 0) std::printf("%zu benchmark(s) failed\n", reporter.failed());
  if (!met) std::printf("a goal was missed\n");
  return met && reporter.failed() == 0 ? 0 : 1;
}

// Sleeping children of this process (named zk-sleeper), ended with the object.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        ::prctl(PR_SET_NAME, "zk-sleeper", 0, 0, 0);
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

// When the layer reads the frequency source: at the pace of its plan
// (refresh_ns), as the library does, not on every tick.
class FrequencyPace {
 public:
  FrequencyPace() {
    zelkperf::CpuUsageCollector cpu;
    cpu.Sample();
    plan_ = zelkplat::linux_layer::CurrentMhzPlan();
  }
  bool Due() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    const std::uint64_t now =
        static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
    if (read_ns_ != 0 && now - read_ns_ < plan_.refresh_ns) return false;
    read_ns_ = now;
    return true;
  }
  zelkplat::linux_layer::internal::MhzSource source() const { return plan_.source; }

 private:
  zelkplat::linux_layer::internal::MhzPlan plan_;
  std::uint64_t read_ns_ = 0;
};

// The PIDs a run monitors: this process and its children (one main process
// with N children), or the children alone (N main processes).
inline std::vector<std::uint32_t> MonitoredPids(const std::vector<pid_t>& children, bool with_self) {
  std::vector<std::uint32_t> pids;
  if (with_self) pids.push_back(static_cast<std::uint32_t>(::getpid()));
  for (pid_t pid : children) pids.push_back(static_cast<std::uint32_t>(pid));
  return pids;
}

// One read each of the files the library reads for a tick's figures, opened,
// read and closed: /proc/stat, meminfo and diskstats, the frequency source at
// the layer's own pace (all of it, as the layer reads it), each cpufreq
// policy's time_in_state, and each monitored /proc/<pid>/stat.
class BareReads {
 public:
  explicit BareReads(const std::vector<pid_t>& children, bool with_self = true)
      : pids_(MonitoredPids(children, with_self)) {
    sources_.Open();
  }
  std::size_t size() const { return pids_.size(); }
  void Once() {
    namespace lc = zelkplat::linux_layer::internal;
    Read("/stat");
    Read("/meminfo");
    Read("/diskstats");
    if (pace_.Due()) {
      if (pace_.source() == lc::MhzSource::kScalingCurFreq) sources_.ReadScalingCurFreq();
      if (pace_.source() == lc::MhzSource::kCpuinfo) sources_.ReadCpuinfo();
    }
    for (std::size_t p = 0; p < sources_.PolicyCount(); ++p) sources_.ReadTimeInState(p, totals_);
    for (const std::uint32_t pid : pids_) benchmark::DoNotOptimize(lc::ReadPidStat(pid, stat_));
  }

 private:
  void Read(const char* suffix) {
    if (zelkplat::linux_layer::internal::BuildPath(path_, zelkplat::linux_layer::internal::Root::kProc, "%s", suffix)) {
      benchmark::DoNotOptimize(zelkplat::linux_layer::internal::ReadSmallFile(path_, buffer_, sizeof(buffer_)));
    }
  }
  std::vector<std::uint32_t> pids_;
  zelkplat::linux_layer::internal::ProcessorSources sources_{false};  // open, read, close
  FrequencyPace pace_;
  zelkplat::linux_layer::internal::StateTotals totals_;
  zelkplat::linux_layer::internal::PidStat stat_;
  zelkplat::linux_layer::internal::PathBuffer path_;
  char buffer_[1 << 16];
};

// The same reads as BareReads through descriptors opened once and read
// again with pread at offset 0: the floor of any sampler that keeps its files
// open. Not bounded by the layer's descriptor budget (the caller gives it a
// limit with room for all of them).
class KeptReads {
 public:
  explicit KeptReads(const std::vector<pid_t>& children, bool with_self = true) {
    for (const char* file : {"/proc/stat", "/proc/meminfo", "/proc/diskstats"}) Keep(file);
    for (const std::uint32_t pid : MonitoredPids(children, with_self)) {
      char path[64];
      std::snprintf(path, sizeof(path), "/proc/%u/stat", pid);
      Keep(path);
      ++wanted_;
    }
    wanted_ += 3;
    sources_.Open();
  }
  ~KeptReads() {
    for (int fd : fds_) ::close(fd);
  }
  KeptReads(const KeptReads&) = delete;
  KeptReads& operator=(const KeptReads&) = delete;
  // Whether every file got its descriptor.
  bool complete() const { return fds_.size() == wanted_; }
  std::size_t size() const { return fds_.size(); }
  void Once() {
    for (int fd : fds_) benchmark::DoNotOptimize(::pread(fd, buffer_, sizeof(buffer_), 0));
    namespace lc = zelkplat::linux_layer::internal;
    if (pace_.Due()) {
      if (pace_.source() == lc::MhzSource::kScalingCurFreq) sources_.ReadScalingCurFreq();
      if (pace_.source() == lc::MhzSource::kCpuinfo) sources_.ReadCpuinfo();
    }
    for (std::size_t p = 0; p < sources_.PolicyCount(); ++p) sources_.ReadTimeInState(p, totals_);
  }

 private:
  void Keep(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fds_.push_back(fd);
  }
  std::vector<int> fds_;
  std::size_t wanted_ = 0;
  zelkplat::linux_layer::internal::ProcessorSources sources_{true};  // kept cpufreq files and cpuinfo
  FrequencyPace pace_;
  zelkplat::linux_layer::internal::StateTotals totals_;
  char buffer_[1 << 16];
};

// Sleeping processes that each have sleeping children of their own (the
// children die with their parent); ended with the object.
class Families {
 public:
  Families(int parents, int children_each) {
    for (int i = 0; i < parents; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        ::prctl(PR_SET_NAME, "zk-parent", 0, 0, 0);
        for (int c = 0; c < children_each; ++c) {
          if (::fork() == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
            ::prctl(PR_SET_NAME, "zk-child", 0, 0, 0);
            for (;;) ::pause();
          }
        }
        for (;;) ::pause();
      }
      if (pid > 0) parents_.push_back(pid);
    }
    // The children are in place once every parent shows them.
    timespec step{0, 10 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
  ~Families() {
    for (const pid_t pid : parents_) ::kill(pid, SIGKILL);
    for (const pid_t pid : parents_) ::waitpid(pid, nullptr, 0);
  }
  Families(const Families&) = delete;
  Families& operator=(const Families&) = delete;
  const std::vector<pid_t>& parents() const { return parents_; }

 private:
  std::vector<pid_t> parents_;
};

// CPU time of this thread, in ns.
inline double ThreadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

}  // namespace zelkbench
