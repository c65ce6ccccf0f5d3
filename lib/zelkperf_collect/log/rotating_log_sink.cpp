#include "zelkperf_collect/log/rotating_log_sink.h"

#include <chrono>
#include <thread>
#include <utility>

#include <spdlog/common.h>

#include "base/text.h"

namespace zelkperf {

namespace {

constexpr const char* kLineEnd = "\r\n";

std::string Narrow(const RotatingLogSink::Path& path) { return zelkbase::utils::WideToAnsi(path); }

[[noreturn]] void Fail(const std::string& what, const std::string& reason) {
  spdlog::throw_spdlog_ex(what + ": " + reason);
}

}  // namespace

RotatingLogSink::RotatingLogSink(Path base_name, std::size_t max_size, std::size_t max_files)
    : base_name_(std::move(base_name)), max_size_(max_size), max_files_(max_files) {
  if (max_size_ == 0) spdlog::throw_spdlog_ex("rotating sink constructor: max_size arg cannot be zero");
  std::string error;
  if (!file_.Open(base_name_, false, true, error)) {
    Fail("Failed opening file " + Narrow(base_name_) + " for writing", error);
  }
  current_size_ = file_.Size();
}

RotatingLogSink::~RotatingLogSink() = default;

RotatingLogSink::Path RotatingLogSink::FileName(const Path& base_name, std::size_t index) {
  if (index == 0) return base_name;
  // spdlog's split: the extension starts at the last dot of the file's own
  // name, unless the name starts with it or ends with it.
  std::size_t dot = base_name.rfind(WCHAR('.'));
  if (dot != Path::npos && (dot == 0 || dot + 1 == base_name.size() || zelkplat::IsPathSeparator(base_name[dot - 1]))) {
    dot = Path::npos;
  }
  if (dot != Path::npos) {
    for (std::size_t i = dot; i < base_name.size(); ++i) {
      if (zelkplat::IsPathSeparator(base_name[i])) {
        dot = Path::npos;
        break;
      }
    }
  }
  const Path stem = dot == Path::npos ? base_name : base_name.substr(0, dot);
  const Path extension = dot == Path::npos ? Path() : base_name.substr(dot);
  return stem + WCHAR('.') + zelkbase::utils::AnsiToWide(std::to_string(index)) + extension;
}

void RotatingLogSink::TakeNotes(std::vector<std::string>& out) {
  std::lock_guard<std::mutex> guard(change_lock_);
  if (change_ == Change::kFailing) {
    out.push_back("Log file: records are being lost: " + change_reason_);
  } else if (change_ == Change::kWriting) {
    out.push_back("Log file: records are written again (" + std::to_string(change_lost_) + " lost)");
  }
  change_ = Change::kNone;
  for (std::string& note : notes_) out.push_back(std::move(note));
  notes_.clear();
}

void RotatingLogSink::Note(std::string text) {
  std::lock_guard<std::mutex> guard(change_lock_);
  notes_.push_back(std::move(text));
}

void RotatingLogSink::Record(bool written, const std::string& reason) {
  if (!written) ++lost_;
  if (written == !failing_) return;
  failing_ = !written;
  std::lock_guard<std::mutex> guard(change_lock_);
  // A failure and a recovery not yet taken cancel out.
  if (change_ != Change::kNone) {
    change_ = Change::kNone;
  } else {
    change_ = written ? Change::kWriting : Change::kFailing;
    change_reason_ = reason;
    change_lost_ = lost_;
  }
  if (written) lost_ = 0;
}

bool RotatingLogSink::Open(bool truncate, std::string& error) {
  file_.Close();
  if (!file_.Open(base_name_, truncate, false, error)) return false;
  if (truncate) unfinished_end_ = "";  // a fresh file owes no line end
  return true;
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string error;
  const bool written = WriteRecord(formatted.data(), formatted.size(), error);
  Record(written, error);
  if (!written) Fail("Failed writing to file " + Narrow(base_name_), error);
}

void RotatingLogSink::CheckFile() {
  std::uint64_t size = 0;
  switch (file_.Check(size)) {
    case zelkplat::AppendFile::State::kOpen: current_size_ = size; break;
    case zelkplat::AppendFile::State::kReplaced:
      Note("Log file: its descriptor was closed or now names another file; the log is opened again by its path");
      break;
    case zelkplat::AppendFile::State::kUnlinked:
      Note("Log file: its file was removed; the log is opened again by its path");
      file_.Close();
      break;
    case zelkplat::AppendFile::State::kClosed: break;
  }
}

bool RotatingLogSink::WriteRecord(const char* data, std::size_t size, std::string& error) {
  CheckFile();
  if (!file_.IsOpen()) {
    // An earlier rotation could not reopen the file, or it was lost: perhaps
    // it can be opened now.
    if (!Open(false, error)) return false;
    current_size_ = file_.Size();
  }
  // Rotate only when the file really holds something (a full disk writes
  // nothing). A rotation that cannot rename keeps the file as it is.
  if (current_size_ + size > max_size_ && current_size_ > 0 && !Rotate(error) && !file_.IsOpen()) return false;
  while (*unfinished_end_ != '\0') {
    const std::size_t length = std::char_traits<char>::length(unfinished_end_);
    const std::size_t n = file_.Write(unfinished_end_, length, error);
    unfinished_end_ += n;
    current_size_ += n;
    if (n != length) return false;
  }
  const std::size_t n = file_.Write(data, size, error);
  current_size_ += n;
  if (n == size) return true;
  if (n > 0) {
    // Cut short: end it as the record itself would have been ended.
    const std::size_t end = std::char_traits<char>::length(kLineEnd);
    const bool ends_itself = size >= end && std::char_traits<char>::compare(data + size - end, kLineEnd, end) == 0;
    unfinished_end_ = ends_itself && n >= size - end ? kLineEnd + (n - (size - end)) : kLineEnd;
  }
  return false;
}

void RotatingLogSink::flush_() {
  // Every record goes to the system in one write: nothing is held back.
}

bool RotatingLogSink::Rotate(std::string& error) {
  for (std::size_t i = max_files_; i > 0; --i) {
    const Path from = FileName(base_name_, i - 1);
    if (!zelkplat::FileExists(from)) continue;
    const Path to = FileName(base_name_, i);
    std::string reason;
    if (zelkplat::RenameOver(from, to, reason)) continue;
    // A second try after a short delay, for a file briefly held elsewhere;
    // once it has failed, each later record tries once.
    if (!rotation_failing_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (zelkplat::RenameOver(from, to, reason)) continue;
      Note("Log file: rotation failed, the file grows on and rotation is tried again: failed renaming " + Narrow(from) +
           " to " + Narrow(to) + ": " + reason);
      rotation_failing_ = true;
    }
    // The file keeps its history: it is appended to as it is.
    error = "rotating_file_sink: failed renaming " + Narrow(from) + " to " + Narrow(to) + ": " + reason;
    return false;
  }
  rotation_failing_ = false;
  if (!Open(true, error)) return false;
  current_size_ = 0;
  return true;
}

}  // namespace zelkperf
