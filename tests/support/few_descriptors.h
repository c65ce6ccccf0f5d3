// Leaves this process no free file descriptor while in scope: the soft
// RLIMIT_NOFILE is lowered to the lowest free descriptor number, so every
// open fails with EMFILE. The limit is restored on leaving the scope.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zelktest {

class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (lowest < 0) return;
    ::close(lowest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    active_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~NoFreeDescriptors() { Release(); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  // Whether opens fail now (checked with a real open).
  bool active() const {
    if (!active_) return false;
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }
  void Release() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    active_ = false;
  }

 private:
  rlimit saved_{};
  bool active_ = false;
};

// This process's open descriptors, counted in /proc/self/fd.
inline int CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

// Lowers the soft RLIMIT_NOFILE while in scope so that it leaves `free`
// descriptors beyond those open now (as the layer's budget counts them);
// a negative count changes nothing. Restored on leaving the scope.
class FewFreeDescriptors {
 public:
  explicit FewFreeDescriptors(int free) {
    if (free < 0 || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int open = CountOpenDescriptors();
    if (open < 0) return;
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(open + free);
    active_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~FewFreeDescriptors() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  FewFreeDescriptors(const FewFreeDescriptors&) = delete;
  FewFreeDescriptors& operator=(const FewFreeDescriptors&) = delete;
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace zelktest
