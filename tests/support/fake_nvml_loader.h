// Loads the fake NVML (fake_nvml.h) for a test and points the graphics
// layer's library-name seam at it; the destructor restores the seam.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "fake_nvml.h"
#include "platform/linux/sources/nvml.h"

namespace zelktest {

class FakeNvmlLibrary {
 public:
  FakeNvmlLibrary() {
    handle_ = ::dlopen(ZELK_FAKE_NVML, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << ::dlerror();
    if (handle_ == nullptr) return;
    load_ = reinterpret_cast<FakeNvmlLoadFn>(::dlsym(handle_, "FakeNvmlLoad"));
    calls_ = reinterpret_cast<FakeNvmlCallsFn>(::dlsym(handle_, "FakeNvmlCalls"));
    last_seen_ = reinterpret_cast<FakeNvmlLastSeenFn>(::dlsym(handle_, "FakeNvmlLastSeen"));
    EXPECT_TRUE(load_ != nullptr && calls_ != nullptr && last_seen_ != nullptr);
    UseNames(names_, 1);
  }
  ~FakeNvmlLibrary() {
    UseNames(nullptr, 0);
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  FakeNvmlLibrary(const FakeNvmlLibrary&) = delete;
  FakeNvmlLibrary& operator=(const FakeNvmlLibrary&) = delete;

  // The names the layer tries, in order; the fake's path is Path().
  static void UseNames(const char* const* names, std::size_t count) {
    zelkplat::linux_layer::internal::SetNvmlLibraryNamesForTesting(names, count);
  }
  static const char* Path() { return ZELK_FAKE_NVML; }

  void Load(const FakeNvmlScript& script) {
    if (load_ != nullptr) load_(&script);
  }
  unsigned Calls(const char* function) const { return calls_ != nullptr ? calls_(function) : 0; }
  unsigned long long LastSeen(unsigned device) const { return last_seen_ != nullptr ? last_seen_(device) : 0; }

 private:
  const char* names_[1] = {ZELK_FAKE_NVML};
  void* handle_ = nullptr;
  FakeNvmlLoadFn load_ = nullptr;
  FakeNvmlCallsFn calls_ = nullptr;
  FakeNvmlLastSeenFn last_seen_ = nullptr;
};

}  // namespace zelktest
