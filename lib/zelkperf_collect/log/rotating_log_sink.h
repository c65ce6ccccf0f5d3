// The log file: a rotating file sink that behaves as spdlog's rotating file
// sink (size limit, numbered older files, no rotation at open, append to an
// existing file) but keeps the log's history and writes only to its own file:
// - a rotation that cannot rename (a directory at a rotated name, a read-only
//   directory) leaves the file as it is, to be appended to, and is tried again
//   at the next record that finds the file full;
// - when a rotation cannot reopen the file, the sink stays without a file,
//   each later message tries to open it again, and writing resumes once that
//   succeeds;
// - before each write one look at the file: a descriptor number that names
//   another file now (the host closed it and reused the number) is forgotten,
//   never written or closed, and a file whose name was removed is left; the
//   file is then opened again by its path, without making directories.
// The file is named by the host's UTF-16 path, never narrowed to a code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "platform/log_file.h"

namespace zelkperf {

class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Path = zelkplat::FilePath;

  // Opens base_name for appending, creating missing parent directories.
  // Throws spdlog::spdlog_ex when the file cannot be opened (a FIFO or a
  // socket is refused), leaving no directory behind. Child processes do not
  // inherit the file.
  RotatingLogSink(Path base_name, std::size_t max_size, std::size_t max_files);
  ~RotatingLogSink() override;
  RotatingLogSink(const RotatingLogSink&) = delete;
  RotatingLogSink& operator=(const RotatingLogSink&) = delete;

  // "log.txt" for 0, "log.1.txt" for 1: spdlog's names.
  static Path FileName(const Path& base_name, std::size_t index);

  // What the debug-output log should hear, each said once: the file
  // stopping and starting to take records (a failure and a recovery not yet
  // taken cancel out), a rotation that failed, the file opened again by path.
  // Appends the notes not yet taken to `out`; any thread.
  void TakeNotes(std::vector<std::string>& out);

 protected:
  // Failures throw spdlog::spdlog_ex, which the logger hands to its error
  // handler: a write failure never ends the host.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Opens the base file for appending (truncated first when asked), making
  // no directory.
  bool Open(bool truncate, std::string& error);
  // log.txt -> log.1.txt -> ... -> log.N.txt (dropped), then a new log.txt.
  // False, with the file kept, when a rename fails; false without a file when
  // the new file cannot be opened.
  bool Rotate(std::string& error);
  // Looks at the file before a write: forgets or leaves it as Check says.
  void CheckFile();
  void Note(std::string text);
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
  bool rotation_failing_ = false;
  // Records lost since the file last took one (a full disk, a device that
  // would block, no file).
  std::uint64_t lost_ = 0;

  enum class Change { kNone, kFailing, kWriting };
  std::mutex change_lock_;
  Change change_ = Change::kNone;
  std::string change_reason_;
  std::uint64_t change_lost_ = 0;
  std::vector<std::string> notes_;
};

}  // namespace zelkperf
