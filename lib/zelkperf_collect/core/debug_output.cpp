#include "zelkperf_collect/core/debug_output.h"

#include <string>

#include "base/text.h"

namespace zelkperf {

std::uint32_t ParseDebugLevel(const char* value) {
  if (value == nullptr || value[0] < '1' || value[0] > '4' || value[1] != '\0') return 0;
  return static_cast<std::uint32_t>(value[0] - '0');
}

void DebugOutput::Install(CollectorLog& log, std::uint32_t level) {
  if (level < zelkbase::utils::kDebugLogError || level > zelkbase::utils::kDebugLogDebug) return;
  Remove();
  zelkbase::utils::DebugLog& debug_log = zelkbase::utils::GetDebugLog();
  sink.function = &DebugOutput::Write;
  sink.context = &log;
  previous_level = debug_log.GetMaxLevel();
  debug_log.SetMaxLevel(level);
  debug_log.SetSink(&sink);
  active = true;
}

bool DebugOutput::InstallFromEnvironment(CollectorLog& log) {
  // The process environment itself, not a C runtime's copy of it: on
  // Windows that copy is taken when the runtime starts, so a host that sets
  // the variable later, before loading the library, would go unheard.
  char value[8];
  const DWORD length = GetEnvironmentVariableA(kDebugEnvironmentVariable, value, sizeof(value));
  Install(log, ParseDebugLevel(length > 0 && length < sizeof(value) ? value : nullptr));
  return active;
}

void DebugOutput::Remove() {
  if (!active) return;
  zelkbase::utils::DebugLog& debug_log = zelkbase::utils::GetDebugLog();
  if (debug_log.GetSink() == &sink) {
    debug_log.SetSink(nullptr);
    debug_log.SetMaxLevel(previous_level);
  }
  active = false;
}

void DebugOutput::Write(void* context, std::uint32_t, const WCHAR* text) {
  auto* log = static_cast<CollectorLog*>(context);
  const zelkbase::utils::WString wide(text, zelkbase::utils::WideLength(text));
  log->LogText(zelkbase::utils::WideToAnsi(wide));
}

}  // namespace zelkperf
