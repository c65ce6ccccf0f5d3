#include "platform/linux/toolkit/kept_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/linux/toolkit/clock.h"
#include "platform/linux/toolkit/lasting.h"
#include "platform/linux/toolkit/proc_sys.h"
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

void Unmark(int fd) { g_kept_bits[fd / kWordBits].fetch_and(~(1ull << (fd % kWordBits)), std::memory_order_release); }

// What the layer knows of each number it keeps: which open holds it (a serial
// that no other open shares; 0 when none) and the identity of the file it
// opened. The slots come in blocks allocated on first use of their numbers
// and kept for the process's life; a forked child reads them without a lock.
struct Slot {
  std::atomic<std::uint64_t> serial{0};
  std::atomic<std::uint64_t> dev{0};
  std::atomic<std::uint64_t> ino{0};
};
constexpr int kSlotsPerBlock = 1024;
std::atomic<Slot*> g_slot_blocks[kMaxKeptFd / kSlotsPerBlock];
std::atomic<std::uint64_t> g_next_serial{1};

Slot* SlotOf(int fd) {
  Slot* block = g_slot_blocks[fd / kSlotsPerBlock].load(std::memory_order_acquire);
  return block != nullptr ? block + fd % kSlotsPerBlock : nullptr;
}

Slot* MakeSlot(int fd) {
  std::atomic<Slot*>& entry = g_slot_blocks[fd / kSlotsPerBlock];
  Slot* block = entry.load(std::memory_order_acquire);
  if (block == nullptr) {
    // Zeroed memory is a block of free slots (atomics of integers).
    auto* fresh = static_cast<Slot*>(std::calloc(kSlotsPerBlock, sizeof(Slot)));
    if (fresh == nullptr) return nullptr;
    if (entry.compare_exchange_strong(block, fresh, std::memory_order_acq_rel)) {
      block = fresh;
    } else {
      std::free(fresh);
    }
  }
  return block + fd % kSlotsPerBlock;
}

// Whether fd names the file the slot recorded (async-signal-safe).
bool SameFile(int fd, std::uint64_t dev, std::uint64_t ino) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev &&
         static_cast<std::uint64_t>(st.st_ino) == ino;
}

// Takes the number back from the open that holds it (serial), so that no
// other thread also lets it go; false when that open no longer holds it.
bool Release(int fd, std::uint64_t serial, std::uint64_t& dev, std::uint64_t& ino) {
  Slot* slot = SlotOf(fd);
  if (slot == nullptr) return false;
  dev = slot->dev.load(std::memory_order_relaxed);
  ino = slot->ino.load(std::memory_order_relaxed);
  std::uint64_t expected = serial;
  if (!slot->serial.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return false;
  Unmark(fd);
  return true;
}

// Runs in a forked child before it returns from fork(), where only
// async-signal-safe calls are allowed: atomics, fstat and close(). A bit is
// set only while its descriptor is the layer's, and a number whose file
// changed (the host's since) is left open; a descriptor caught between open
// and marking stays open (harmless).
void DropKeptInChild() {
  const int highest = g_highest_kept.load(std::memory_order_acquire);
  for (int word = 0; highest >= 0 && word <= highest / kWordBits; ++word) {
    std::uint64_t bits = g_kept_bits[word].exchange(0);
    while (bits != 0) {
      const int bit = __builtin_ctzll(bits);
      bits &= bits - 1;
      const int fd = word * kWordBits + bit;
      Slot* slot = SlotOf(fd);
      if (slot == nullptr || slot->serial.exchange(0) == 0) continue;
      if (SameFile(fd, slot->dev.load(), slot->ino.load())) ::close(fd);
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
  const std::uint64_t soft =
      soft_limit == RLIM_INFINITY ? static_cast<std::uint64_t>(kMaxKeptFd) : static_cast<std::uint64_t>(soft_limit);
  const std::uint64_t free = soft > host_open ? soft - host_open : 0;
  std::uint64_t budget = free / 4;
  if (use != KeptUse::kSystemFile) budget = budget > kSystemFileRoom ? budget - kSystemFileRoom : 0;
  // The clean-up's pidfds take second place to the per-tick descriptors.
  if (use == KeptUse::kLiveness) budget /= 2;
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
  if (use != KeptUse::kSystemFile && g_give_back.load() != 0) return false;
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
    : fd_(other.fd_), use_(other.use_), generation_(other.generation_), serial_(other.serial_) {
  other.fd_ = -1;
}

KeptDescriptor& KeptDescriptor::operator=(KeptDescriptor&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.fd_;
    use_ = other.use_;
    generation_ = other.generation_;
    serial_ = other.serial_;
    other.fd_ = -1;
  }
  return *this;
}

// Records fd, opened under a place reserved in the budget, as this object's.
int KeptDescriptor::Keep(int fd) {
  struct stat st;
  Slot* slot = fd < kMaxKeptFd && ::fstat(fd, &st) == 0 ? MakeSlot(fd) : nullptr;
  if (slot == nullptr) {
    ::close(fd);
    Unreserve();
    return 0;
  }
  const std::uint64_t serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  slot->dev.store(static_cast<std::uint64_t>(st.st_dev), std::memory_order_relaxed);
  slot->ino.store(static_cast<std::uint64_t>(st.st_ino), std::memory_order_relaxed);
  slot->serial.store(serial, std::memory_order_release);
  Mark(fd);
  fd_ = fd;
  generation_ = ForkGeneration();
  serial_ = serial;
  if (use_ != KeptUse::kSystemFile) g_kept_process_count.fetch_add(1);
  return 1;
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
  return Keep(fd);
}

int KeptDescriptor::OpenPidfd(std::uint32_t pid, KeptUse use) {
  Reset();
  use_ = use;
#ifdef SYS_pidfd_open
  if (!Reserve(use)) return 0;
  // A pidfd is close-on-exec from the start.
  const int fd = OpenPidfdOf(pid);
  if (fd < 0) {
    const int error = errno;
    Unreserve();
    errno = error;
    return -1;
  }
  return Keep(fd);
#else
  (void)pid;
  (void)use;
  errno = ENOSYS;
  return -1;
#endif
}

int KeptDescriptor::get() const {
  if (fd_ < 0 || generation_ != ForkGeneration()) return -1;
  const Slot* slot = SlotOf(fd_);
  return slot != nullptr && slot->serial.load(std::memory_order_acquire) == serial_ ? fd_ : -1;
}

void KeptDescriptor::Reset() {
  if (fd_ < 0) return;
  // In a forked child the descriptor was closed by the fork handler, and its
  // number may since be someone else's; so may it be after Uninit gave it
  // back, or when the host took the number.
  std::uint64_t dev = 0, ino = 0;
  if (generation_ == ForkGeneration() && Release(fd_, serial_, dev, ino)) {
    if (SameFile(fd_, dev, ino)) ::close(fd_);
    Unreserve();
    if (use_ != KeptUse::kSystemFile) g_kept_process_count.fetch_sub(1);
  }
  fd_ = -1;
}

bool KeptDescriptor::Confirm() const {
  if (get() < 0) return false;
  const Slot* slot = SlotOf(fd_);
  if (SameFile(fd_, slot->dev.load(std::memory_order_relaxed), slot->ino.load(std::memory_order_relaxed))) {
    return true;
  }
  std::uint64_t dev = 0, ino = 0;
  if (Release(fd_, serial_, dev, ino)) {
    Unreserve();
    if (use_ != KeptUse::kSystemFile) g_kept_process_count.fetch_sub(1);
  }
  return false;
}

bool KeptDescriptor::GiveBackIfOverBudget() {
  if (use_ == KeptUse::kSystemFile || !valid()) return false;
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

long KeptFile::Read(const char* path, char* buffer, std::size_t capacity) { return ReadOnce(path, buffer, capacity); }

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

namespace {

// At unload (or exit) every kept descriptor is closed and the slot blocks are
// given back. Constant-initialised, so destroyed after the collector, whose
// teardown ends the threads that read through them (lasting.h); objects of
// the layer destroyed later find no slot and close nothing twice.
struct SlotBlocks {
  constexpr SlotBlocks() = default;
  ~SlotBlocks() {
    CloseKeptDescriptors();
    for (std::atomic<Slot*>& block : g_slot_blocks) std::free(block.exchange(nullptr));
  }
};
const SlotBlocks g_slot_blocks_release;

}  // namespace

void CloseKeptDescriptors() {
  const int highest = g_highest_kept.load(std::memory_order_acquire);
  for (int word = 0; highest >= 0 && word <= highest / kWordBits; ++word) {
    std::uint64_t bits = g_kept_bits[word].load(std::memory_order_acquire);
    while (bits != 0) {
      const int bit = __builtin_ctzll(bits);
      bits &= bits - 1;
      const int fd = word * kWordBits + bit;
      Slot* slot = SlotOf(fd);
      if (slot == nullptr) continue;
      const std::uint64_t serial = slot->serial.load(std::memory_order_acquire);
      std::uint64_t dev = 0, ino = 0;
      if (serial == 0 || !Release(fd, serial, dev, ino)) continue;
      if (SameFile(fd, dev, ino)) ::close(fd);
      Unreserve();
    }
  }
  // Every per-process descriptor went with them; their owners find no slot.
  g_kept_process_count.store(0);
  g_give_back.store(0);
}

bool IsKeptDescriptor(int fd) {
  if (fd < 0 || fd >= kMaxKeptFd) return false;
  return (g_kept_bits[fd / kWordBits].load() >> (fd % kWordBits)) & 1u;
}

}  // namespace zelkplat::linux_layer::internal
