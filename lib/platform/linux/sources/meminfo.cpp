// /proc/meminfo: the parser and the reader.
#include "platform/linux/sources/meminfo.h"

#include <algorithm>

#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {

namespace {

// Walks the "Key:   123 kB" lines, handing each key and its number to f; a
// line whose number does not parse is left out.
template <class F>
void ForEachKeyNumber(const char* text, std::size_t length, F&& f) {
  ForEachKeyValue(text, length, ':',
                  [&](const char* key, std::size_t key_length, const char* value, std::size_t value_length) {
                    std::uint64_t number = 0;
                    if (ParseU64(value, value + value_length, number)) f(key, key_length, number);
                    return true;
                  });
}

}  // namespace

bool ParseMeminfo(const char* text, std::size_t length, MeminfoFigures& out) {
  MeminfoFigures m;
  bool has_total = false;
  bool has_available = false;
  ForEachKeyNumber(text, length, [&](const char* key, std::size_t n, std::uint64_t v) {
    if (Equals(key, n, "MemTotal")) {
      m.total_kb = v;
      has_total = true;
    } else if (Equals(key, n, "MemFree")) {
      m.free_kb = v;
    } else if (Equals(key, n, "MemAvailable")) {
      m.available_kb = v;
      has_available = true;
    } else if (Equals(key, n, "Buffers")) {
      m.buffers_kb = v;
    } else if (Equals(key, n, "Cached")) {
      m.cached_kb = v;
    } else if (Equals(key, n, "Committed_AS")) {
      m.committed_kb = v;
    } else if (Equals(key, n, "CommitLimit")) {
      m.commit_limit_kb = v;
    } else if (Equals(key, n, "SReclaimable")) {
      m.sreclaimable_kb = v;
    } else if (Equals(key, n, "SUnreclaim")) {
      m.sunreclaim_kb = v;
    }
  });
  if (!has_total) return false;
  if (!has_available) {
    // Before 3.14 the kernel gave no estimate: count free memory and what the
    // page cache and reclaimable slab could give back.
    const std::uint64_t estimate = m.free_kb + m.buffers_kb + m.cached_kb + m.sreclaimable_kb;
    m.available_kb = std::min(estimate, m.total_kb);
    m.available_estimated = true;
  }
  out = m;
  return true;
}

bool MeminfoReader::Read(MeminfoFigures& out) {
  PathBuffer path;
  const long n = BuildPath(path, Root::kProc, "/meminfo") ? file_.Read(path, buffer_) : -1;
  return n >= 0 && ParseMeminfo(buffer_.data(), static_cast<std::size_t>(n), out);
}

}  // namespace zelkplat::linux_layer::internal
