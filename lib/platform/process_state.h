// What the platform knows about the life of this process and of the library
// in it, which the collector needs in order to leave the host alone when its
// usual teardown would be unsafe.
#pragma once

#include <cstdint>
#include <thread>

namespace zelkplat {

// Which copy of the process image this is: it changes in every child made by
// fork(), _Fork() or a raw clone, with or without fork handlers (on Linux the
// process ID, checked on every call, with a count of fork handler runs in
// case a descendant is given the original's number again). State built under
// another generation belongs to the parent: its locks may be held by threads
// that do not exist in the child, so the child abandons it and builds its
// own. Always 0 on Windows.
std::uint64_t ForkGeneration();

// Within its scope, ForkGeneration() on the calling thread answers from the
// one reading taken when the scope began, instead of asking the kernel on
// every call (a tick asks for each file it reads). For stretches of the
// library's own code that run no host code (no callback, no log record):
// a thread becomes the only thread of a child only through a fork it makes
// itself, so the answer cannot change for it there. One thread holds it at
// a time; a scope that finds it held (or nested) reads as before. Nothing on
// Windows.
class ForkGenerationHeld {
 public:
  ForkGenerationHeld();
  ~ForkGenerationHeld();
  ForkGenerationHeld(const ForkGenerationHeld&) = delete;
  ForkGenerationHeld& operator=(const ForkGenerationHeld&) = delete;

 private:
  [[maybe_unused]] bool owner_ = false;
};

// Blocks every asynchronous signal on the calling thread for the life of the
// scope, so that a thread created inside it starts, and stays, with them
// blocked: the host's handlers then never run on the library's threads.
// Signals a fault raises on the thread itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS) are left as they are. Does nothing on Windows.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked();
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  [[maybe_unused]] unsigned char saved_[128] = {};  // Linux: the caller's signal mask
  [[maybe_unused]] bool restore_ = false;
};

// Gives back what the platform layer holds between the collector's calls:
// on Linux every descriptor it keeps open (/proc and sysfs files, process
// descriptors, GPU counters and files) and its GPU state; the next call that
// needs one opens it again. Uninit calls it once its worker has ended and
// its handles are closed, while no other thread calls into the layer.
// Nothing to give back on Windows.
void ReleaseHeldResources();

// Why this process's processes cannot be looked up by their IDs, as a
// phrase for the log, or null when they can. On Linux: a /proc that belongs
// to another PID namespace (a host that entered a PID namespace of its own
// without mounting its own /proc), where an ID names another process; the
// layer then shows no process figures. Always null on Windows.
const char* ProcessIdsUnusableReason();

// Set by the DLL entry point at DLL_PROCESS_DETACH when FreeLibrary unloads
// the DLL (a null reserved argument; process exit is process_exit.h's): the
// loader lock is held, so a thread cannot finish ending and a join would wait
// for ever. Never set on Linux.
void MarkUnloadingUnderLoaderLock();
bool UnloadingUnderLoaderLock();

// How the collector's worker thread ends. Normally it returns and is joined.
// While the DLL is being unloaded under the loader lock it cannot finish
// ending, so instead it signals that it is done and waits, and the joining
// thread ends it there, where it runs no more code of this library.
class WorkerEnd {
 public:
  WorkerEnd();
  ~WorkerEnd();
  WorkerEnd(const WorkerEnd&) = delete;
  WorkerEnd& operator=(const WorkerEnd&) = delete;

  // The worker's last call: returns at once, unless the library is being
  // unloaded under the loader lock; then it never returns.
  void Finish();
  // Joins `worker`, or, while unloading under the loader lock, waits for its
  // Finish and ends it there. Leaves `worker` not joinable.
  void Join(std::thread& worker);

 private:
  [[maybe_unused]] void* finished_ = nullptr;  // Windows: the event that Finish sets
};

}  // namespace zelkplat
