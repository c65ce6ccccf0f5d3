// The log's files on Windows: the wide file API on the UTF-16 path as the
// host gave it, so that a name outside the ANSI code page is kept.
#include "platform/log_file.h"

#include <cstdio>
#include <vector>

namespace zelkplat {
namespace {

std::string Reason(DWORD code) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 sizeof(text), nullptr);
  std::string reason(text, n);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) {
    std::snprintf(text, sizeof(text), "error 0x%lx", static_cast<unsigned long>(code));
    reason = text;
  }
  return reason;
}

// The directories above the file, outermost first; those it made go into
// `made`, innermost last. Failures show at the open.
void CreateParents(const FilePath& path, std::vector<FilePath>& made) {
  for (std::size_t at = 1; at < path.size(); ++at) {
    if (!IsPathSeparator(path[at]) || path[at - 1] == L':') continue;
    FilePath directory = path.substr(0, at);
    if (CreateDirectoryW(directory.c_str(), nullptr)) made.push_back(std::move(directory));
  }
}

void RemoveMade(const std::vector<FilePath>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW(it->c_str());
}

// The device a character-device handle is on, from ntdll's volume query
// (FileFsDeviceInformation); 0 when it cannot be told.
ULONG DeviceType(HANDLE file) {
  struct IoStatusBlock {
    union {
      LONG status;
      void* pointer;
    };
    ULONG_PTR information;
  };
  struct DeviceInformation {
    ULONG device_type;
    ULONG characteristics;
  };
  constexpr int kFileFsDeviceInformation = 4;
  using QueryVolumeFn = LONG(WINAPI*)(HANDLE, IoStatusBlock*, void*, ULONG, int);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return 0;
  const auto query =
      reinterpret_cast<QueryVolumeFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryVolumeInformationFile")));
  IoStatusBlock io{};
  DeviceInformation info{};
  if (query == nullptr || query(file, &io, &info, sizeof(info), kFileFsDeviceInformation) < 0) return 0;
  return info.device_type;
}

}  // namespace

bool IsPathSeparator(WCHAR c) { return c == L'/' || c == L'\\'; }

bool AppendFile::Open(const FilePath& path, bool truncate, bool create_parents, std::string& error) {
  Close();
  std::vector<FilePath> made;
  if (create_parents) CreateParents(path, made);
  // No security attributes: the handle is not inherited.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = Reason(GetLastError());
    RemoveMade(made);
    return false;
  }
  // A disk file, or the null device: a write to a serial port or a console
  // can wait for ever for the other end.
  const DWORD type = GetFileType(file);
  if (type != FILE_TYPE_DISK && (type != FILE_TYPE_CHAR || DeviceType(file) != FILE_DEVICE_NULL)) {
    CloseHandle(file);
    error = "not a regular file";
    RemoveMade(made);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

void AppendFile::Close() {
  if (handle_ == kClosed) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kClosed;
}

AppendFile::State AppendFile::Check(std::uint64_t& size) {
  size = 0;
  if (handle_ == kClosed) return State::kClosed;
  // A handle cannot be taken over behind the library's back as a descriptor
  // number can, and an open file keeps its name until it is closed.
  size = Size();
  return State::kOpen;
}

std::size_t AppendFile::Write(const char* data, std::size_t size, std::string& error) {
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  if (handle_ == kClosed) {
    error = Reason(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Appending: this log is the file's only writer.
  LARGE_INTEGER zero{};
  SetFilePointerEx(file, zero, nullptr, FILE_END);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t left = size - done;
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file, data + done, chunk, &written, nullptr) || written == 0) {
      error = Reason(GetLastError());
      break;
    }
    done += written;
  }
  return done;
}

std::uint64_t AppendFile::Size() const {
  LARGE_INTEGER size{};
  if (handle_ == kClosed || !GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool FileExists(const FilePath& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool RenameOver(const FilePath& from, const FilePath& to, std::string& error) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  error = Reason(GetLastError());
  return false;
}

}  // namespace zelkplat
