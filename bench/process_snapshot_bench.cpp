// The snapshot of all processes beside `ps -e -o pid,ppid,comm,rss,vsz,nlwp`,
// which lists the same figures for the same machine. Both report the CPU time
// one listing costs: our own (this process) and ps's (the child's, from wait4),
// as the counter cpu_us_per_list.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "process/process_snapshot.h"

extern char** environ;

namespace {

double CpuMicroseconds(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void BM_QueryAllProcesses(benchmark::State& state) {
  std::vector<zelkperf::ProcessInfo> processes;
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    if (!zelkperf::QueryAllProcesses(processes)) {
      state.SkipWithError("QueryAllProcesses failed");
      break;
    }
    benchmark::DoNotOptimize(processes.data());
  }
  ::getrusage(RUSAGE_SELF, &after);
  const double iterations = static_cast<double>(state.iterations());
  if (iterations > 0) {
    state.counters["cpu_us_per_list"] = (CpuMicroseconds(after) - CpuMicroseconds(before)) / iterations;
  }
  state.counters["processes"] = static_cast<double>(processes.size());
}
BENCHMARK(BM_QueryAllProcesses)->Unit(benchmark::kMicrosecond);

void BM_PsListing(benchmark::State& state) {
  char* const argv[] = {const_cast<char*>("ps"), const_cast<char*>("-e"), const_cast<char*>("-o"),
                        const_cast<char*>("pid,ppid,comm,rss,vsz,nlwp"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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
BENCHMARK(BM_PsListing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
