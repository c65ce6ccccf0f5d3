// The mount table: its parser and reader.
#include "platform/linux/sources/mountinfo.h"

#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {

namespace {

// The next field of the line, as a string.
bool TakeField(const char*& p, const char* end, std::string& out) {
  const char* field = nullptr;
  std::size_t length = 0;
  if (!NextField(p, end, field, length)) return false;
  out.assign(field, length);
  return true;
}

}  // namespace

bool ParseMountinfoLine(const char*& p, const char* end, MountLine& out) {
  const char* q = p;
  const char* line_end = TakeLine(p, end);

  std::string field;
  // Mount ID and parent ID, then "major:minor", root, mount point.
  if (!TakeField(q, line_end, field) || !TakeField(q, line_end, field)) return false;
  while (q < line_end && *q == ' ') ++q;
  MountLine m;
  if (!ParseU32(q, line_end, m.major) || q >= line_end || *q != ':') return false;
  ++q;
  if (!ParseU32(q, line_end, m.minor)) return false;
  if (!TakeField(q, line_end, field) || !TakeField(q, line_end, m.mount_point)) return false;
  // Optional fields end at a lone "-".
  for (;;) {
    if (!TakeField(q, line_end, field)) return false;
    if (field == "-") break;
  }
  if (!TakeField(q, line_end, m.fs_type)) return false;
  if (!TakeField(q, line_end, m.source)) m.source.clear();
  out = std::move(m);
  return true;
}

std::vector<MountLine> ReadMounts() {
  std::vector<MountLine> mounts;
  PathBuffer path;
  if (!BuildPath(path, Root::kProc, "/self/mountinfo")) return mounts;
  // A container host can have thousands of mounts.
  std::vector<char> buffer(1 << 16);
  const long n = ReadWholeFile(path, buffer, 16u << 20);
  if (n <= 0) return mounts;
  const char* p = buffer.data();
  const char* end = p + n;
  while (p < end) {
    MountLine m;
    if (ParseMountinfoLine(p, end, m)) mounts.push_back(std::move(m));
  }
  return mounts;
}

}  // namespace zelkplat::linux_layer::internal
