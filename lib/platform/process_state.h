// What the platform knows about the life of this process and of the library
// in it, which the collector needs in order to leave the host alone when its
// usual teardown would be unsafe.
#pragma once

#include <thread>

namespace zelkplat {

// How many times this process's ancestry was copied by fork() since the
// library was loaded: 0 in the process that loaded it, one more in each forked
// child (a fork handler only counts). State built under an older generation
// belongs to the parent: its locks may be held by threads that do not exist in
// the child, so the child abandons it and builds its own. Always 0 on Windows.
unsigned ForkGeneration();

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
