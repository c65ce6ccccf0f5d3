// File access of the Linux layer: every /proc and /sys path is built from one
// root each, which tests point at fixture trees. Reads go into caller buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkplat::linux_fs {

// Roots without a trailing slash, "/proc" and "/sys" unless a test changed them.
const char* ProcRoot();
const char* SysRoot();
// Internal test seam (not exported by the shared library). Null restores the default.
void SetRootsForTesting(const char* proc_root, const char* sys_root);

// Formats root + suffix into out (NUL-terminated); false when it does not fit.
bool BuildPath(char* out, std::size_t capacity, const char* root, const char* suffix);

// Reads up to capacity - 1 bytes of the file at path into buffer and NUL-
// terminates it. Returns the byte count, or -1 when the file cannot be opened.
long ReadSmallFile(const char* path, char* buffer, std::size_t capacity);

// Parses an unsigned decimal at *p, advancing past it; skips leading spaces.
// Returns false when no digit is found.
bool ParseU64(const char*& p, const char* end, std::uint64_t& value);
// Advances p past the next line feed (or to end).
void SkipLine(const char*& p, const char* end);

}  // namespace zelkplat::linux_fs
