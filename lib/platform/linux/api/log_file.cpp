// The log's files on Linux: the UTF-16 path in UTF-8, raw descriptors, one
// write call per record.
#include "platform/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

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

constexpr const char* kNotTakeable = "not a regular file";
constexpr const char* kForeignLink = "a symbolic link owned by another user";

// A path the system cannot take whole: too long, or a name in it too long.
bool TooLong(const std::string& path) {
  if (path.size() >= PATH_MAX) return true;
  std::size_t begin = 0;
  while (begin < path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (end - begin > NAME_MAX) return true;
    begin = end + 1;
  }
  return false;
}

// mkdir -p of the directories above the file; those it made go into `made`,
// innermost last. Failures show at the open.
void CreateParents(const std::string& path, std::vector<std::string>& made) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string directory = path.substr(0, at);
    if (::mkdir(directory.c_str(), 0755) == 0) made.push_back(std::move(directory));
  }
}

void RemoveMade(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

bool Takeable(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode); }

// Opens the file `name` names, in its directory, refusing what the log must
// not take. The directory is held open across the checks and the open, so
// that both see the same directory.
int OpenChecked(const std::string& name, int flags, std::string& error) {
  const std::size_t slash = name.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.empty()) {
    error = Reason(EISDIR);
    return -1;
  }
  const int dir = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    error = Reason(errno);
    return -1;
  }
  struct stat dir_info {};
  struct stat info {};
  int fd = -1;
  // The kernel's rule for links in shared directories (fs.protected_symlinks,
  // which some machines turn off): in a sticky or world-writable directory a
  // link is followed only when it is this user's or the directory owner's.
  // Elsewhere a link is followed as the user made it.
  const bool shared = ::fstat(dir, &dir_info) == 0 && (dir_info.st_mode & (S_ISVTX | S_IWOTH)) != 0;
  if (shared && ::fstatat(dir, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode) &&
      info.st_uid != ::geteuid() && info.st_uid != dir_info.st_uid) {
    error = kForeignLink;
  } else if (::fstatat(dir, base.c_str(), &info, 0) == 0 && !Takeable(info.st_mode) && !S_ISDIR(info.st_mode)) {
    error = kNotTakeable;
  } else {
    // A name that was no link at the check is opened as no link: one planted
    // since then is refused.
    const bool was_link =
        shared && ::fstatat(dir, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
    const int open_flags = flags | (shared && !was_link ? O_NOFOLLOW : 0);
    do {
      fd = ::openat(dir, base.c_str(), open_flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      error = errno == ENXIO ? std::string(kNotTakeable) : errno == ELOOP && shared ? kForeignLink : Reason(errno);
    }
  }
  ::close(dir);
  return fd;
}

}  // namespace

bool IsPathSeparator(WCHAR c) { return c == u'/'; }

bool AppendFile::Open(const FilePath& path, bool truncate, bool create_parents, std::string& error) {
  Close();
  const std::string name = Utf8(path);
  if (name.empty()) {
    error = Reason(ENOENT);
    return false;
  }
  if (TooLong(name)) {
    error = Reason(ENAMETOOLONG);
    return false;
  }
  std::vector<std::string> made;
  if (create_parents) CreateParents(name, made);
  // O_NONBLOCK: a FIFO that appeared since the check cannot hold the open,
  // and a device nobody drains (a terminal that is paused) cannot hold a
  // write; regular files ignore it.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (truncate ? O_TRUNC : 0);
  const int fd = OpenChecked(name, flags, error);
  struct stat info {};
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !Takeable(info.st_mode))) {
    ::close(fd);
    error = kNotTakeable;
  } else if (fd >= 0) {
    handle_ = fd;
    device_ = static_cast<std::uint64_t>(info.st_dev);
    inode_ = static_cast<std::uint64_t>(info.st_ino);
    return true;
  }
  RemoveMade(made);
  return false;
}

void AppendFile::Close() {
  if (handle_ == kClosed) return;
  // Only while the number still names the file it opened: the host may have
  // closed it and reused the number since the last write.
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) == 0 && static_cast<std::uint64_t>(info.st_dev) == device_ &&
      static_cast<std::uint64_t>(info.st_ino) == inode_) {
    ::close(static_cast<int>(handle_));
  }
  handle_ = kClosed;
}

AppendFile::State AppendFile::Check(std::uint64_t& size) {
  size = 0;
  if (handle_ == kClosed) return State::kClosed;
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0 || static_cast<std::uint64_t>(info.st_dev) != device_ ||
      static_cast<std::uint64_t>(info.st_ino) != inode_) {
    // Closed behind our back, perhaps reused: the number is the host's now.
    handle_ = kClosed;
    return State::kReplaced;
  }
  if (info.st_nlink == 0) return State::kUnlinked;
  if (S_ISREG(info.st_mode)) size = static_cast<std::uint64_t>(info.st_size);
  return State::kOpen;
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
      // EAGAIN: a device that would block; the rest of the record is dropped.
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
