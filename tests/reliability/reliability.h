// Shared pieces of the reliability suite: the seed of every random order,
// the scale of the iteration counts, and the process's own resources.
#pragma once

#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "few_descriptors.h"
#include "message_capture.h"

namespace zelktest {

// The seed of the random orders: ZELK_TEST_SEED when set (to repeat a run),
// else a fresh one. Printed by every test that uses it.
inline std::uint64_t SuiteSeed() {
  static const std::uint64_t seed = [] {
    if (const char* text = std::getenv("ZELK_TEST_SEED")) {
      if (*text != '\0') return static_cast<std::uint64_t>(std::strtoull(text, nullptr, 0));
    }
    return static_cast<std::uint64_t>(std::random_device{}()) << 32 ^ std::random_device{}();
  }();
  return seed;
}

// A generator for one test, announced so that a failure can be replayed.
inline std::mt19937_64 SeededRandom(const char* test_name) {
  const std::uint64_t seed = SuiteSeed();
  std::printf("[ seed     ] %s: ZELK_TEST_SEED=%llu\n", test_name, static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  return std::mt19937_64(seed);
}

// Sanitized builds run many times slower: iteration counts are divided by this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSanitizerSlowdown = 5;
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSanitizerSlowdown = 5;
constexpr bool kSanitized = true;
#else
constexpr int kSanitizerSlowdown = 1;
constexpr bool kSanitized = false;
#endif
#else
constexpr int kSanitizerSlowdown = 1;
constexpr bool kSanitized = false;
#endif

inline int Scaled(int plain_count) {
  const int n = plain_count / kSanitizerSlowdown;
  return n > 0 ? n : 1;
}

// A "Key:  value kB" figure of /proc/self/status, -1 when absent.
inline long StatusField(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t key_length = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, key_length, key) == 0 && line.size() > key_length && line[key_length] == ':') {
      return std::strtol(line.c_str() + key_length + 1, nullptr, 10);
    }
  }
  return -1;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What this process's open descriptors name (their /proc/self/fd link
// targets), sorted: a comparison tells which file stayed open, not just that
// one did.
inline std::vector<std::string> OpenDescriptorTargets() {
  std::vector<std::string> targets;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return targets;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    targets.emplace_back(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::closedir(dir);
  std::sort(targets.begin(), targets.end());
  return targets;
}

inline long Threads() { return StatusField("Threads"); }
inline long ResidentKiB() { return StatusField("VmRSS"); }

// A report message: its body starts on a new line.
inline bool IsReport(const std::string& message) { return Body(message).rfind("\n", 0) == 0; }

// How many of the bodies contain `text`.
inline std::size_t CountWith(const std::vector<std::string>& bodies, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      bodies.begin(), bodies.end(), [&](const std::string& b) { return b.find(text) != std::string::npos; }));
}

// Waits for a report after the messages captured so far; false when none came.
inline bool NextReport() {
  return MessageCapture::Get().WaitFor(IsReport, MessageCapture::Get().Messages().size(), std::chrono::seconds(30)) >=
         0;
}

// The captured bodies, leaving the capture empty.
inline std::vector<std::string> TakeBodies() {
  auto bodies = Bodies(MessageCapture::Get().Messages());
  MessageCapture::Get().Clear();
  return bodies;
}

// A small tmpfs mounted at `path` (made if missing) while in scope, for a
// disk that fills up; mounts only as root.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& path, const char* options) : path_(path) {
    std::filesystem::create_directories(path_);
    mounted_ = ::geteuid() == 0 && ::mount("zelktest", path_.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace zelktest
