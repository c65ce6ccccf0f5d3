// Process state on Windows: the flags the DLL entry point sets, and a worker
// that can be ended while the loader lock is held.
#include "platform/process_state.h"

#include <pthread.h>

#include <atomic>

#include "platform/win32_api.h"

namespace zelkplat {
namespace {

std::atomic<bool> g_unloading{false};

// Generous: the worker finishes its tick and writes the final report first.
constexpr DWORD kFinishWaitMs = 30000;

}  // namespace

std::uint64_t ForkGeneration() { return 0; }

ForkGenerationHeld::ForkGenerationHeld() = default;
ForkGenerationHeld::~ForkGenerationHeld() = default;

AsyncSignalsBlocked::AsyncSignalsBlocked() = default;
AsyncSignalsBlocked::~AsyncSignalsBlocked() = default;

// The system holds what the collector opened through handles of its own,
// which the collector closes itself.
void ReleaseHeldResources() {}

const char* ProcessIdsUnusableReason() { return nullptr; }

void MarkUnloadingUnderLoaderLock() { g_unloading.store(true); }
bool UnloadingUnderLoaderLock() { return g_unloading.load(); }

WorkerEnd::WorkerEnd() : finished_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

WorkerEnd::~WorkerEnd() {
  if (finished_ != nullptr) CloseHandle(finished_);
}

void WorkerEnd::Finish() {
  if (!UnloadingUnderLoaderLock() || finished_ == nullptr) return;
  SetEvent(finished_);
  // Ended here by Join; until then this thread only waits, in the system.
  for (;;) Sleep(INFINITE);
}

void WorkerEnd::Join(std::thread& worker) {
  if (!worker.joinable()) return;
  if (!UnloadingUnderLoaderLock() || finished_ == nullptr) {
    worker.join();
    return;
  }
  // The thread would need the loader lock to finish ending: wait until it has
  // done its work, then end it where it waits. It holds no lock there.
  const HANDLE thread = pthread_gethandle(worker.native_handle());
  WaitForSingleObject(finished_, kFinishWaitMs);
  if (thread != nullptr) {
    TerminateThread(thread, 0);
    WaitForSingleObject(thread, kFinishWaitMs);
  }
  worker.detach();
}

}  // namespace zelkplat
