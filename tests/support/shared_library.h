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
  int32_t (*init)(const ZelkperfPathChar*, HostCallback, int32_t) =
      Get<int32_t (*)(const ZelkperfPathChar*, HostCallback, int32_t)>("ZelkperfCollectInit");
  void (*configure)(const CollectConfig*) = Get<void (*)(const CollectConfig*)>("ZelkperfCollectConfigure");
  void (*start)(const uint32_t*, const char* const*, int32_t) =
      Get<void (*)(const uint32_t*, const char* const*, int32_t)>("ZelkperfCollectStart");
  void (*stop)() = Get<void (*)()>("ZelkperfCollectStop");
  void (*uninit)() = Get<void (*)()>("ZelkperfCollectUninit");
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
