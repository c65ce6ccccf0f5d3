/*
 * Loads the collector DLL, looks up its entry points by name and drives it through difficult
 * endings: returning while it collects, exiting inside its callback, and freeing it in mid-run.
 * Each scenario is the body of a process of its own and tells its outcome by exit code. Control
 * runs through init, configure and start, and where a report is needed, a wait on the message
 * capture. That capture is shared by the whole process and keeps growing, so a wait starts from an
 * index taken before start.
 */
#include "collector_dll.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "message_capture.h"

namespace zelkwintest {

std::wstring SelfPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
  // n excludes the terminator, so this trims the buffer to the path itself, or to an empty string
  // when the call fails and returns 0.
  path.resize(n);
  return path;
}

std::wstring CollectorDllPath() {
  const std::wstring self = SelfPath();
  // Keeps the trailing separator. Without any separator npos + 1 is 0, so dir is empty and the DLL
  // path is relative.
  const std::wstring dir = self.substr(0, self.find_last_of(L"\\/") + 1);
  return dir + ZELK_DLL_FROM_TESTS;
}

// When loading fails, the pointers keep their null defaults, as does one whose export isn't found.
// Callers test init before using the rest.
CollectorDll::CollectorDll() : module(LoadLibraryW(CollectorDllPath().c_str())) {
  if (module == nullptr) return;
  init = reinterpret_cast<decltype(init)>(reinterpret_cast<void*>(Find("ZelkperfCollectInit")));
  configure = reinterpret_cast<decltype(configure)>(reinterpret_cast<void*>(Find("ZelkperfCollectConfigure")));
  start = reinterpret_cast<decltype(start)>(reinterpret_cast<void*>(Find("ZelkperfCollectStart")));
  stop = reinterpret_cast<decltype(stop)>(reinterpret_cast<void*>(Find("ZelkperfCollectStop")));
  uninit = reinterpret_cast<decltype(uninit)>(reinterpret_cast<void*>(Find("ZelkperfCollectUninit")));
}

CollectorDll::~CollectorDll() {
  if (module != nullptr) FreeLibrary(module);
}

FARPROC CollectorDll::Find(const char* name) const { return GetProcAddress(module, name); }

int ExitWhileCollecting(const std::wstring& log_path) {
  // Deliberately never unloaded: the process ends with the collector running.
  auto* dll = new CollectorDll();
  if (dll->init == nullptr) return 3;
  if (dll->init(log_path.c_str(), nullptr, 0) != 0) return 4;
  const CollectConfig quick{1000, 100};
  dll->configure(&quick);
  const uint32_t pid = GetCurrentProcessId();
  const char* name = "self";
  dll->start(&pid, &name, 1);
  return 0;
}

namespace {

bool IsReport(const std::string& message) { return zelktest::Body(message).rfind("\n", 0) == 0; }

// The thread ID in a message's "[pid][tid][time]: " prefix.
DWORD PrefixThreadId(const std::string& message) {
  // In "[12][345][...]: " this finds the first "][", and two characters on the number parse yields
  // 345 and stops at the bracket. A message without it gives 0.
  const std::size_t second = message.find("][");
  return second == std::string::npos ? 0 : std::strtoul(message.c_str() + second + 2, nullptr, 10);
}

DWORD WINAPI UnloadOnThisThread(LPVOID module) {
  FreeLibrary(static_cast<HMODULE>(module));
  return 0;
}

// TerminateProcess ends the process without notifying its DLLs, so it doesn't wait for a stuck
// unload. The loop keeps the noreturn promise should the call come back.
[[noreturn]] void EndNow(UINT code) {
  TerminateProcess(GetCurrentProcess(), code);
  for (;;) Sleep(INFINITE);
}

// Init, Start, and a first report; returns its index or -1.
int RunUntilReport(CollectorDll& dll, const std::wstring& log_path) {
  if (dll.init == nullptr || dll.init(log_path.c_str(), &zelktest::MessageCapture::Callback, 0) != 0) return -1;
  const CollectConfig quick{1, 100};
  dll.configure(&quick);
  const uint32_t pid = GetCurrentProcessId();
  const char* name = "self";
  const std::size_t from = zelktest::MessageCapture::Get().Messages().size();
  dll.start(&pid, &name, 1);
  return zelktest::MessageCapture::Get().WaitFor(IsReport, from, std::chrono::seconds(60));
}

void ExitOnReport(const char* message) {
  if (IsReport(message)) std::exit(42);
}

}  // namespace

int ExitFromCallback(const std::wstring& log_path) {
  auto* dll = new CollectorDll();  // never unloaded: the process ends in the callback
  if (dll->init == nullptr || dll->init(log_path.c_str(), &ExitOnReport, 0) != 0) return 3;
  const CollectConfig quick{1, 100};
  dll->configure(&quick);
  const uint32_t pid = GetCurrentProcessId();
  const char* name = "self";
  dll->start(&pid, &name, 1);
  Sleep(60000);
  return 99;
}

int FreeWhileCollecting(const std::wstring& log_path, const std::wstring& second_log_path) {
  auto* dll = new CollectorDll();
  const int report = RunUntilReport(*dll, log_path);
  if (report < 0) return 10;
  const DWORD worker_id = PrefixThreadId(zelktest::MessageCapture::Get().Messages()[static_cast<std::size_t>(report)]);
  // Opened while the worker is alive: the handle stays valid to wait on after the thread ends,
  // whereas its ID could by then belong to another thread.
  const HANDLE worker = OpenThread(SYNCHRONIZE, FALSE, worker_id);
  if (worker == nullptr) return 11;

  // The host frees the DLL without Stop or Uninit, on a thread of its own so
  // that a FreeLibrary that never returns can be told apart.
  const HMODULE module = dll->module;
  // Ownership passes to the freeing thread; with a null module the destructor won't free the DLL a
  // second time.
  dll->module = nullptr;
  const HANDLE freer = CreateThread(nullptr, 0, &UnloadOnThisThread, module, 0, nullptr);
  if (freer == nullptr) return 12;
  if (WaitForSingleObject(freer, 60000) != WAIT_OBJECT_0) EndNow(13);
  CloseHandle(freer);
  // No thread is left running code of the unloaded image.
  if (WaitForSingleObject(worker, 30000) != WAIT_OBJECT_0) EndNow(14);
  CloseHandle(worker);

  // Loading the DLL again gives a collector that works.
  {
    CollectorDll again;
    if (RunUntilReport(again, second_log_path) < 0) EndNow(15);
    // Stop, then uninit, then the unload by the destructor at the end of the block, which the
    // final check of the messages comes after.
    again.stop();
    again.uninit();
  }
  const auto bodies = zelktest::Bodies(zelktest::MessageCapture::Get().Messages());
  if (bodies.empty() || bodies.back() != "PerfCollector Stop") return 16;
  return 0;
}

int BusyFor(unsigned long milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  // volatile makes each increment a real memory access, so the loop can't be reduced to bare clock
  // reads.
  volatile unsigned long long spin = 0;
  while (GetTickCount64() < end) ++spin;
  return 0;
}

}  // namespace zelkwintest
