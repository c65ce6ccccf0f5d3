#include "zelkperf_collect/log/rotating_log_sink.h"

#include <cerrno>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>

namespace zelkperf {

namespace os = spdlog::details::os;

namespace {

std::string OpenFailure(const std::string& name) { return "Failed opening file " + name + " for writing"; }

// Removes the target first, as spdlog does, so that the rename also works
// where renaming over an existing file fails.
bool RenameFile(const std::string& from, const std::string& to) {
  (void)os::remove(to);
  return os::rename(from, to) == 0;
}

}  // namespace

RotatingLogSink::RotatingLogSink(std::string base_name, std::size_t max_size, std::size_t max_files)
    : base_name_(std::move(base_name)), max_size_(max_size), max_files_(max_files) {
  if (max_size_ == 0) spdlog::throw_spdlog_ex("rotating sink constructor: max_size arg cannot be zero");
  if (!Open(false)) spdlog::throw_spdlog_ex(OpenFailure(base_name_), errno);
  current_size_ = os::filesize(file_);
}

RotatingLogSink::~RotatingLogSink() { Close(); }

std::string RotatingLogSink::FileName(const std::string& base_name, std::size_t index) {
  if (index == 0) return base_name;
  std::string stem, extension;
  std::tie(stem, extension) = spdlog::details::file_helper::split_by_extension(base_name);
  return fmt::format("{}.{}{}", stem, index, extension);
}

bool RotatingLogSink::Open(bool truncate) {
  Close();
  os::create_dir(os::dir_name(base_name_));
  if (truncate) {
    // Truncate with a separate handle, then append, as spdlog does.
    std::FILE* scratch = nullptr;
    if (os::fopen_s(&scratch, base_name_, "wb")) return false;
    std::fclose(scratch);
  }
  std::FILE* file = nullptr;
  if (os::fopen_s(&file, base_name_, "ab")) return false;
  file_ = file;
  return true;
}

void RotatingLogSink::Close() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (file_ == nullptr) {
    // An earlier rotation could not reopen the file: perhaps it can now.
    if (!Open(false)) spdlog::throw_spdlog_ex(OpenFailure(base_name_), errno);
    current_size_ = os::filesize(file_);
  }
  std::size_t new_size = current_size_ + formatted.size();
  // Rotate only when the file really holds something (a full disk writes nothing).
  if (new_size > max_size_) {
    std::fflush(file_);
    if (os::filesize(file_) > 0) {
      Rotate();  // throws unless file_ is open again
      new_size = formatted.size();
    }
  }
  if (std::fwrite(formatted.data(), 1, formatted.size(), file_) != formatted.size()) {
    spdlog::throw_spdlog_ex("Failed writing to file " + base_name_, errno);
  }
  current_size_ = new_size;
}

void RotatingLogSink::flush_() {
  // Never fflush(nullptr): that would flush every stream of the host.
  if (file_ != nullptr && std::fflush(file_) != 0) {
    spdlog::throw_spdlog_ex("Failed flush to file " + base_name_, errno);
  }
}

void RotatingLogSink::Rotate() {
  Close();
  for (std::size_t i = max_files_; i > 0; --i) {
    const std::string from = FileName(base_name_, i - 1);
    if (!os::path_exists(from)) continue;
    const std::string to = FileName(base_name_, i);
    if (!RenameFile(from, to)) {
      // A second try after a short delay, for a file briefly held elsewhere.
      os::sleep_for_millis(100);
      if (!RenameFile(from, to)) {
        const int error = errno;
        // Truncate the file anyway, so that it does not grow beyond its limit.
        if (Open(true)) current_size_ = 0;
        spdlog::throw_spdlog_ex("rotating_file_sink: failed renaming " + from + " to " + to, error);
      }
    }
  }
  if (!Open(true)) spdlog::throw_spdlog_ex(OpenFailure(base_name_), errno);
  current_size_ = 0;
}

}  // namespace zelkperf
