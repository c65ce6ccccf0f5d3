// The collector DLL loaded as a host loads it, for the Windows tests.
#pragma once

#include <string>

#include "platform/win32_api.h"
#include "zelkperf_collect.h"

namespace zelkwintest {

// This program's own path.
std::wstring SelfPath();
// The built DLL, found relative to this program.
std::wstring CollectorDllPath();

struct CollectorDll {
  CollectorDll();
  ~CollectorDll();
  CollectorDll(const CollectorDll&) = delete;
  CollectorDll& operator=(const CollectorDll&) = delete;

  FARPROC Find(const char* name) const;

  HMODULE module = nullptr;
  ZelkperfCollectInitFn init = nullptr;
  ZelkperfCollectConfigureFn configure = nullptr;
  ZelkperfCollectStartFn start = nullptr;
  ZelkperfCollectStopFn stop = nullptr;
  ZelkperfCollectUninitFn uninit = nullptr;
};

// The body of this program when started with kExitWhileCollecting LOG: Init,
// Start, then return from main with the worker still running.
constexpr const wchar_t* kExitWhileCollecting = L"--exit-while-collecting";
int ExitWhileCollecting(const std::wstring& log_path);

// The body of this program when started with kFreeWhileCollecting LOG LOG2:
// Init and Start, FreeLibrary while collecting (bounded), wait for the worker
// thread to end, then load, run and unload the DLL again with LOG2. Returns 0
// when all of it worked; a failure after FreeLibrary ends the process at once
// with its code, since a FreeLibrary still running would hold the loader lock.
// The body of this program when started with kExitFromCallback LOG: Init and
// Start with a callback that calls exit(42) from the first report, on the
// worker thread. Returns 99 if that never happens.
constexpr const wchar_t* kExitFromCallback = L"--exit-from-callback";
int ExitFromCallback(const std::wstring& log_path);

constexpr const wchar_t* kFreeWhileCollecting = L"--free-while-collecting";
int FreeWhileCollecting(const std::wstring& log_path, const std::wstring& second_log_path);

// The body of this program when started with kBusyFor MS: keeps one
// processor busy for MS milliseconds (or until it is ended), then returns 0.
constexpr const wchar_t* kBusyFor = L"--busy-for";
int BusyFor(unsigned long milliseconds);

}  // namespace zelkwintest
