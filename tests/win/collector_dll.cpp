#include "collector_dll.h"

namespace zelkwintest {

std::wstring SelfPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

std::wstring CollectorDllPath() {
  const std::wstring self = SelfPath();
  const std::wstring dir = self.substr(0, self.find_last_of(L"\\/") + 1);
  return dir + ZELK_DLL_FROM_TESTS;
}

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

}  // namespace zelkwintest
