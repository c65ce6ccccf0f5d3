// The log's files on Linux: the UTF-16 path in UTF-8, raw descriptors, one
// write call per record.
#include "platform/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace zelkplat {
namespace {

std::string Utf8(const FilePath& path) {
  if (path.empty()) return std::string();
  const int length = static_cast<int>(path.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, path.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.data(), length, &out[0], bytes, nullptr, nullptr);
  return out;
}

std::string Reason(int error) { return std::strerror(error); }

// mkdir -p of the directories above the file; failures show at the open.
void CreateParents(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

bool Takeable(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode); }

}  // namespace

bool IsPathSeparator(WCHAR c) { return c == u'/'; }

bool AppendFile::Open(const FilePath& path, bool truncate, std::string& error) {
  Close();
  const std::string name = Utf8(path);
  if (name.empty()) {
    error = Reason(ENOENT);
    return false;
  }
  CreateParents(name);
  struct stat info {};
  if (::stat(name.c_str(), &info) == 0 && !Takeable(info.st_mode) && !S_ISDIR(info.st_mode)) {
    error = "not a regular file";
    return false;
  }
  // O_NONBLOCK: a FIFO that appeared since the check cannot hold the open.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    fd = ::open(name.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno == ENXIO ? std::string("not a regular file") : Reason(errno);
    return false;
  }
  if (::fstat(fd, &info) != 0 || !Takeable(info.st_mode)) {
    ::close(fd);
    error = "not a regular file";
    return false;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  handle_ = fd;
  return true;
}

void AppendFile::Close() {
  if (handle_ == kClosed) return;
  ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

std::size_t AppendFile::Write(const char* data, std::size_t size, std::string& error) {
  if (handle_ == kClosed) {
    error = Reason(EBADF);
    return 0;
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(static_cast<int>(handle_), data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error = Reason(n < 0 ? errno : ENOSPC);
      break;
    }
  }
  return done;
}

std::uint64_t AppendFile::Size() const {
  struct stat info {};
  if (handle_ == kClosed || ::fstat(static_cast<int>(handle_), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

bool FileExists(const FilePath& path) {
  struct stat info {};
  return ::stat(Utf8(path).c_str(), &info) == 0;
}

bool RenameOver(const FilePath& from, const FilePath& to, std::string& error) {
  // rename() replaces the target in one step.
  if (::rename(Utf8(from).c_str(), Utf8(to).c_str()) == 0) return true;
  error = Reason(errno);
  return false;
}

}  // namespace zelkplat
