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

  // Opens `path` for appending, emptied first when `truncate`, creating
  // missing parent directories. Never blocks: a FIFO or a socket is refused
  // (opening one can wait for ever for a reader, and writing one whose reader
  // left raises SIGPIPE); a regular file or a character device is taken.
  // False with the system's reason in `error`.
  bool Open(const FilePath& path, bool truncate, std::string& error);
  bool IsOpen() const { return handle_ != kClosed; }
  void Close();
  // Writes `size` bytes at the end; returns how many the system took, which
  // is less than `size` (the reason in `error`) when it failed part way.
  std::size_t Write(const char* data, std::size_t size, std::string& error);
  // The file's size in bytes now; 0 when it cannot be read.
  std::uint64_t Size() const;

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // a descriptor on Linux, a HANDLE on Windows
};

bool FileExists(const FilePath& path);
// Renames `from` to `to`, replacing `to`; false with the reason in `error`.
bool RenameOver(const FilePath& from, const FilePath& to, std::string& error);

}  // namespace zelkplat
