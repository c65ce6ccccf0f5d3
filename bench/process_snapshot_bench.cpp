// The snapshot of all processes (QueryAllProcesses: class 5 and its walk)
// beside a bare scan that reads every /proc/<pid>/stat and statm once, and
// beside `ps -e -o pid,ppid,comm,rss,vsz,nlwp`, which lists the same figures.
// Each runs as the machine is and with 1000 extra sleeping processes.
// cpu_us_per_list is the CPU time of one listing: our own for the first two,
// ps's (the child's, from wait4) for the last. BM_FirstSnapshotBesidePs is
// what Start takes at 5,000 processes the first time (no earlier answer to
// size its buffer from), in turn with `ps -e -o pid,ppid,comm` in the same
// run over the same processes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "zelkperf_collect/process/process_snapshot.h"

// Three benchmarks list the machine's processes in different ways, each with 0 or 1000 extra
// sleepers, and all publish their cost under the counter name cpu_us_per_list, which main hands to
// the ratio table. The two in-process ones bracket their loop with OwnCpu, while the ps one adds
// up the usage of each child it reaps. In each benchmark the sleepers are created before any CPU
// time is counted, so their start-up stays out of the figure.
extern char** environ;

namespace {

double CpuMicroseconds(const rusage& usage) {
  // Seconds are scaled to microseconds and the microsecond parts added: 1 s 250000 us of user time
  // and 0 s 500000 us of system time give 1750000.
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// CPU time of this process over the loop, per iteration, as a counter.
class OwnCpu {
 public:
  // Construction takes the starting reading, so the object must come after the set-up and directly
  // before the loop. RUSAGE_SELF sums all threads of this process and leaves its children out.
  OwnCpu() { ::getrusage(RUSAGE_SELF, &before_); }
  void Report(benchmark::State& state) {
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    if (state.iterations() > 0) {
      state.counters["cpu_us_per_list"] =
          (CpuMicroseconds(after) - CpuMicroseconds(before_)) / static_cast<double>(state.iterations());
    }
  }

 private:
  rusage before_{};
};

void BM_QueryAllProcesses(benchmark::State& state) {
  zelkbench::Sleepers extra(static_cast<int>(state.range(0)));
  // Declared outside the loop, so any capacity the vector keeps can serve the next listing.
  std::vector<zelkperf::ProcessInfo> processes;
  OwnCpu cpu;
  for (auto _ : state) {
    if (!zelkperf::QueryAllProcesses(processes)) {
      state.SkipWithError("QueryAllProcesses failed");
      break;
    }
    benchmark::DoNotOptimize(processes.data());
  }
  cpu.Report(state);
  // The size left by the last listing, not a sum over the iterations.
  state.counters["processes"] = static_cast<double>(processes.size());
}
BENCHMARK(BM_QueryAllProcesses)->ArgName("extra")->Arg(0)->Arg(1000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// Reads relative below dir into buffer once; the byte count or -1.
long ReadOnce(int dir, const char* relative, char* buffer, std::size_t capacity) {
  // Opening relative to the /proc descriptor spares the kernel from resolving /proc again for each
  // file.
  const int fd = ::openat(dir, relative, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const long got = ::read(fd, buffer, capacity);
  ::close(fd);
  return got;
}

void BM_BareStatStatmScan(benchmark::State& state) {
  zelkbench::Sleepers extra(static_cast<int>(state.range(0)));
  alignas(8) char directory[8192];
  char text[1024];
  char path[48];
  std::size_t processes = 0;
  OwnCpu cpu;
  for (auto _ : state) {
    // Reset for each listing, so the counter after the loop describes the last one only.
    processes = 0;
    // Opened anew for each listing, because a directory descriptor keeps its position and would
    // otherwise stand at the end.
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (;;) {
      // Each call returns as many whole entries as fit in the buffer. 0 marks the end of the
      // directory and -1 an error, and both end the listing.
      const long got = ::syscall(SYS_getdents64, proc, directory, sizeof(directory));
      if (got <= 0) break;
      for (long pos = 0; pos < got;) {
        unsigned short length = 0;
        // In a linux_dirent64 the record length sits at byte 16, after two 8-byte fields, and the
        // name at byte 19, after the one-byte type. The name pointer is taken before pos moves on
        // by the record length, padding included.
        __builtin_memcpy(&length, directory + pos + 16, sizeof(length));
        const char* name = directory + pos + 19;
        pos += length;
        // Process directories start with a digit from 1 to 9, which drops ".", "..", "self" and
        // the other named entries.
        if (*name < '1' || *name > '9') continue;
        std::snprintf(path, sizeof(path), "%s/stat", name);
        // A process may exit between the directory read and this one, so a failure skips it. Only
        // processes with both files read are counted.
        if (ReadOnce(proc, path, text, sizeof(text)) <= 0) continue;
        std::snprintf(path, sizeof(path), "%s/statm", name);
        if (ReadOnce(proc, path, text, sizeof(text)) > 0) ++processes;
      }
    }
    ::close(proc);
    benchmark::DoNotOptimize(processes);
  }
  cpu.Report(state);
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_BareStatStatmScan)->ArgName("extra")->Arg(0)->Arg(1000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void BM_PsListing(benchmark::State& state) {
  zelkbench::Sleepers extra(static_cast<int>(state.range(0)));
  char* const argv[] = {const_cast<char*>("ps"), const_cast<char*>("-e"), const_cast<char*>("-o"),
                        const_cast<char*>("pid,ppid,comm,rss,vsz,nlwp"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's output is discarded, so no terminal or pipe slows it down. The mode 0 is unused
  // because nothing is created.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  double child_cpu = 0;
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start ps");
      break;
    }
    int status = 0;
    rusage usage{};
    // wait4 reaps this child and returns its own usage. A non-zero exit, such as for a rejected
    // option, also ends the run, so a failed listing never enters the sum.
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ps failed");
      break;
    }
    child_cpu += CpuMicroseconds(usage);
  }
  posix_spawn_file_actions_destroy(&actions);
  const double iterations = static_cast<double>(state.iterations());
  if (iterations > 0) state.counters["cpu_us_per_list"] = child_cpu / iterations;
}
BENCHMARK(BM_PsListing)->ArgName("extra")->Arg(0)->Arg(1000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// One run of ps with these arguments, its output discarded; the child's CPU
// time in microseconds, or -1 when it could not run.
double PsCpuMicroseconds(char* const* argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return CpuMicroseconds(usage);
}

double ThreadCpuMicroseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return CpuMicroseconds(usage);
}

void BM_FirstSnapshotBesidePs(benchmark::State& state) {
  zelkbench::Sleepers extra(static_cast<int>(state.range(0)));
  char* const argv[] = {const_cast<char*>("ps"), const_cast<char*>("-e"), const_cast<char*>("-o"),
                        const_cast<char*>("pid,ppid,comm"), nullptr};
  std::vector<zelkperf::ProcessInfo> processes;
  double snapshot_us = 0, ps_us = 0;
  for (auto _ : state) {
    zelkperf::ForgetLastSnapshotSizeForTesting();
    const double before = ThreadCpuMicroseconds();
    if (!zelkperf::QueryAllProcesses(processes)) {
      state.SkipWithError("QueryAllProcesses failed");
      break;
    }
    snapshot_us += ThreadCpuMicroseconds() - before;
    const double ps = PsCpuMicroseconds(argv);
    if (ps < 0) {
      state.SkipWithError("ps failed");
      break;
    }
    ps_us += ps;
  }
  const double iterations = static_cast<double>(state.iterations());
  if (iterations > 0) {
    state.counters["snapshot_cpu_us"] = snapshot_us / iterations;
    state.counters["ps_cpu_us"] = ps_us / iterations;
  }
  state.counters["processes"] = static_cast<double>(processes.size());
  if (processes.size() < static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("the snapshot listed fewer processes than were started");
  }
}
BENCHMARK(BM_FirstSnapshotBesidePs)
    ->ArgName("extra")
    ->Arg(5000)
    ->Iterations(5)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using zelkbench::Ratio;
  const std::vector<Ratio> ratios = {
      {"BM_QueryAllProcesses/extra:0", "BM_BareStatStatmScan/extra:0", 1.3, "cpu_us_per_list"},
      {"BM_QueryAllProcesses/extra:1000", "BM_BareStatStatmScan/extra:1000", 1.3, "cpu_us_per_list"},
      {"BM_QueryAllProcesses/extra:0", "BM_PsListing/extra:0", 0, "cpu_us_per_list"},
      {"BM_QueryAllProcesses/extra:1000", "BM_PsListing/extra:1000", 0, "cpu_us_per_list"},
      {"BM_FirstSnapshotBesidePs/extra:5000/iterations:5", "BM_FirstSnapshotBesidePs/extra:5000/iterations:5", 0.5,
       "snapshot_cpu_us", false, "ps_cpu_us"},
  };
  return zelkbench::RunWithRatios(argc, argv, ratios);
}
