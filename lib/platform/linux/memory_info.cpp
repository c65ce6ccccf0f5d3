// Classes 0, 2 and 21 from /proc/meminfo, /proc/vmstat and /proc/diskstats.
//
// The collector asks class 2 twice per tick (memory figures, then I/O
// counters) and class 21 right after: the later calls of one tick use what
// the first call read (see TickSequence). Buffers are kept between calls and
// only grow when a file outgrows them.
#include "platform/linux/memory_info.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/nt_records.h"
#include "platform/linux/fs.h"
#include "platform/linux/lasting.h"
#include "platform/linux/native_classes.h"

namespace zelkplat::linux_native {
namespace memory {

using namespace zelkbase::nt;
namespace fs = zelkplat::linux_fs;

namespace {

template <std::size_t N>
bool KeyIs(const char* key, std::size_t length, const char (&literal)[N]) {
  return length == N - 1 && std::memcmp(key, literal, N - 1) == 0;
}

bool StartsWith(const char* name, std::size_t length, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(name, prefix, n) == 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

ULONG KbToPages(std::uint64_t kb, std::uint32_t page_size) {
  if (page_size == 0) return 0;
  const std::uint64_t pages = kb * 1024u / page_size;
  return pages > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(pages);
}

// Walks "key value" lines ("Key:   123 kB" in meminfo, "key 123" in vmstat),
// handing each key and its number to f.
template <class F>
void ForEachKeyValue(const char* text, std::size_t length, char separator, F&& f) {
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* key = p;
    while (p < end && *p != separator && *p != '\n') ++p;
    const std::size_t key_length = static_cast<std::size_t>(p - key);
    if (p < end && *p == separator) {
      ++p;
      std::uint64_t value = 0;
      if (fs::ParseU64(p, end, value)) f(key, key_length, value);
    }
    fs::SkipLine(p, end);
  }
}

}  // namespace

bool ParseMeminfo(const char* text, std::size_t length, MeminfoFigures& out) {
  MeminfoFigures m;
  bool has_total = false;
  bool has_available = false;
  ForEachKeyValue(text, length, ':', [&](const char* key, std::size_t n, std::uint64_t v) {
    if (KeyIs(key, n, "MemTotal")) {
      m.total_kb = v;
      has_total = true;
    } else if (KeyIs(key, n, "MemFree")) {
      m.free_kb = v;
    } else if (KeyIs(key, n, "MemAvailable")) {
      m.available_kb = v;
      has_available = true;
    } else if (KeyIs(key, n, "Buffers")) {
      m.buffers_kb = v;
    } else if (KeyIs(key, n, "Cached")) {
      m.cached_kb = v;
    } else if (KeyIs(key, n, "Committed_AS")) {
      m.committed_kb = v;
    } else if (KeyIs(key, n, "CommitLimit")) {
      m.commit_limit_kb = v;
    } else if (KeyIs(key, n, "SReclaimable")) {
      m.sreclaimable_kb = v;
    } else if (KeyIs(key, n, "SUnreclaim")) {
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

bool ParseVmstat(const char* text, std::size_t length, VmstatFigures& out) {
  VmstatFigures v;
  bool found = false;
  ForEachKeyValue(text, length, ' ', [&](const char* key, std::size_t n, std::uint64_t value) {
    if (KeyIs(key, n, "pgfault")) {
      v.pgfault = value;
      found = true;
    } else if (KeyIs(key, n, "pgmajfault")) {
      v.pgmajfault = value;
      found = true;
    }
  });
  if (found) out = v;
  return found;
}

bool IsCountableDiskName(const char* name, std::size_t length) {
  if (length == 0) return false;
  if (StartsWith(name, length, "loop") || StartsWith(name, length, "zram") ||
      StartsWith(name, length, "dm-")) {
    return false;
  }
  if ((StartsWith(name, length, "ram") || StartsWith(name, length, "md")) && length > 2) {
    const std::size_t prefix = name[0] == 'r' ? 3 : 2;
    if (length > prefix && (IsDigit(name[prefix]) || name[prefix] == '_')) return false;
  }
  return true;
}

bool ParseDiskstatsLine(const char*& p, const char* end, const char*& name, std::size_t& name_length,
                        DiskCounters& out) {
  const char* line_end = p;
  while (line_end < end && *line_end != '\n') ++line_end;
  const char* q = p;
  fs::SkipLine(p, end);

  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  if (!fs::ParseU64(q, line_end, major) || !fs::ParseU64(q, line_end, minor)) return false;
  while (q < line_end && (*q == ' ' || *q == '\t')) ++q;
  name = q;
  while (q < line_end && *q != ' ' && *q != '\t') ++q;
  name_length = static_cast<std::size_t>(q - name);
  if (name_length == 0) return false;

  std::uint64_t f[17] = {};
  std::size_t count = 0;
  while (count < 17 && fs::ParseU64(q, line_end, f[count])) ++count;

  DiskCounters c;
  constexpr std::uint64_t kSector = 512;
  if (count >= 11) {
    // reads, merged, sectors, ms, writes, merged, sectors, ms, in flight, ms, weighted ms
    c.read_ops = f[0];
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

bool WholeDiskSet::Keep(const char* name, std::size_t length) {
  if (Disk* d = Find(name, length)) {
    d->stale = false;
    return true;
  }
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
    if (kept != i) disks_[kept] = disks_[i];
    ++kept;
  }
  count_ = kept;
}

void WholeDiskSet::Accumulate(const char* text, std::size_t length, DiskCounters& totals) {
  const char* p = text;
  const char* end = text + length;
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

void WriteBasicRecord(const MeminfoFigures& meminfo, std::uint32_t page_size,
                      std::uint32_t online_processors, void* record) {
  using R = SYSTEM_BASIC_INFORMATION;
  std::memset(record, 0, sizeof(R));
  const ULONG pages = KbToPages(meminfo.total_kb, page_size);
  const std::uint32_t processors = std::min<std::uint32_t>(std::max<std::uint32_t>(online_processors, 1), 64);
  const ULONGLONG mask = processors >= 64 ? ~0ull : (1ull << processors) - 1;
  StoreAt<ULONG>(record, offsetof(R, TimerResolution), 156250);  // 15.625 ms in 100 ns units
  StoreAt<ULONG>(record, offsetof(R, PageSize), page_size);
  StoreAt<ULONG>(record, offsetof(R, NumberOfPhysicalPages), pages);
  StoreAt<ULONG>(record, offsetof(R, LowestPhysicalPageNumber), 1);
  StoreAt<ULONG>(record, offsetof(R, HighestPhysicalPageNumber), pages);
  StoreAt<ULONG>(record, offsetof(R, AllocationGranularity), 65536);
  StoreAt<ULONGLONG>(record, offsetof(R, MinimumUserModeAddress), 0x10000ull);
  StoreAt<ULONGLONG>(record, offsetof(R, MaximumUserModeAddress), 0x7FFFFFFEFFFFull);
  StoreAt<ULONGLONG>(record, offsetof(R, ActiveProcessorsAffinityMask), mask);
  StoreAt<CHAR>(record, offsetof(R, NumberOfProcessors), static_cast<CHAR>(processors));
}

void WritePerformanceRecord(const MeminfoFigures& meminfo, std::uint64_t peak_committed_kb,
                            const VmstatFigures& vmstat, const DiskCounters& disks,
                            std::uint32_t page_size, void* record) {
  using R = SYSTEM_PERFORMANCE_INFORMATION;
  std::memset(record, 0, sizeof(R));
  StoreAt<LONGLONG>(record, offsetof(R, IoReadTransferCount), static_cast<LONGLONG>(disks.read_bytes));
  StoreAt<LONGLONG>(record, offsetof(R, IoWriteTransferCount), static_cast<LONGLONG>(disks.write_bytes));
  StoreAt<LONGLONG>(record, offsetof(R, IoOtherTransferCount), static_cast<LONGLONG>(disks.other_bytes));
  // 32-bit operation counters wrap, as the system's own do.
  StoreAt<ULONG>(record, offsetof(R, IoReadOperationCount), static_cast<ULONG>(disks.read_ops));
  StoreAt<ULONG>(record, offsetof(R, IoWriteOperationCount), static_cast<ULONG>(disks.write_ops));
  StoreAt<ULONG>(record, offsetof(R, IoOtherOperationCount), static_cast<ULONG>(disks.other_ops));
  StoreAt<ULONG>(record, offsetof(R, AvailablePages), KbToPages(meminfo.available_kb, page_size));
  StoreAt<ULONG>(record, offsetof(R, CommittedPages), KbToPages(meminfo.committed_kb, page_size));
  StoreAt<ULONG>(record, offsetof(R, CommitLimit), KbToPages(meminfo.commit_limit_kb, page_size));
  StoreAt<ULONG>(record, offsetof(R, PeakCommitment),
                 KbToPages(std::max(peak_committed_kb, meminfo.committed_kb), page_size));
  StoreAt<ULONG>(record, offsetof(R, PageFaultCount), static_cast<ULONG>(vmstat.pgfault));
  StoreAt<ULONG>(record, offsetof(R, PageReadCount), static_cast<ULONG>(vmstat.pgmajfault));
  StoreAt<ULONG>(record, offsetof(R, PagedPoolPages), KbToPages(meminfo.sreclaimable_kb, page_size));
  StoreAt<ULONG>(record, offsetof(R, NonPagedPoolPages), KbToPages(meminfo.sunreclaim_kb, page_size));
  StoreAt<ULONG>(record, offsetof(R, ResidentSystemCachePage), KbToPages(meminfo.cached_kb, page_size));
}

void WriteFileCacheRecord(const MeminfoFigures& meminfo, std::uint64_t peak_cache_kb, void* record) {
  using R = SYSTEM_FILECACHE_INFORMATION;
  std::memset(record, 0, sizeof(R));
  const std::uint64_t current_kb = meminfo.cached_kb + meminfo.buffers_kb;
  StoreAt<ULONGLONG>(record, offsetof(R, CurrentSize), current_kb * 1024u);
  StoreAt<ULONGLONG>(record, offsetof(R, PeakSize), std::max(peak_cache_kb, current_kb) * 1024u);
}

namespace {

// Whole disks come and go rarely; /sys/block is listed again this often.
constexpr std::uint64_t kDiskRescanNs = 30'000'000'000ull;

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint32_t PageSize() {
  static const std::uint32_t size = [] {
    const long s = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::uint32_t>(s > 0 ? s : 4096);
  }();
  return size;
}

// Reads root + suffix whole into buffer, growing it when the file fills it.
long ReadWhole(const char* root, const char* suffix, std::vector<char>& buffer) {
  char path[768];
  if (!fs::BuildPath(path, sizeof(path), root, suffix)) return -1;
  constexpr std::size_t kLimit = 4u << 20;
  for (;;) {
    const long n = fs::ReadSmallFile(path, buffer.data(), buffer.size());
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) + 1 < buffer.size() || buffer.size() >= kLimit) return n;
    buffer.resize(buffer.size() * 2);
  }
}

// Calls f(name, length) for each entry of a directory except "." and "..",
// until f returns false. Reads with getdents64 into a stack buffer, so a
// listing allocates nothing. False when the directory cannot be opened.
template <class F>
bool ForEachDirEntry(const char* path, F&& f) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(8) char buffer[4096];
  // linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
  constexpr std::size_t kRecLen = 16;
  constexpr std::size_t kName = 19;
  bool more = true;
  while (more) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    for (long offset = 0; offset < n && more;) {
      const char* entry = buffer + offset;
      const auto reclen = LoadAt<std::uint16_t>(entry, kRecLen);
      if (reclen == 0) break;
      const char* name = entry + kName;
      const std::size_t length = strnlen(name, reclen - kName);
      const bool dot = (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
      if (!dot) more = f(name, length);
      offset += reclen;
    }
  }
  ::close(fd);
  return true;
}

// Online processors from devices/system/cpu/online ("0-3,6"), or sysconf.
std::uint32_t OnlineProcessors() {
  char path[768];
  char text[256];
  if (fs::BuildPath(path, sizeof(path), fs::SysRoot(), "/devices/system/cpu/online")) {
    const long n = fs::ReadSmallFile(path, text, sizeof(text));
    if (n > 0) {
      const char* p = text;
      const char* end = text + n;
      std::uint64_t count = 0;
      std::uint64_t first = 0;
      while (fs::ParseU64(p, end, first)) {
        std::uint64_t last = first;
        if (p < end && *p == '-') {
          ++p;
          if (!fs::ParseU64(p, end, last)) break;
        }
        if (last >= first) count += last - first + 1;
        if (p < end && *p == ',') ++p;
      }
      if (count > 0) return static_cast<std::uint32_t>(count);
    }
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<std::uint32_t>(online > 0 ? online : 1);
}

// Which calls share one reading of the files: reuse follows the calls of a
// tick, not a time window, since at short intervals ticks come less than a
// millisecond apart and a reading served to the next tick would give that
// tick no growth and the one after two ticks' worth. A tick asks, in this
// order, class 0 at most once (the memory step before it knows the page
// size), class 2 at most twice (the memory step, then the disk step) and
// class 21 once (the disk step). A call that does not continue that order
// (a third class 2, anything after class 21, a class 0 after class 2) opens
// the next tick, and its files are read afresh.
class TickSequence {
 public:
  enum class Call : std::uint8_t { kBasic, kPerformance, kFileCache };

  // Counts one call; returns the tick it belongs to (never 0).
  std::uint64_t Enter(Call call) {
    const auto position = static_cast<std::uint8_t>(call);
    constexpr std::uint8_t kCallsPerTick[] = {1, 2, 1};
    const bool continues = open_ && (position > position_ ||
                                     (position == position_ && calls_ < kCallsPerTick[position]));
    if (!continues) {
      ++tick_;
      open_ = true;
      position_ = position;
      calls_ = 0;
    } else if (position > position_) {
      position_ = position;
      calls_ = 0;
    }
    ++calls_;
    return tick_;
  }
  // The next call opens a tick.
  void Close() { open_ = false; }

 private:
  std::uint64_t tick_ = 0;
  bool open_ = false;
  std::uint8_t position_ = 0;
  std::uint8_t calls_ = 0;
};

class MemoryLayer {
 public:
  std::mutex lock;
  TickSequence ticks;

  bool RefreshMeminfo(std::uint64_t tick) {
    if (meminfo_tick_ == tick) return meminfo_ok_;
    meminfo_tick_ = tick;
    const long n = ReadWhole(fs::ProcRoot(), "/meminfo", meminfo_buffer_);
    meminfo_ok_ = n >= 0 && ParseMeminfo(meminfo_buffer_.data(), static_cast<std::size_t>(n), meminfo_);
    if (meminfo_ok_) {
      peak_committed_kb_ = std::max(peak_committed_kb_, meminfo_.committed_kb);
      peak_cache_kb_ = std::max(peak_cache_kb_, meminfo_.cached_kb + meminfo_.buffers_kb);
    }
    return meminfo_ok_;
  }

  // A missing vmstat leaves the fault counters as they were last read.
  void RefreshVmstat(std::uint64_t tick) {
    if (vmstat_tick_ == tick) return;
    vmstat_tick_ = tick;
    const long n = ReadWhole(fs::ProcRoot(), "/vmstat", vmstat_buffer_);
    if (n >= 0) ParseVmstat(vmstat_buffer_.data(), static_cast<std::size_t>(n), vmstat_);
  }

  // A missing diskstats leaves the totals as they were: they never step back.
  void RefreshDiskstats(std::uint64_t tick) {
    if (diskstats_tick_ == tick) return;
    diskstats_tick_ = tick;
    const std::uint64_t now = NowNs();
    if (!scan_attempted_ || now - disk_scan_ns_ >= kDiskRescanNs) RescanDisks(now);
    const long n = ReadWhole(fs::ProcRoot(), "/diskstats", diskstats_buffer_);
    if (n >= 0) disks_.Accumulate(diskstats_buffer_.data(), static_cast<std::size_t>(n), disk_totals_);
  }

  const MeminfoFigures& meminfo() const { return meminfo_; }
  const VmstatFigures& vmstat() const { return vmstat_; }
  const DiskCounters& disk_totals() const { return disk_totals_; }
  std::uint64_t peak_committed_kb() const { return peak_committed_kb_; }
  std::uint64_t peak_cache_kb() const { return peak_cache_kb_; }

  void ForgetRecentReads() { ticks.Close(); }

  void Reset() {
    ForgetRecentReads();
    meminfo_ok_ = false;
    meminfo_ = MeminfoFigures{};
    vmstat_ = VmstatFigures{};
    disk_totals_ = DiskCounters{};
    disks_ = WholeDiskSet{};
    scan_attempted_ = false;
    disk_scan_ns_ = 0;
    peak_committed_kb_ = peak_cache_kb_ = 0;
  }

 private:
  void RescanDisks(std::uint64_t now) {
    scan_attempted_ = true;
    disk_scan_ns_ = now;
    char block[768];
    if (!fs::BuildPath(block, sizeof(block), fs::SysRoot(), "/block")) return;
    const int fd = ::open(block, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // no sysfs: keep the disks found before
    ::close(fd);
    disks_.BeginRescan();
    ForEachDirEntry(block, [&](const char* name, std::size_t length) {
      if (!IsCountableDiskName(name, length) || length >= kMaxDiskName) return true;
      // A device built on others (device-mapper, md, bcache) lists them in
      // slaves/; its I/O is already counted on those.
      char slaves[768 + kMaxDiskName + 8];
      std::memcpy(slaves, block, std::strlen(block));
      char* q = slaves + std::strlen(block);
      *q++ = '/';
      std::memcpy(q, name, length);
      std::memcpy(q + length, "/slaves", 8);
      bool stacked = false;
      ForEachDirEntry(slaves, [&](const char*, std::size_t) {
        stacked = true;
        return false;
      });
      if (!stacked) disks_.Keep(name, length);
      return true;
    });
    disks_.EndRescan();
  }

  std::vector<char> meminfo_buffer_ = std::vector<char>(4096);
  std::vector<char> vmstat_buffer_ = std::vector<char>(16384);
  std::vector<char> diskstats_buffer_ = std::vector<char>(16384);
  // The tick of each file's last reading; 0 = not read yet.
  std::uint64_t meminfo_tick_ = 0;
  std::uint64_t vmstat_tick_ = 0;
  std::uint64_t diskstats_tick_ = 0;
  bool meminfo_ok_ = false;
  MeminfoFigures meminfo_;
  VmstatFigures vmstat_;
  DiskCounters disk_totals_;
  WholeDiskSet disks_;
  bool scan_attempted_ = false;
  std::uint64_t disk_scan_ns_ = 0;
  std::uint64_t peak_committed_kb_ = 0;
  std::uint64_t peak_cache_kb_ = 0;
};

Lasting<MemoryLayer> g_layer;

MemoryLayer& Layer() { return g_layer.Get(); }

// Answers one class: absent or short buffers get the mismatch status with
// the length needed; otherwise fill writes the record from fresh figures.
template <class Fill>
NTSTATUS Answer(TickSequence::Call call, PVOID buffer, ULONG length, ULONG size, ULONG* returned_length,
                Fill&& fill) {
  if (buffer == nullptr || length < size) {
    if (returned_length != nullptr) *returned_length = size;
    return kStatusInfoLengthMismatch;
  }
  NTSTATUS status = kStatusUnsuccessful;
  try {
    MemoryLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.lock);
    const std::uint64_t tick = layer.ticks.Enter(call);
    if (layer.RefreshMeminfo(tick)) {
      fill(layer, tick);
      status = kStatusSuccess;
    }
  } catch (const std::bad_alloc&) {
    // Only a buffer outgrowing its file can allocate here.
    status = kStatusNoMemory;
  }
  if (returned_length != nullptr) *returned_length = NtSuccess(status) ? size : 0;
  return status;
}

}  // namespace

void ForgetRecentReadsForTesting() {
  MemoryLayer& layer = Layer();
  std::lock_guard<std::mutex> guard(layer.lock);
  layer.ForgetRecentReads();
}

void ResetForTesting() {
  MemoryLayer& layer = Layer();
  std::lock_guard<std::mutex> guard(layer.lock);
  layer.Reset();
}

}  // namespace memory

using namespace zelkbase::nt;

NTSTATUS QueryBasicInformation(PVOID buffer, ULONG length, ULONG* returned_length) {
  return memory::Answer(memory::TickSequence::Call::kBasic, buffer, length,
                        sizeof(SYSTEM_BASIC_INFORMATION), returned_length,
                        [&](memory::MemoryLayer& layer, std::uint64_t) {
                          memory::WriteBasicRecord(layer.meminfo(), memory::PageSize(),
                                                   memory::OnlineProcessors(), buffer);
                        });
}

NTSTATUS QueryPerformanceInformation(PVOID buffer, ULONG length, ULONG* returned_length) {
  return memory::Answer(memory::TickSequence::Call::kPerformance, buffer, length,
                        sizeof(SYSTEM_PERFORMANCE_INFORMATION), returned_length,
                        [&](memory::MemoryLayer& layer, std::uint64_t tick) {
                          layer.RefreshVmstat(tick);
                          layer.RefreshDiskstats(tick);
                          memory::WritePerformanceRecord(layer.meminfo(), layer.peak_committed_kb(),
                                                         layer.vmstat(), layer.disk_totals(),
                                                         memory::PageSize(), buffer);
                        });
}

NTSTATUS QueryFileCacheInformation(PVOID buffer, ULONG length, ULONG* returned_length) {
  return memory::Answer(memory::TickSequence::Call::kFileCache, buffer, length,
                        sizeof(SYSTEM_FILECACHE_INFORMATION), returned_length,
                        [&](memory::MemoryLayer& layer, std::uint64_t) {
                          memory::WriteFileCacheRecord(layer.meminfo(), layer.peak_cache_kb(), buffer);
                        });
}

}  // namespace zelkplat::linux_native
