// The base library's diagnostic log: one process-wide object with a level
// threshold and a sink slot. Without a sink (the initial state) every message
// is dropped at the first test, before any formatting. The GPU code reports
// its failures and details here.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/printf_format.h"
#include "platform/win32_api.h"

namespace zelkbase::utils {

// Levels: smaller is more severe.
constexpr std::uint32_t kDebugLogError = 1;
constexpr std::uint32_t kDebugLogWarning = 2;
constexpr std::uint32_t kDebugLogInfo = 3;
constexpr std::uint32_t kDebugLogDebug = 4;

// Receives each formatted message (NUL-terminated), on the thread that logged
// it; must be safe to call from any thread. context is the installer's own.
struct DebugLogSink {
  void (*function)(void* context, std::uint32_t level, const WCHAR* text);
  void* context;
};

class DebugLog {
 public:
  static constexpr std::uint32_t kInitialMaxLevel = kDebugLogInfo;
  static constexpr std::size_t kBufferUnits = 4096;

  constexpr DebugLog() = default;

  // max_level >= level and a sink is set. Callers test this themselves before
  // preparing costly arguments of level 3 and 4 messages.
  bool IsEnabled(std::uint32_t level) const {
    return max_level.load(std::memory_order_relaxed) >= level && sink.load(std::memory_order_acquire) != nullptr;
  }

  // Formats into 4096 bytes, converts through the system code page and hands
  // the text to the sink. Longer messages are cut, still delivered.
  void Log(std::uint32_t level, const char* format, ...) ZELK_PRINTF(3, 4);
  // Formats into 4096 wide units (see FormatWide for %s) and hands it on.
  void Log(std::uint32_t level, const WCHAR* format, ...);

  // Internal (not exported from the shared library): the installer keeps the
  // sink object alive until it removes it with nullptr. Set while no other
  // thread logs, so that a sink is never removed under a running call.
  void SetSink(const DebugLogSink* new_sink) { sink.store(new_sink, std::memory_order_release); }
  const DebugLogSink* GetSink() const { return sink.load(std::memory_order_acquire); }
  void SetMaxLevel(std::uint32_t level) { max_level.store(level, std::memory_order_relaxed); }
  std::uint32_t GetMaxLevel() const { return max_level.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> max_level{kInitialMaxLevel};
  std::atomic<const DebugLogSink*> sink{nullptr};
};

// The process-wide instance, constant-initialised: usable before any code
// runs and never destroyed in a way that matters (its destructor is trivial).
DebugLog& GetDebugLog();

}  // namespace zelkbase::utils
