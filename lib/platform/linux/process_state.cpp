// Process state on Linux: fork generations; there is no loader lock and no
// notification at process exit.
#include "platform/process_state.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "platform/linux/graphics.h"
#include "platform/linux/kept_files.h"
#include "platform/linux/proc_sys.h"

namespace zelkplat {
namespace {

std::atomic<unsigned> g_fork_generation{0};

// Runs in the child, where only async-signal-safe work is allowed: count.
void OnForkChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct ForkWatch {
  ForkWatch() { pthread_atfork(nullptr, nullptr, &OnForkChild); }
};
const ForkWatch g_fork_watch;

}  // namespace

std::uint64_t ForkGeneration() {
  // getpid() asks the kernel, so it is right after _Fork() or a raw clone too.
  return static_cast<std::uint64_t>(g_fork_generation.load(std::memory_order_relaxed)) << 32 |
         static_cast<std::uint32_t>(::getpid());
}

static_assert(sizeof(sigset_t) <= 128, "the saved mask must fit");

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  sigset_t blocked;
  sigfillset(&blocked);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, fault);
  sigset_t saved;
  if (pthread_sigmask(SIG_BLOCK, &blocked, &saved) != 0) return;
  std::memcpy(saved_, &saved, sizeof(saved));
  restore_ = true;
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
  if (!restore_) return;
  sigset_t saved;
  std::memcpy(&saved, saved_, sizeof(saved));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void ReleaseHeldResources() {
  linux_layer::internal::ReleaseGraphics();
  linux_layer::internal::CloseKeptDescriptors();
}

const char* ProcessIdsUnusableReason() {
  return linux_layer::internal::ProcShowsOurNamespace() ? nullptr
                                                        : "/proc shows the processes of another PID namespace";
}

void MarkUnloadingUnderLoaderLock() {}
bool UnloadingUnderLoaderLock() { return false; }

WorkerEnd::WorkerEnd() = default;
WorkerEnd::~WorkerEnd() = default;
void WorkerEnd::Finish() {}
void WorkerEnd::Join(std::thread& worker) {
  if (worker.joinable()) worker.join();
}

}  // namespace zelkplat
