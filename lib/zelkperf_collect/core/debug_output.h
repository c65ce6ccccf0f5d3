// Field diagnosis: when ZELKPERF_COLLECT_DEBUG names a level (1 error to
// 4 debug) at Init, the base library's debug-output log is written into the
// collector's log, each message with the usual prefix. Unset, that log keeps
// discarding everything, as it does by default.
#pragma once

#include <cstdint>

#include "base/debug_log.h"
#include "zelkperf_collect/log/collector_log.h"

namespace zelkperf {

constexpr char kDebugEnvironmentVariable[] = "ZELKPERF_COLLECT_DEBUG";

// The level a variable's value names: "1" to "4"; 0 for anything else
// (unset, empty, other numbers, other text).
std::uint32_t ParseDebugLevel(const char* value);

class DebugOutput {
 public:
  DebugOutput() = default;
  ~DebugOutput() { Remove(); }
  DebugOutput(const DebugOutput&) = delete;
  DebugOutput& operator=(const DebugOutput&) = delete;

  // Host thread, while no worker runs. Installs the sink for level (1 to 4)
  // writing into log, which must outlive it; level 0 installs nothing.
  void Install(CollectorLog& log, std::uint32_t level);
  // Installs from the environment variable; true when a sink was installed.
  bool InstallFromEnvironment(CollectorLog& log);
  // Removes this object's sink (if it is still the installed one) and gives
  // the threshold back. Host thread, while no worker runs.
  void Remove();
  bool installed() const { return active; }

 private:
  static void Write(void* context, std::uint32_t level, const WCHAR* text);

  zelkbase::utils::DebugLogSink sink{nullptr, nullptr};
  std::uint32_t previous_level = zelkbase::utils::DebugLog::kInitialMaxLevel;
  bool active = false;
};

}  // namespace zelkperf
