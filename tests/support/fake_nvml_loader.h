// Loads the fake NVML (fake_nvml.h) for a test and points the graphics
// layer's library-name seam at it; the destructor restores the seam.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
    release_ = reinterpret_cast<FakeNvmlReleaseFn>(::dlsym(handle_, "FakeNvmlRelease"));
    blocked_ = reinterpret_cast<FakeNvmlBlockedFn>(::dlsym(handle_, "FakeNvmlBlocked"));
    EXPECT_TRUE(load_ != nullptr && calls_ != nullptr && last_seen_ != nullptr && release_ != nullptr &&
                blocked_ != nullptr);
    UseNames(names_, 1);
  }
  ~FakeNvmlLibrary() {
    // A call held by a wedged script returns before the next script is loaded.
    Release();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Blocked() > 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
  void Release() {
    if (release_ != nullptr) release_();
  }
  unsigned Blocked() const { return blocked_ != nullptr ? blocked_() : 0; }

 private:
  const char* names_[1] = {ZELK_FAKE_NVML};
  void* handle_ = nullptr;
  FakeNvmlLoadFn load_ = nullptr;
  FakeNvmlCallsFn calls_ = nullptr;
  FakeNvmlLastSeenFn last_seen_ = nullptr;
  FakeNvmlReleaseFn release_ = nullptr;
  FakeNvmlBlockedFn blocked_ = nullptr;
};

}  // namespace zelktest
