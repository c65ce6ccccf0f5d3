// The five exports. Each forwards to the collector; no exception leaves them.
#include <type_traits>

#include "zelkperf_collect/core/perf_collector.h"
#include "zelkperf_collect.h"

using zelkperf::PerfCollector;

// The header's function-pointer types spell the exports the hosts resolve.
static_assert(std::is_same_v<decltype(&ZelkperfCollectInit), ZelkperfCollectInitFn>);
static_assert(std::is_same_v<decltype(&ZelkperfCollectConfigure), ZelkperfCollectConfigureFn>);
static_assert(std::is_same_v<decltype(&ZelkperfCollectStart), ZelkperfCollectStartFn>);
static_assert(std::is_same_v<decltype(&ZelkperfCollectStop), ZelkperfCollectStopFn>);
static_assert(std::is_same_v<decltype(&ZelkperfCollectUninit), ZelkperfCollectUninitFn>);

extern "C" {

ZELKPERF_API int32_t ZelkperfCollectInit(const ZelkperfPathChar* log_path, HostCallback callback, int32_t enable_gpu) {
  try {
    return PerfCollector::Instance().Init(reinterpret_cast<const WCHAR*>(log_path), callback, enable_gpu != 0) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

ZELKPERF_API void ZelkperfCollectConfigure(const CollectConfig* config) {
  try {
    // Usable before Init too; a null config or a value of zero or less leaves the current setting.
    PerfCollector::Instance().Configure(config);
  } catch (...) {
  }
}

ZELKPERF_API void ZelkperfCollectStart(const uint32_t* pids, const char* const* names, int32_t count) {
  try {
    // The host gets no result: a refused or failed start returns just like a successful one.
    PerfCollector::Instance().Start(pids, names, count);
  } catch (...) {
  }
}

ZELKPERF_API void ZelkperfCollectStop(void) {
  try {
    // Blocks until the worker has ended, its last report included.
    PerfCollector::Instance().Stop();
  } catch (...) {
  }
}

ZELKPERF_API void ZelkperfCollectUninit(void) {
  try {
    // Stops a running collection first, so a preceding Stop is optional.
    PerfCollector::Instance().Uninit();
  } catch (...) {
  }
}

}  // extern "C"
