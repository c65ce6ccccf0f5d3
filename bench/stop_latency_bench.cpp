// Stop's latency at random moments of a collection with a 1 s interval: the
// worker is caught in its pause, in a tick or in a report. Start takes a
// short interval (it sleeps one interval) that Configure then raises. The
// counters give the median, the 90th percentile and the largest Stop in ms,
// and the final report's own share (the time from Stop to the report's
// callback is part of the latency by design).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
