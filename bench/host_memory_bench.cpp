// Resident memory of zelkperf-host monitoring 1000 processes (sleeping
// children of this program, under it as the main process) for about 300
// ticks at 30 ticks per report, against the same host that only initialises
// the collector (--no-collect). The host's VmRSS is read every 50 ms.
// Counters, in MiB: rss_max (highest reading), rss_after_first_report
// (reading once the first report is written), growth (last reading minus
// that one: the history and tables must not grow over time); ticks is the
// number of tick lines in the log.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "temp_dir.h"

extern char** environ;

namespace {

constexpr int kMonitored = 1000;
constexpr int kIntervalMs = 20;
constexpr double kSeconds = 14;

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int TickLines(const std::string& log) {
  std::ifstream in(log);
  const std::regex tick(R"(^\d\d:\d\d:\d\d\.\d{3} )");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += std::regex_search(line, tick) ? 1 : 0;
  return n;
}

void RunHost(benchmark::State& state, bool collect) {
  zelkbench::Sleepers children(kMonitored);
  zelktest::TempDir dir;
  const std::string log = dir.File("host.log");
  const std::string self = std::to_string(::getpid()) + "=bench";
  const std::string interval = std::to_string(kIntervalMs);
  const std::string seconds = std::to_string(kSeconds);
  std::vector<std::string> args = {ZELK_HOST_TOOL, "--log",      log,     "--print",    "30",   "--interval",
                                   interval,       "--duration", seconds, "--workload", "none", self};
  if (!collect) args.insert(args.begin() + 1, "--no-collect");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t host = -1;
    if (posix_spawn(&host, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start zelkperf-host");
      break;
    }
    long max_kib = 0, after_first = -1, last = 0;
    int status = 0;
    while (::waitpid(host, &status, WNOHANG) == 0) {
      const long rss = ResidentKiB(host);
      if (rss > 0) {
        last = rss;
        max_kib = std::max(max_kib, rss);
        if (after_first < 0 && TickLines(log) >= 30) after_first = rss;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state.counters["rss_max"] = static_cast<double>(max_kib) / 1024.0;
    if (collect) {
      state.counters["rss_after_first_report"] = static_cast<double>(after_first) / 1024.0;
      state.counters["growth"] = static_cast<double>(last - after_first) / 1024.0;
      state.counters["ticks"] = TickLines(log);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_HostCollecting(benchmark::State& state) { RunHost(state, true); }
void BM_HostNotCollecting(benchmark::State& state) { RunHost(state, false); }
BENCHMARK(BM_HostCollecting)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HostNotCollecting)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // rss_max beside rss_max: the collection's share is printed by the reporter
  // as a ratio; the difference in MiB follows.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zelkbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"BM_HostCollecting/iterations:1", "BM_HostNotCollecting/iterations:1", 0, "rss_max"}});
  double with = 0, without = 0;
  if (reporter.Counter("BM_HostCollecting/iterations:1", "rss_max", with) &&
      reporter.Counter("BM_HostNotCollecting/iterations:1", "rss_max", without)) {
    std::printf("collection's resident memory: %.2f MiB (goal under 4 MiB)%s\n", with - without,
                with - without < 4.0 ? "" : " MISSED");
  }
  benchmark::Shutdown();
  return 0;
}
