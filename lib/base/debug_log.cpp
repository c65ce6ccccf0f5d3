/*
 * Formats diagnostics on the caller's stack and hands them as wide text to the installed sink, on
 * the calling thread. Both overloads test level and sink before formatting; the narrow one
 * converts afterwards. Platform notes take the narrow path.
 */
#include "base/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/text.h"
#include "platform/layer_notes.h"

namespace zelkbase::utils {

namespace {
DebugLog g_debug_log;

// The platform layer's notes go to this log like the collector's own.
void ForwardLayerNote(std::uint32_t level, const char* text) { g_debug_log.Log(level, "%s", text); }

// Registers the forwarder during static initialisation; the comma expression only gives that call
// a value to store.
const bool g_layer_notes_forwarded = (zelkplat::SetLayerNoteSink(&ForwardLayerNote), true);
}  // namespace

DebugLog& GetDebugLog() { return g_debug_log; }

void DebugLog::Log(std::uint32_t level, const char* format, ...) {
  if (!IsEnabled(level) || format == nullptr) return;
  // Loaded once and tested again, so function and context come from the same sink object.
  const DebugLogSink* target = GetSink();
  if (target == nullptr || target->function == nullptr) return;
  char buffer[kBufferUnits];
  std::va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  // After a formatting error the buffer's content is unreliable, so an empty message is delivered.
  if (written < 0) buffer[0] = '\0';
  const WString wide = AnsiToWide(std::string(buffer));
  target->function(target->context, level, wide.c_str());
}

void DebugLog::Log(std::uint32_t level, const WCHAR* format, ...) {
  if (!IsEnabled(level) || format == nullptr) return;
  const DebugLogSink* target = GetSink();
  if (target == nullptr || target->function == nullptr) return;
  WCHAR buffer[kBufferUnits];
  std::va_list args;
  va_start(args, format);
  FormatWide(buffer, kBufferUnits, format, args);
  va_end(args);
  target->function(target->context, level, buffer);
}

}  // namespace zelkbase::utils
