// The Linux layer's table of kernel-object handles (process, token, device),
// with the Windows conventions: values are multiples of 4, the current-process
// pseudo-handle is -1, and CloseHandle works for every kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/nt_records.h"
#include "platform/win32_api.h"
#include "platform/linux/toolkit/kept_files.h"

namespace zelkplat::linux_layer::internal {

enum class HandleKind : std::uint8_t { kProcess, kToken, kDevice };

// What every handle to one process shares: its /proc/<pid>/stat descriptor,
// kept when the budget allows (kept_files.h), which names that process and
// not the number (once the process is reaped a read fails with ESRCH, even
// when the PID is in use again), and what the last reading found.
struct ProcessLink {
  KeptDescriptor stat;
  std::uint64_t roots = 0;  // RootsGeneration() of the open (tests change roots)
  // A process that /proc does not show us (mounted hidepid, or another PID
  // namespace's /proc): it lives, but its figures cannot be read. Its
  // liveness comes from the kernel by its ID (its pidfd, or kill(pid, 0)).
  bool unreadable = false;
  // Under liveness_lock: a pidfd of the process, kept while the budget has
  // room for it, which answers the clean-up's question with one poll; for an
  // unreadable process its one descriptor. pidfd_tried: opened or refused once.
  std::mutex liveness_lock;
  KeptDescriptor pidfd;
  bool pidfd_tried = false;
  // Under liveness_lock: the pidfs inode of the process (device and number,
  // 0 while not known), which names it for the system's life: without a
  // kept pidfd the clean-up asks a pidfd opened for the question alone.
  std::uint64_t pidfs_dev = 0;
  std::uint64_t pidfs_ino = 0;
  // Under the table lock: an end that a reading of the process saw (2
  // exited, 3 gone, for good; 0 none), which an open of the same PID
  // answers from instead of reading again.
  std::uint8_t seen = 0;
  std::atomic<std::uint32_t> refs{1};  // LinkRef's count
};

// A counted reference to a ProcessLink; the last one closes its descriptor.
// Intrusive and without virtual functions, so that nothing here needs the
// dynamic type checks that a sanitizer cannot make without a free descriptor.
class LinkRef {
 public:
  LinkRef() = default;
  static LinkRef Make() { return LinkRef(new ProcessLink); }
  LinkRef(const LinkRef& other) : link_(other.link_) {
    if (link_ != nullptr) link_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  LinkRef(LinkRef&& other) noexcept : link_(other.link_) { other.link_ = nullptr; }
  LinkRef& operator=(LinkRef other) noexcept {
    ProcessLink* held = link_;
    link_ = other.link_;
    other.link_ = held;
    return *this;
  }
  ~LinkRef() {
    if (link_ != nullptr && link_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete link_;
  }
  ProcessLink* get() const { return link_; }
  ProcessLink* operator->() const { return link_; }
  explicit operator bool() const { return link_ != nullptr; }

 private:
  explicit LinkRef(ProcessLink* link) : link_(link) {}
  ProcessLink* link_ = nullptr;
};

// A process handle is bound to one process, not to a reusable PID number:
// the PID together with the process start time (clock ticks since boot).
struct ProcessObject {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  DWORD access = 0;
  bool has_last_times = false;
  zelkplat::nt::KERNEL_USER_TIMES last_times{};  // returned once the process is gone
  bool has_exit_code = false;
  DWORD exit_code = 0;  // seen while the process was a zombie
  // What the open's own reading found (0: nothing kept): the first wait of no
  // time on the new handle answers from it instead of reading /proc again, so
  // the common "open, wait 0, close" liveness check costs one read.
  std::uint8_t state_at_open = 0;
  LinkRef link;  // never null for a process handle
};

struct DeviceObject {
  int kind = 0;              // meaning is the drive layer's own
  std::uint32_t number = 0;  // disk or volume index
  char name[32] = {};        // the block device it stands for
};

struct HandleObject {
  HandleKind kind = HandleKind::kToken;
  ProcessObject process;
  DeviceObject device;
};

// Adds an object and returns its handle (never null, never -1).
HANDLE InsertHandle(const HandleObject& object);
// Copies into out a process object that a handle still held for pid refers
// to; false when no process handle for pid is held. While one is held, the
// PID stands for that process, as a held handle keeps a PID from being
// reused on Windows. seen gets the end the link's readings saw, if any.
bool FindHeldProcess(std::uint32_t pid, ProcessObject& out, std::uint8_t& seen);
// Removes and reports whether the handle was known.
bool EraseHandle(HANDLE handle);

// Runs fn(HandleObject&) under the table lock when the handle is known and of the
// given kind; returns false otherwise. fn must not call back into the table.
template <class Fn>
bool WithHandle(HANDLE handle, HandleKind kind, Fn&& fn);

// Implementation details.
std::mutex& HandleTableLock();
HandleObject* FindHandleLocked(HANDLE handle);

template <class Fn>
bool WithHandle(HANDLE handle, HandleKind kind, Fn&& fn) {
  std::lock_guard<std::mutex> guard(HandleTableLock());
  HandleObject* object = FindHandleLocked(handle);
  if (object == nullptr || object->kind != kind) return false;
  fn(*object);
  return true;
}

inline HANDLE CurrentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

}  // namespace zelkplat::linux_layer::internal
