#include "platform/linux/kept_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/linux/clock.h"
#include "platform/linux/lasting.h"
#include "platform/linux/proc_sys.h"
#include "platform/process_state.h"

namespace zelkplat::linux_layer::internal {
namespace {

// Descriptor numbers the layer may keep: the kernel's default ceiling
// (fs.nr_open). One bit each, so that a forked child can find and close them
// without a lock; the bits stay untouched (and take no memory) above the
// highest number used.
constexpr int kMaxKeptFd = 1 << 20;
constexpr int kWordBits = 64;
std::atomic<std::uint64_t> g_kept_bits[kMaxKeptFd / kWordBits];
std::atomic<int> g_highest_kept{-1};
std::atomic<std::size_t> g_kept_count{0};
std::atomic<std::size_t> g_kept_process_count{0};  // of them, per-process ones
// Per-process descriptors still to be given back after the limit was lowered.
std::atomic<std::size_t> g_give_back{0};

// Per-process descriptors leave this many of the budget to system files.
constexpr std::size_t kSystemFileRoom = 16;
// The host's open descriptors are counted again after this long.
constexpr std::uint64_t kRecountNs = 20'000'000;
// A kept file the budget refused asks again after this long.
constexpr std::uint64_t kRetryNs = 1'000'000'000;
// The soft limit is looked at again after this long.
constexpr std::uint64_t kLimitCheckNs = 1'000'000'000;

void Mark(int fd) {
  g_kept_bits[fd / kWordBits].fetch_or(1ull << (fd % kWordBits), std::memory_order_release);
  int highest = g_highest_kept.load(std::memory_order_relaxed);
  while (fd > highest && !g_highest_kept.compare_exchange_weak(highest, fd)) {
  }
}

void Unmark(int fd) {
  g_kept_bits[fd / kWordBits].fetch_and(~(1ull << (fd % kWordBits)), std::memory_order_release);
}

// Runs in a forked child before it returns from fork(), where only
// async-signal-safe calls are allowed: atomics and close(). A bit is set only
// while its descriptor is open and the layer's, so nothing of the host's is
// closed; a descriptor caught between open and marking stays open (harmless).
void DropKeptInChild() {
  const int highest = g_highest_kept.load(std::memory_order_acquire);
  for (int word = 0; highest >= 0 && word <= highest / kWordBits; ++word) {
    std::uint64_t bits = g_kept_bits[word].exchange(0);
    while (bits != 0) {
      const int bit = __builtin_ctzll(bits);
      bits &= bits - 1;
      ::close(word * kWordBits + bit);
    }
  }
  g_kept_count.store(0);
  g_kept_process_count.store(0);
  g_give_back.store(0);
}

struct ForkWatch {
  ForkWatch() { pthread_atfork(nullptr, nullptr, &DropKeptInChild); }
};
const ForkWatch g_fork_watch;

// The host's open descriptors (ours left out), counted from /proc/self/fd
// at most every kRecountNs, and again whenever the soft limit changes.
struct HostCount {
  std::mutex lock;
  std::uint64_t counted_ns = 0;
  rlim_t soft_at_count = 0;
  bool counted = false;
  std::size_t host_open = 0;
};
Lasting<HostCount> g_host;

bool CountHostDescriptors(std::size_t& out) {
  // The real /proc, whatever root the tests gave the layer.
  const Descriptor owned(OpenDirectory("/proc/self/fd"));
  const int dir = owned.get();
  if (dir < 0) return false;
  std::size_t open = 0;
  const bool ok = ForEachDirEntry(dir, [&](const DirEntry&) {
    ++open;
    return true;
  });
  if (!ok) return false;
  const std::size_t ours = g_kept_count.load() + 1;  // the directory's own
  out = open > ours ? open - ours : 0;
  return true;
}

std::atomic<std::uint64_t> g_limit_checked_ns{0};

// A quarter of what the soft limit leaves free of the host's, less the
// system files' room for a per-process descriptor.
std::uint64_t BudgetOf(rlim_t soft_limit, std::size_t host_open, KeptUse use) {
  const std::uint64_t soft = soft_limit == RLIM_INFINITY ? static_cast<std::uint64_t>(kMaxKeptFd)
                                                         : static_cast<std::uint64_t>(soft_limit);
  const std::uint64_t free = soft > host_open ? soft - host_open : 0;
  std::uint64_t budget = free / 4;
  if (use == KeptUse::kProcess) budget = budget > kSystemFileRoom ? budget - kSystemFileRoom : 0;
  return budget;
}

// Counts the host's descriptors again when due (always when the limit
// changed since the last count). False when they cannot be counted.
bool HostOpenLocked(HostCount& h, rlim_t soft, bool recount_when_old, std::size_t& host_open) {
  const std::uint64_t now = SystemMonotonicNs();
  if (!h.counted || h.soft_at_count != soft || (recount_when_old && now - h.counted_ns >= kRecountNs)) {
    if (!CountHostDescriptors(h.host_open)) return false;
    h.counted = true;
    h.counted_ns = now;
    h.soft_at_count = soft;
  }
  host_open = h.host_open;
  return true;
}

// Takes one place in the budget; false when it is spent.
bool Reserve(KeptUse use) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  std::size_t host_open = 0;
  {
    HostCount& h = g_host.Get();
    std::lock_guard<std::mutex> guard(h.lock);
    if (!HostOpenLocked(h, limit.rlim_cur, true, host_open)) return false;
  }
  // Descriptors still being given back hold places the budget no longer has.
  if (use == KeptUse::kProcess && g_give_back.load() != 0) return false;
  const std::uint64_t budget = BudgetOf(limit.rlim_cur, host_open, use);
  std::size_t kept = g_kept_count.load();
  do {
    if (kept + 1 > budget) return false;
  } while (!g_kept_count.compare_exchange_weak(kept, kept + 1));
  return true;
}

void Unreserve() { g_kept_count.fetch_sub(1); }

std::atomic<std::size_t> g_read_chunk{0};

std::size_t Chunk(std::size_t asked) {
  const std::size_t chunk = g_read_chunk.load(std::memory_order_relaxed);
  return chunk != 0 && chunk < asked ? chunk : asked;
}

// One pread, retried when interrupted.
ssize_t PreadAt(int fd, char* buffer, std::size_t asked, off_t offset) {
  ssize_t r;
  do {
    r = ::pread(fd, buffer, Chunk(asked), offset);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

KeptDescriptor::KeptDescriptor(KeptDescriptor&& other) noexcept
    : fd_(other.fd_), use_(other.use_), generation_(other.generation_) {
  other.fd_ = -1;
}

KeptDescriptor& KeptDescriptor::operator=(KeptDescriptor&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.fd_;
    use_ = other.use_;
    generation_ = other.generation_;
    other.fd_ = -1;
  }
  return *this;
}

int KeptDescriptor::Open(const char* path, KeptUse use) {
  Reset();
  use_ = use;
  if (!Reserve(use)) return 0;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    Unreserve();
    errno = error;
    return -1;
  }
  if (fd >= kMaxKeptFd) {
    ::close(fd);
    Unreserve();
    return 0;
  }
  Mark(fd);
  fd_ = fd;
  generation_ = ForkGeneration();
  if (use == KeptUse::kProcess) g_kept_process_count.fetch_add(1);
  return 1;
}

int KeptDescriptor::get() const { return fd_ >= 0 && generation_ == ForkGeneration() ? fd_ : -1; }

void KeptDescriptor::Reset() {
  if (fd_ < 0) return;
  // In a forked child the descriptor was closed by the fork handler, and its
  // number may since be someone else's.
  if (generation_ == ForkGeneration()) {
    Unmark(fd_);
    ::close(fd_);
    Unreserve();
    if (use_ == KeptUse::kProcess) g_kept_process_count.fetch_sub(1);
  }
  fd_ = -1;
}

bool KeptDescriptor::GiveBackIfOverBudget() {
  if (use_ != KeptUse::kProcess || !valid()) return false;
  std::size_t asked = g_give_back.load(std::memory_order_relaxed);
  do {
    if (asked == 0) return false;
  } while (!g_give_back.compare_exchange_weak(asked, asked - 1));
  Reset();
  return true;
}

long KeptDescriptor::ReadAt0(char* buffer, std::size_t capacity) const {
  const int fd = get();
  if (fd < 0 || capacity == 0) {
    errno = EBADF;
    return -1;
  }
  const ssize_t r = PreadAt(fd, buffer, capacity - 1, 0);
  if (r < 0) return -1;
  buffer[r] = '\0';
  return static_cast<long>(r);
}

int KeptFile::Descriptor(const char* path, bool& open_failed) {
  open_failed = false;
  if (fd_.valid() && roots_ != RootsGeneration()) fd_.Reset();
  if (!fd_.valid()) {
    const std::uint64_t now = SystemMonotonicNs();
    if (!refused_ || now - refused_ns_ >= kRetryNs) {
      const int opened = fd_.Open(path, KeptUse::kSystemFile);
      refused_ = opened == 0;
      refused_ns_ = now;
      if (opened < 0) {
        open_failed = true;  // no such file, or no descriptor to open it with
        return -1;
      }
      roots_ = RootsGeneration();
    }
  }
  return fd_.get();
}

long KeptFile::ReadOnce(const char* path, char* buffer, std::size_t capacity) {
  CheckDescriptorLimit();
  bool open_failed = false;
  if (Descriptor(path, open_failed) >= 0) {
    const long n = fd_.ReadAt0(buffer, capacity);
    if (n >= 0) return n;
    fd_.Reset();  // a file that went (a device removed): read it as it is now
  } else if (open_failed) {
    return -1;
  }
  return ReadSmallFile(path, buffer, capacity);
}

long KeptFile::ReadToEnd(const char* path, std::vector<char>& buffer, std::size_t limit) {
  CheckDescriptorLimit();
  if (buffer.size() < 2) buffer.resize(4096);
  bool open_failed = false;
  const int fd = Descriptor(path, open_failed);
  if (fd >= 0) {
    std::size_t total = 0;
    for (;;) {
      if (total + 1 >= buffer.size()) {
        if (buffer.size() >= limit) break;
        buffer.resize(buffer.size() * 2);
      }
      const ssize_t r = PreadAt(fd, buffer.data() + total, buffer.size() - 1 - total, static_cast<off_t>(total));
      if (r < 0) {
        total = 0;
        break;
      }
      if (r == 0) break;
      total += static_cast<std::size_t>(r);
    }
    if (total > 0) {
      buffer[total] = '\0';
      return static_cast<long>(total);
    }
    fd_.Reset();  // a file that went, or reads nothing: read it as it is now
  } else if (open_failed) {
    return -1;
  }
  return ReadWholeFile(path, buffer, limit);
}

long KeptFile::Read(const char* path, std::vector<char>& buffer, std::size_t limit) {
  if (buffer.size() < 2) buffer.resize(4096);
  for (;;) {
    const long n = ReadOnce(path, buffer.data(), buffer.size());
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) <= buffer.size() / 2 || buffer.size() >= limit) return n;
    buffer.resize(buffer.size() * 2);
  }
}

long KeptFile::Read(const char* path, char* buffer, std::size_t capacity) {
  return ReadOnce(path, buffer, capacity);
}

void CheckDescriptorLimit() {
  const std::uint64_t now = SystemMonotonicNs();
  std::uint64_t last = g_limit_checked_ns.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kLimitCheckNs) return;
  if (!g_limit_checked_ns.compare_exchange_strong(last, now)) return;  // another thread looks
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  std::size_t host_open = 0;
  {
    HostCount& h = g_host.Get();
    std::lock_guard<std::mutex> guard(h.lock);
    if (!h.counted) return;  // nothing kept yet
    // The host's descriptors are counted again only when the limit changed.
    if (!HostOpenLocked(h, limit.rlim_cur, false, host_open)) return;
  }
  const std::uint64_t budget = BudgetOf(limit.rlim_cur, host_open, KeptUse::kSystemFile);
  const std::size_t kept = g_kept_count.load();
  const std::size_t over = kept > budget ? static_cast<std::size_t>(kept - budget) : 0;
  const std::size_t processes = g_kept_process_count.load();
  g_give_back.store(over < processes ? over : processes);
}

void SetKeptReadChunkForTesting(std::size_t bytes) { g_read_chunk.store(bytes); }

std::size_t KeptDescriptorCount() { return g_kept_count.load(); }

bool IsKeptDescriptor(int fd) {
  if (fd < 0 || fd >= kMaxKeptFd) return false;
  return (g_kept_bits[fd / kWordBits].load() >> (fd % kWordBits)) & 1u;
}

}  // namespace zelkplat::linux_layer::internal
