// The collector's message path: a prefix with process ID, thread ID and local
// time, then the rotating log file and the host callback.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "zelkperf_collect.h"
#include "platform/printf_format.h"
#include "platform/win32_api.h"

namespace spdlog {
class logger;
}

namespace zelkperf {

class CollectorLog {
 public:
  CollectorLog();
  ~CollectorLog();

  // Creates the rotating file logger for the file at `path` (UTF-16, as the
  // host gave it). Returns false with the reason in error when the file
  // cannot be opened.
  bool SetUpLogger(const std::basic_string<WCHAR>& path, std::string& error);
  void SetCallback(HostCallback callback) { host_callback.store(callback, std::memory_order_release); }
  // Flushes every sink and releases the logger; the file closes once no
  // message that is being written on another thread still holds it.
  void FlushAndRelease();
  bool HasLogger() const;

  // True while the calling thread runs the host callback (of any collector).
  static bool InsideCallback();
  // Takes the calling thread's thread-local storage of the library and of the
  // C++ runtime (what a first thrown exception needs), so that later use
  // allocates nothing: the worker calls it first.
  static void PrepareThread();

  // "[pid][tid][hh:mm:ss.mmm]: " for this moment and thread.
  static std::string MessagePrefix();
  // printf-style body; names and other texts are arguments, never formats.
  void LogFormatted(const char* format, ...) ZELK_PRINTF(2, 3);
  // Ready text, appended to the prefix unchanged.
  void LogText(const std::string& text);
  // The complete message to the file, then to the callback. A message emitted
  // while this thread already runs the callback goes to the file only, so a
  // callback that logs (through Configure) cannot recurse. Nothing is ever
  // written to the host's stdout or stderr: a file that stops taking records
  // is noted once in the debug-output log, and once more when it takes them
  // again.
  void EmitLine(const std::string& message);

 private:
  // Messages may be emitted on any thread (Configure) while Init or Uninit
  // replaces these: the callback is an atomic pointer, and the logger is read
  // and replaced only with the atomic shared_ptr operations, so that a message
  // being written keeps its logger alive.
  std::atomic<HostCallback> host_callback{nullptr};
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace zelkperf
