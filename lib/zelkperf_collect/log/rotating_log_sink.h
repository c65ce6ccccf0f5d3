// The log file: a rotating file sink that behaves as spdlog's rotating file
// sink (size limit, numbered older files, no rotation at open, append to an
// existing file) but never writes through a file it could not reopen. When a
// rotation cannot reopen the file (its directory read-only or replaced), the
// sink stays without a file, each later message tries to open it again, and
// writing resumes once that succeeds. The file is named by the host's UTF-16
// path, never narrowed to a code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "platform/log_file.h"

namespace zelkperf {

class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Path = zelkplat::FilePath;

  // Opens base_name for appending, creating missing parent directories.
  // Throws spdlog::spdlog_ex when the file cannot be opened (a FIFO or a
  // socket is refused). Child processes do not inherit the file.
  RotatingLogSink(Path base_name, std::size_t max_size, std::size_t max_files);
  ~RotatingLogSink() override;
  RotatingLogSink(const RotatingLogSink&) = delete;
  RotatingLogSink& operator=(const RotatingLogSink&) = delete;

  // "log.txt" for 0, "log.1.txt" for 1: spdlog's names.
  static Path FileName(const Path& base_name, std::size_t index);

  // A change between writing and failing, reported once each way.
  enum class Change { kNone, kFailing, kWriting };
  // The latest change not yet taken, with the failure's reason; any thread.
  Change TakeChange(std::string& reason);

 protected:
  // Failures throw spdlog::spdlog_ex, which the logger hands to its error
  // handler: a write failure never ends the host.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Opens the base file for appending (truncated first when asked).
  bool Open(bool truncate, std::string& error);
  // log.txt -> log.1.txt -> ... -> log.N.txt (dropped), then a new log.txt.
  bool Rotate(std::string& error);
  bool WriteRecord(const char* data, std::size_t size, std::string& error);
  void Record(bool written, const std::string& reason);

  const Path base_name_;
  const std::size_t max_size_;
  const std::size_t max_files_;
  zelkplat::AppendFile file_;
  std::uint64_t current_size_ = 0;
  // What a record cut short (a full disk) still lacks of its line end: written
  // before the next record, so that every record starts on a line of its own.
  const char* unfinished_end_ = "";
  bool failing_ = false;

  std::mutex change_lock_;
  Change change_ = Change::kNone;
  std::string change_reason_;
};

}  // namespace zelkperf
