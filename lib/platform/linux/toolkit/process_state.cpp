// Process state on Linux: fork generations; there is no loader lock and no
// notification at process exit.
#include "platform/process_state.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

namespace zelkplat {
namespace {

std::atomic<unsigned> g_fork_generation{0};

// Runs in the child, where only async-signal-safe work is allowed: count.
void OnForkChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct ForkWatch {
  ForkWatch() { pthread_atfork(nullptr, nullptr, &OnForkChild); }
};
const ForkWatch g_fork_watch;

// The thread in a ForkGenerationHeld scope (0: none) and the generation it
// read. Only that thread writes or uses the generation. In a child, the slot
// may name a parent's thread: no thread of the child matches it, except one
// built later on a reclaimed stack, which the fork handler count (part of
// the generation) tells apart; _Fork() and a raw clone reclaim no stack.
std::atomic<pthread_t> g_held_thread{0};
std::atomic<std::uint64_t> g_held_generation{0};

std::uint64_t AskedGeneration(unsigned handlers) {
  // getpid() asks the kernel, so it is right after _Fork() or a raw clone too.
  return static_cast<std::uint64_t>(handlers) << 32 | static_cast<std::uint32_t>(::getpid());
}

}  // namespace

std::uint64_t ForkGeneration() {
  const unsigned handlers = g_fork_generation.load(std::memory_order_relaxed);
  if (g_held_thread.load(std::memory_order_relaxed) == pthread_self()) {
    const std::uint64_t held = g_held_generation.load(std::memory_order_relaxed);
    if ((held >> 32) == handlers) return held;
  }
  return AskedGeneration(handlers);
}

ForkGenerationHeld::ForkGenerationHeld() {
  pthread_t holder = g_held_thread.load();
  if (holder == pthread_self()) return;  // nested: the outer scope answers
  const std::uint64_t mine = AskedGeneration(g_fork_generation.load(std::memory_order_relaxed));
  // A holder of another generation was a parent's thread: the slot is free.
  if (holder != 0 && g_held_generation.load() == mine) return;
  if (!g_held_thread.compare_exchange_strong(holder, pthread_self())) return;
  g_held_generation.store(mine, std::memory_order_relaxed);
  owner_ = true;
}

ForkGenerationHeld::~ForkGenerationHeld() {
  pthread_t self = pthread_self();
  if (owner_) g_held_thread.compare_exchange_strong(self, 0);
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

void MarkUnloadingUnderLoaderLock() {}
bool UnloadingUnderLoaderLock() { return false; }

WorkerEnd::WorkerEnd() = default;
WorkerEnd::~WorkerEnd() = default;
void WorkerEnd::Finish() {}
void WorkerEnd::Join(std::thread& worker) {
  if (worker.joinable()) worker.join();
}

}  // namespace zelkplat
