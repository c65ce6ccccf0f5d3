#include "zelkperf_collect/log/collector_log.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "base/debug_log.h"
#include "base/text.h"
#include "zelkperf_collect/log/rotating_log_sink.h"

namespace zelkperf {

namespace {
constexpr std::size_t kMaxFileSize = 10485760;  // 10 MiB
constexpr std::size_t kMaxFiles = 3;
constexpr const char* kLoggerName = "ZELKPERF_COLLECT";
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e][%n]%v";

// Notes in the debug-output log when the file stops or starts taking records
// again, when a rotation fails and when the file is opened again by its path;
// outside the sink's lock, since the debug output may be this log. All at the
// error level, so that whoever saw the one sees the other.
void NoteFileChange(spdlog::logger& file) {
  if (file.sinks().empty()) return;
  auto* sink = static_cast<RotatingLogSink*>(file.sinks().front().get());
  std::vector<std::string> notes;
  sink->TakeNotes(notes);
  zelkbase::utils::DebugLog& debug_log = zelkbase::utils::GetDebugLog();
  for (const std::string& note : notes) debug_log.Log(zelkbase::utils::kDebugLogError, "%s", note.c_str());
}

// How deep the calling thread is in host callbacks.
thread_local int t_callback_depth = 0;

struct CallbackScope {
  CallbackScope() { ++t_callback_depth; }
  ~CallbackScope() { --t_callback_depth; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};
}  // namespace

CollectorLog::CollectorLog() = default;
CollectorLog::~CollectorLog() = default;

bool CollectorLog::SetUpLogger(const std::basic_string<WCHAR>& path, std::string& error) {
  try {
    auto sink = std::make_shared<RotatingLogSink>(path, kMaxFileSize, kMaxFiles);
    auto new_logger = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
    // spdlog's own handler prints to stderr, which is the host's: the sink
    // reports its failures itself (EmitLine).
    new_logger->set_error_handler([](const std::string&) {});
    new_logger->set_level(spdlog::level::info);
    // Records end in CRLF on every platform, times in local time.
    new_logger->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local, std::string("\r\n")));
    new_logger->flush_on(spdlog::level::info);
    std::atomic_store_explicit(&logger, std::move(new_logger), std::memory_order_release);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  return false;
}

void CollectorLog::FlushAndRelease() {
  const std::shared_ptr<spdlog::logger> released =
      std::atomic_exchange_explicit(&logger, std::shared_ptr<spdlog::logger>(), std::memory_order_acq_rel);
  if (!released) return;
  try {
    released->flush();
  } catch (...) {
  }
}

bool CollectorLog::HasLogger() const {
  return static_cast<bool>(std::atomic_load_explicit(&logger, std::memory_order_acquire));
}

bool CollectorLog::InsideCallback() { return t_callback_depth > 0; }

void CollectorLog::PrepareThread() {
  // One access allocates this module's whole block; the runtime's exception
  // state lives in its own.
  *static_cast<volatile int*>(&t_callback_depth) += 0;
  // Declared pure: only a used result keeps the call.
  volatile int uncaught = std::uncaught_exceptions();
  (void)uncaught;
  SetLastError(GetLastError());
}

std::string CollectorLog::MessagePrefix() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const unsigned thread_id = GetCurrentThreadId();
  const unsigned process_id = GetCurrentProcessId();
  return fmt::format("[{}][{}][{:02}:{:02}:{:02}.{:03}]: ", process_id, thread_id, static_cast<unsigned>(now.wHour),
                     static_cast<unsigned>(now.wMinute), static_cast<unsigned>(now.wSecond),
                     static_cast<unsigned>(now.wMilliseconds));
}

void CollectorLog::LogFormatted(const char* format, ...) {
  std::string message = MessagePrefix();
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
      std::vector<char> body(static_cast<std::size_t>(length) + 1, '\0');
      std::vsnprintf(body.data(), body.size(), format, args);
      message.append(body.data());
    }
    va_end(args);
  }
  EmitLine(message);
}

void CollectorLog::LogText(const std::string& text) { EmitLine(MessagePrefix() + text); }

void CollectorLog::EmitLine(const std::string& message) {
  if (const std::shared_ptr<spdlog::logger> file = std::atomic_load_explicit(&logger, std::memory_order_acquire)) {
    try {
      // The message is data, never a format.
      file->log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
      NoteFileChange(*file);
    } catch (...) {
      // The message still reaches the callback.
    }
  }
  if (t_callback_depth > 0) return;
  const HostCallback callback = host_callback.load(std::memory_order_acquire);
  if (callback == nullptr) return;
  const CallbackScope inside;
  callback(message.c_str());
}

}  // namespace zelkperf
