// The log's files, named by the UTF-16 path exactly as the host gave it: on
// Windows through the wide file API (a path outside the ANSI code page stays
// itself), on Linux in UTF-8. Only what a rotating append-only log needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32_api.h"

namespace zelkplat {

using FilePath = std::basic_string<WCHAR>;

// Characters that end a directory name in a path: '/' and, on Windows, '\\'.
bool IsPathSeparator(WCHAR c);

// One file open for appending. Not inherited by processes the host starts.
// Not thread-safe: the sink that owns it serialises its calls.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending, emptied first when `truncate`; with
  // `create_parents`, missing parent directories are made first and removed
  // again when the file still cannot be opened (a path longer than the system
  // allows leaves nothing behind). Never blocks: a FIFO or a socket is
  // refused (opening one can wait for ever for a reader, and writing one whose
  // reader left raises SIGPIPE); a regular file is taken, and a character
  // device only where it is written without blocking (on Windows the null
  // device alone). In a sticky or world-writable directory a symbolic link
  // owned by another user (neither this user nor the directory's owner) is
  // not followed. False with the system's reason in `error`.
  bool Open(const FilePath& path, bool truncate, bool create_parents, std::string& error);
  bool IsOpen() const { return handle_ != kClosed; }
  // Closes the file; on Linux only while its number still names it (else the
  // number is the host's now and is forgotten).
  void Close();

  // What the open file is now, from one look at it (one fstat on Linux).
  enum class State {
    kOpen,      // the file it opened; `size` is its size (0 for a device)
    kReplaced,  // the number names another file now (the host closed ours and
                // reused it): forgotten, never written or closed
    kUnlinked,  // no name is left for it (its directory or it was removed)
    kClosed,
  };
  State Check(std::uint64_t& size);

  // Writes `size` bytes at the end; returns how many the system took, which
  // is less than `size` (the reason in `error`) when it failed part way or
  // when a device would have blocked.
  std::size_t Write(const char* data, std::size_t size, std::string& error);
  // The file's size in bytes now; 0 when it cannot be read.
  std::uint64_t Size() const;

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // a descriptor on Linux, a HANDLE on Windows
  // The file's identity when it was opened (Linux: st_dev and st_ino).
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

bool FileExists(const FilePath& path);
// Renames `from` to `to`, replacing `to`; false with the reason in `error`.
bool RenameOver(const FilePath& from, const FilePath& to, std::string& error);

}  // namespace zelkplat
