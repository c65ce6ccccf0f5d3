/*
 * Turns the kernel's disk statistics text into running totals. Refresh relists the block devices
 * when a scan is due, then passes the text it read to Accumulate, which parses it line by line and
 * adds each known disk's growth since its last reading. Partition lines parse like the others but
 * fall out at the name lookup, since only names that a rescan put in the set are found. The scan
 * therefore has to come before the first accumulation.
 */
#include "platform/linux/sources/disk_counters.h"

#include <cstring>

#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {

bool IsCountableDiskName(const char* name, std::size_t length) {
  if (length == 0) return false;
  if (StartsWith(name, length, "loop") || StartsWith(name, length, "zram") || StartsWith(name, length, "dm-")) {
    return false;
  }
  // These prefixes exclude a name only when a digit or underscore follows: "ram0", "md127" and
  // "md_d0" are refused, while "mdx" or a bare "ram" passes.
  if ((StartsWith(name, length, "ram") || StartsWith(name, length, "md")) && length > 2) {
    const std::size_t prefix = name[0] == 'r' ? 3 : 2;
    if (length > prefix && (IsDigit(name[prefix]) || name[prefix] == '_')) return false;
  }
  return true;
}

bool ParseDiskstatsLine(const char*& p, const char* end, const char*& name, std::size_t& name_length,
                        DiskCounters& out) {
  // Fields are read through the copy q, while TakeLine moves p on at once, so a caller that skips
  // a failed line still makes progress.
  const char* q = p;
  const char* line_end = TakeLine(p, end);

  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  if (!ParseU64(q, line_end, major) || !ParseU64(q, line_end, minor)) return false;
  if (!NextField(q, line_end, name, name_length)) return false;

  std::uint64_t f[17] = {};
  std::size_t count = 0;
  while (count < 17 && ParseU64(q, line_end, f[count])) ++count;

  DiskCounters c;
  constexpr std::uint64_t kSector = 512;
  // Counting stops at the first field that is not a number, or at 17. With 12 to 14 counters only
  // the first eleven are used; 5 to 10 match no layout and fail below.
  if (count >= 11) {
    // reads, merged, sectors, ms, writes, merged, sectors, ms, in flight, ms, weighted ms
    c.read_ops = f[0];
    // Sectors here are 512 bytes whatever the disk's own block size: 8 sectors give 4096 bytes.
    c.read_bytes = f[2] * kSector;
    c.write_ops = f[4];
    c.write_bytes = f[6] * kSector;
    if (count >= 15) {  // discards, merged, sectors, ms
      c.other_ops = f[11];
      c.other_bytes = f[13] * kSector;
    }
    if (count >= 17) c.other_ops += f[15];  // flushes, ms
  } else if (count == 4) {
    // A partition on a 2.6 kernel: reads, sectors read, writes, sectors written.
    c.read_ops = f[0];
    c.read_bytes = f[1] * kSector;
    c.write_ops = f[2];
    c.write_bytes = f[3] * kSector;
  } else {
    return false;
  }
  // Written only on success, though name may already be set when the line is refused.
  out = c;
  return true;
}

void WholeDiskSet::BeginRescan() {
  for (std::size_t i = 0; i < count_; ++i) disks_[i].stale = true;
}

WholeDiskSet::Disk* WholeDiskSet::Find(const char* name, std::size_t length) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (disks_[i].length == length && std::memcmp(disks_[i].name, name, length) == 0) return &disks_[i];
  }
  return nullptr;
}

// A disk already in the set keeps its last reading and seen flag, so a rescan does not disturb its
// growth. Known names succeed even when the set is full.
bool WholeDiskSet::Keep(const char* name, std::size_t length) {
  if (Disk* d = Find(name, length)) {
    d->stale = false;
    return true;
  }
  // A name may have at most 31 characters, leaving room for the terminator.
  if (length == 0 || length >= kMaxDiskName || count_ == kMaxWholeDisks) return false;
  Disk& d = disks_[count_++];
  std::memcpy(d.name, name, length);
  d.name[length] = '\0';
  d.length = length;
  d.last = DiskCounters{};
  d.seen = false;
  d.stale = false;
  return true;
}

void WholeDiskSet::EndRescan() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (disks_[i].stale) continue;
    // Since kept never exceeds i, the copy cannot overwrite an entry still to be examined. With a,
    // b, c and b stale, c moves to slot 1 and the count becomes 2.
    if (kept != i) disks_[kept] = disks_[i];
    ++kept;
  }
  count_ = kept;
}

void WholeDiskSet::Accumulate(const char* text, std::size_t length, DiskCounters& totals) {
  const char* p = text;
  const char* end = text + length;
  // Latched before the loop so that every disk of the first pass adds its full counters, not just
  // the first one.
  const bool baseline = !baseline_taken_;
  while (p < end) {
    const char* name = nullptr;
    std::size_t name_length = 0;
    DiskCounters now;
    if (!ParseDiskstatsLine(p, end, name, name_length, now)) continue;
    Disk* d = Find(name, name_length);
    if (d == nullptr) continue;
    if (!d->seen) {
      if (baseline) {
        totals.read_ops += now.read_ops;
        totals.write_ops += now.write_ops;
        totals.other_ops += now.other_ops;
        totals.read_bytes += now.read_bytes;
        totals.write_bytes += now.write_bytes;
        totals.other_bytes += now.other_bytes;
      }
      d->seen = true;
    } else {
      auto grow = [](std::uint64_t& total, std::uint64_t before, std::uint64_t after) {
        // A counter that falls adds nothing, but its new value is still stored as last: 100, 40,
        // 55 adds 0 and then 15.
        if (after > before) total += after - before;
      };
      grow(totals.read_ops, d->last.read_ops, now.read_ops);
      grow(totals.write_ops, d->last.write_ops, now.write_ops);
      grow(totals.other_ops, d->last.other_ops, now.other_ops);
      grow(totals.read_bytes, d->last.read_bytes, now.read_bytes);
      grow(totals.write_bytes, d->last.write_bytes, now.write_bytes);
      grow(totals.other_bytes, d->last.other_bytes, now.other_bytes);
    }
    d->last = now;
  }
  baseline_taken_ = true;
}

void DiskstatsReader::Refresh(std::uint64_t now_ns) {
  // The flag forces the first scan whatever the clock says, as scan_ns_ starts at 0.
  if (!scan_attempted_ || now_ns - scan_ns_ >= kDiskRescanNs) RescanDisks(now_ns);
  PathBuffer path;
  if (!BuildPath(path, Root::kProc, "/diskstats")) return;
  const long n = file_.Read(path, buffer_);
  if (n >= 0) disks_.Accumulate(buffer_.data(), static_cast<std::size_t>(n), totals_);
}

void DiskstatsReader::Reset() {
  totals_ = DiskCounters{};
  disks_ = WholeDiskSet{};
  scan_attempted_ = false;
  scan_ns_ = 0;
}

void DiskstatsReader::RescanDisks(std::uint64_t now_ns) {
  // Recorded before anything can fail, so a missing directory is tried again after the interval
  // and not on every Refresh.
  scan_attempted_ = true;
  scan_ns_ = now_ns;
  PathBuffer block;
  if (!BuildPath(block, Root::kSys, "/block")) return;
  const Descriptor dir(OpenDirectory(block));
  const int fd = dir.get();
  if (fd < 0) return;  // no sysfs: keep the disks found before
  // Marking waits until the directory is open; otherwise EndRescan would have no names to go by
  // and would drop every disk.
  disks_.BeginRescan();
  ForEachDirEntry(fd, [&](const DirEntry& entry) {
    if (!IsCountableDiskName(entry.name, entry.length) || entry.length >= kMaxDiskName) return true;
    // A device built on others (device-mapper, md, bcache) lists them in
    // slaves/; its I/O is already counted on those.
    PathBuffer slaves;
    bool stacked = false;
    if (BuildPath(slaves, Root::kSys, "/block/%s/slaves", entry.name)) {
      ForEachDirEntry(slaves, [&](const DirEntry&) {
        stacked = true;
        // One entry is enough to call the device stacked, so the listing stops there.
        return false;
      });
    }
    // A known disk that has become stacked is not named here, stays stale and is dropped by
    // EndRescan.
    if (!stacked) disks_.Keep(entry.name, entry.length);
    return true;
  });
  disks_.EndRescan();
}

}  // namespace zelkplat::linux_layer::internal
