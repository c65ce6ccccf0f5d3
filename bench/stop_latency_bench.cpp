// Stop's latency at random moments of a collection with a 1 s interval: the
// worker is caught in its pause, in a tick or in a report. Start takes a
// short interval (it sleeps one interval) that Configure then raises. The
// counters give the median, the 90th percentile and the largest Stop in ms,
// and the final report's own share (the time from Stop to the report's
// callback is part of the latency by design).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "zelkperf_collect/core/perf_collector.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> g_report_at{0};
void NoteReports(const char* message) {
  const char* body = std::strstr(message, "]: ");
  if (body != nullptr && body[3] == '\n') {
    g_report_at.store(Clock::now().time_since_epoch().count());
  }
}

void BM_StopLatency(benchmark::State& state) {
  std::mt19937 random(20261223);
  std::vector<double> stops, before_report;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const char* name = "bench";
  zelkperf::PerfCollector collector;
  collector.Init(nullptr, &NoteReports, false);
  for (auto _ : state) {
    const CollectConfig quick{30, 10};
    collector.Configure(&quick);
    collector.Start(&self, &name, 1);
    const CollectConfig slow{30, 1000};
    collector.Configure(&slow);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1200));
    g_report_at.store(0);
    const auto begin = Clock::now();
    collector.Stop();
    const auto end = Clock::now();
    stops.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
    const long long report = g_report_at.load();
    if (report != 0) {
      before_report.push_back(
          std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(report)) - begin).count());
    }
  }
  collector.Uninit();
  std::sort(stops.begin(), stops.end());
  std::sort(before_report.begin(), before_report.end());
  if (!stops.empty()) {
    state.counters["stop_ms_p50"] = stops[stops.size() / 2];
    state.counters["stop_ms_p90"] = stops[stops.size() * 9 / 10];
    state.counters["stop_ms_max"] = stops.back();
  }
  if (!before_report.empty()) state.counters["to_report_ms_max"] = before_report.back();
}
BENCHMARK(BM_StopLatency)->Iterations(40)->Unit(benchmark::kMillisecond);

// Stop at 20 moments with N monitored children, 100 ms ticks and a report
// every 10: at random moments of a run (a tick's pass over N processes, the
// pause or a report), or the moment a report arrives (the host waits
// spinning, so that Stop follows the report's callback within microseconds:
// the worker is then finishing that report and about to start a pass). A
// pass under way ends at the next process; a report already begun is
// finished. Stop's time includes the final report, the join and the release
// of every process handle (and of the descriptors they keep). The counters
// also give the CPU time of the Stop call.
std::atomic<bool> g_arrived{false};
std::atomic<long long> g_arrived_at{0};
void NoteArrival(const char* message) {
  const char* body = std::strstr(message, "]: ");
  if (body != nullptr && body[3] == '\n') {
    g_arrived_at.store(Clock::now().time_since_epoch().count());
    g_arrived.store(true);
  }
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void StopAtMoments(benchmark::State& state, bool after_report) {
  zelkbench::Sleepers children(static_cast<int>(state.range(0)));
  std::mt19937 random(20270104);
  std::vector<double> stops, cpu, final_report;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const char* name = "bench";
  zelkperf::PerfCollector collector;
  collector.Init(nullptr, &NoteArrival, false);
  for (auto _ : state) {
    const CollectConfig config{10, 100};
    collector.Configure(&config);
    g_arrived.store(false);
    collector.Start(&self, &name, 1);
    if (collector.monitored_for_test() < children.pids().size() + 1) {
      collector.Stop();
      state.SkipWithError("monitored fewer processes than asked");
      break;
    }
    if (after_report) {
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (!g_arrived.load() && Clock::now() < deadline) {
      }
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 1100000));
    }
    g_arrived_at.store(0);
    const auto begin = Clock::now();
    const double cpu_begin = ThreadCpuMs();
    collector.Stop();
    cpu.push_back(ThreadCpuMs() - cpu_begin);
    stops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    const long long report = g_arrived_at.load();
    if (report != 0) {
      final_report.push_back(
          std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(report)) - begin).count());
    }
  }
  collector.Uninit();
  std::sort(stops.begin(), stops.end());
  std::sort(cpu.begin(), cpu.end());
  if (!stops.empty()) {
    state.counters["stop_ms_p50"] = stops[stops.size() / 2];
    state.counters["stop_ms_max"] = stops.back();
    state.counters["stop_cpu_ms_p50"] = cpu[cpu.size() / 2];
  }
  // When the final report reached the callback, after Stop began.
  std::sort(final_report.begin(), final_report.end());
  if (!final_report.empty()) state.counters["to_report_ms_max"] = final_report.back();
}

void BM_StopAtRandomMoments(benchmark::State& state) { StopAtMoments(state, false); }
BENCHMARK(BM_StopAtRandomMoments)->ArgName("N")->Arg(1000)->Arg(5000)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_StopWhenAReportArrives(benchmark::State& state) { StopAtMoments(state, true); }
BENCHMARK(BM_StopWhenAReportArrives)->ArgName("N")->Arg(1000)->Arg(5000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<zelkbench::Bound> bounds;
  for (const char* bench : {"BM_StopAtRandomMoments", "BM_StopWhenAReportArrives"}) {
    bounds.push_back({std::string(bench) + "/N:1000/iterations:20", "stop_ms_max", 5.0});
    bounds.push_back({std::string(bench) + "/N:5000/iterations:20", "stop_ms_max", 15.0});
  }
  return zelkbench::RunWithRatios(argc, argv, {}, bounds);
}
