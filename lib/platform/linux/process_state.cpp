// Process state on Linux: fork generations; there is no loader lock and no
// notification at process exit.
#include "platform/process_state.h"

#include <pthread.h>

#include <atomic>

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

unsigned ForkGeneration() { return g_fork_generation.load(std::memory_order_relaxed); }

void MarkUnloadingUnderLoaderLock() {}
bool UnloadingUnderLoaderLock() { return false; }

WorkerEnd::WorkerEnd() = default;
WorkerEnd::~WorkerEnd() = default;
void WorkerEnd::Finish() {}
void WorkerEnd::Join(std::thread& worker) {
  if (worker.joinable()) worker.join();
}

}  // namespace zelkplat
