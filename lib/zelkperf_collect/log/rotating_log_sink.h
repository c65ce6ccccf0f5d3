// The log file: a rotating file sink that behaves as spdlog's rotating file
// sink (size limit, numbered older files, no rotation at open, append to an
// existing file) but never writes through a file it could not reopen. When a
// rotation cannot reopen the file (its directory read-only or replaced), the
// sink stays without a file, each later message tries to open it again, and
// writing resumes once that succeeds.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace zelkperf {

class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens base_name for appending, creating missing parent directories.
  // Throws spdlog::spdlog_ex when the file cannot be opened. The file is
  // opened so that child processes do not inherit it.
  RotatingLogSink(std::string base_name, std::size_t max_size, std::size_t max_files);
  ~RotatingLogSink() override;
  RotatingLogSink(const RotatingLogSink&) = delete;
  RotatingLogSink& operator=(const RotatingLogSink&) = delete;

  // "log.txt" for 0, "log.1.txt" for 1: spdlog's names.
  static std::string FileName(const std::string& base_name, std::size_t index);

 protected:
  // Failures throw spdlog::spdlog_ex, which the logger hands to its error
  // handler: a write failure never ends the host.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Opens the base file for appending (truncated first when asked); false
  // with errno set when it cannot.
  bool Open(bool truncate);
  void Close();
  // log.txt -> log.1.txt -> ... -> log.N.txt (dropped), then a new log.txt.
  void Rotate();

  const std::string base_name_;
  const std::size_t max_size_;
  const std::size_t max_files_;
  std::FILE* file_ = nullptr;
  std::size_t current_size_ = 0;
};

}  // namespace zelkperf
