// The message path: prefix, printf body, then the file and the host callback.
// The logger and the callback are read on every message (any thread may emit
// while Init or Uninit replaces them), so this measures what that costs: with
// neither, with a callback only, and with the log file (flushed per message).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "base/text.h"
#include "zelkperf_collect/log/collector_log.h"

namespace {

void Discard(const char* message) { benchmark::DoNotOptimize(message); }

void EmitConfigured(zelkperf::CollectorLog& log, benchmark::State& state) {
  for (auto _ : state) {
    log.LogFormatted("PerfCollector configured: print_interval_times=%d, collection_interval_ms=%d", 30, 1000);
  }
}

void BM_MessageNowhere(benchmark::State& state) {
  zelkperf::CollectorLog log;
  EmitConfigured(log, state);
}
BENCHMARK(BM_MessageNowhere);

void BM_MessageToCallback(benchmark::State& state) {
  zelkperf::CollectorLog log;
  log.SetCallback(&Discard);
  EmitConfigured(log, state);
}
BENCHMARK(BM_MessageToCallback);

void BM_MessageToFileAndCallback(benchmark::State& state) {
  zelkperf::CollectorLog log;
  const std::string path = "/tmp/zelkbench-" + std::to_string(getpid()) + ".log";
  std::string error;
  if (!log.SetUpLogger(zelkbase::utils::AnsiToWide(path), error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  log.SetCallback(&Discard);
  EmitConfigured(log, state);
  log.FlushAndRelease();
  for (int i = 0; i <= 3; ++i)
    unlink((i == 0 ? path : path.substr(0, path.size() - 4) + "." + std::to_string(i) + ".log").c_str());
}
BENCHMARK(BM_MessageToFileAndCallback);

}  // namespace

BENCHMARK_MAIN();
