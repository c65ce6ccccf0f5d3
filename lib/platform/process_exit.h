// Whether the process is ending: set by the DLL's entry point at process exit
// (DLL_PROCESS_DETACH with a non-null reserved argument), read by the
// collector's teardown. Every other thread has then been ended wherever it
// was, so teardown must neither join the worker nor take a lock it may hold.
// Never set on Linux, where unloading runs the ordinary teardown.
#pragma once

#include <atomic>

namespace zelkplat {

inline std::atomic<bool>& ProcessExitingFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline void MarkProcessExiting() { ProcessExitingFlag().store(true); }
inline bool ProcessExiting() { return ProcessExitingFlag().load(); }

}  // namespace zelkplat
