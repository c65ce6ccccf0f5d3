// The shared library loaded with dlopen, as a host loads it, and small
// helpers for the integration tests.
#pragma once

#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <string>

#include "zelkperf_collect.h"

namespace zelktest {

struct Library {
  void* handle = dlopen(ZELK_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
  template <class T>
  T Get(const char* name) {
    return reinterpret_cast<T>(dlsym(handle, name));
  }
  // The five exports, as a host resolves them.
  ZelkperfCollectInitFn init = Get<ZelkperfCollectInitFn>("ZelkperfCollectInit");
  ZelkperfCollectConfigureFn configure = Get<ZelkperfCollectConfigureFn>("ZelkperfCollectConfigure");
  ZelkperfCollectStartFn start = Get<ZelkperfCollectStartFn>("ZelkperfCollectStart");
  ZelkperfCollectStopFn stop = Get<ZelkperfCollectStopFn>("ZelkperfCollectStop");
  ZelkperfCollectUninitFn uninit = Get<ZelkperfCollectUninitFn>("ZelkperfCollectUninit");
};

inline std::basic_string<ZelkperfPathChar> Units(const std::string& s) {
  return std::basic_string<ZelkperfPathChar>(s.begin(), s.end());
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zelktest
