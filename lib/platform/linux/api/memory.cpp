// Classes 0, 2 and 21 from /proc/meminfo, with the I/O counters of class 2
// from disk_counters.
//
// The collector asks class 2 twice per tick (memory figures, then I/O
// counters) and class 21 right after: the later calls of one tick use what
// the first call read (see TickSequence). The files stay open (kept_files.h)
// and their buffers are kept between calls, growing only when a file
// outgrows them.
//
// Fields left zero, because no figure the collector prints uses them and
// their source would cost a tenth of a tick: PageFaultCount and
// PageReadCount of class 2 (pgfault and pgmajfault of /proc/vmstat, which is
// not read), and PageFaultCount of class 21.
#include "platform/linux/api/memory.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/nt_records.h"
#include "platform/linux/toolkit/clock.h"
#include "platform/linux/toolkit/lasting.h"
#include "platform/linux/api/native_classes.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"
#include "platform/linux/toolkit/tick_sequence.h"

namespace zelkplat::linux_layer {

using namespace zelkplat::nt;

namespace internal {

namespace {

ULONG KbToPages(std::uint64_t kb, std::uint32_t page_size) {
  if (page_size == 0) return 0;
  const std::uint64_t pages = kb * 1024u / page_size;
  return pages > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(pages);
}

}  // namespace

void WriteBasicRecord(const MeminfoFigures& meminfo, std::uint32_t page_size, std::uint32_t online_processors,
                      void* record) {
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

void WritePerformanceRecord(const MeminfoFigures& meminfo, std::uint64_t peak_committed_kb, const DiskCounters& disks,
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

// The calls of a tick, in their order (see TickSequence): class 0 at most
// once (the memory step before it knows the page size), class 2 at most
// twice (the memory step, then the disk step) and class 21 once (the disk
// step). A call that does not continue that order (a third class 2, anything
// after class 21, a class 0 after class 2) opens the next tick.
enum class MemoryCall : std::uint8_t { kBasic, kPerformance, kFileCache };

std::uint64_t EnterCall(TickSequence& ticks, MemoryCall call) {
  constexpr std::uint8_t kCallsPerTick[] = {1, 2, 1};
  const auto step = static_cast<std::uint8_t>(call);
  return ticks.EnterRepeated(step, kCallsPerTick[step]);
}

class MemoryLayer {
 public:
  std::mutex lock;
  TickSequence ticks;

  bool RefreshMeminfo(std::uint64_t tick) {
    if (meminfo_tick_ == tick) return meminfo_ok_;
    meminfo_tick_ = tick;
    meminfo_ok_ = meminfo_reader_.Read(meminfo_);
    if (meminfo_ok_) {
      peak_committed_kb_ = std::max(peak_committed_kb_, meminfo_.committed_kb);
      peak_cache_kb_ = std::max(peak_cache_kb_, meminfo_.cached_kb + meminfo_.buffers_kb);
    }
    return meminfo_ok_;
  }

  // A missing diskstats leaves the totals as they were: they never step back.
  void RefreshDiskstats(std::uint64_t tick) {
    if (diskstats_tick_ == tick) return;
    diskstats_tick_ = tick;
    disks_.Refresh(MonotonicNs());
  }

  const MeminfoFigures& meminfo() const { return meminfo_; }
  const DiskCounters& disk_totals() const { return disks_.totals(); }
  std::uint64_t peak_committed_kb() const { return peak_committed_kb_; }
  std::uint64_t peak_cache_kb() const { return peak_cache_kb_; }

  void ForgetRecentReads() { ticks.Close(); }

  void Reset() {
    ForgetRecentReads();
    meminfo_ok_ = false;
    meminfo_ = MeminfoFigures{};
    disks_.Reset();
    peak_committed_kb_ = peak_cache_kb_ = 0;
  }

 private:
  MeminfoReader meminfo_reader_;
  // The tick of each file's last reading; 0 = not read yet.
  std::uint64_t meminfo_tick_ = 0;
  std::uint64_t diskstats_tick_ = 0;
  bool meminfo_ok_ = false;
  MeminfoFigures meminfo_;
  DiskstatsReader disks_;
  std::uint64_t peak_committed_kb_ = 0;
  std::uint64_t peak_cache_kb_ = 0;
};

Lasting<MemoryLayer> g_layer;

MemoryLayer& Layer() { return g_layer.Get(); }

// Answers one class: absent or short buffers get the mismatch status with
// the length needed; otherwise fill writes the record from fresh figures.
template <class Fill>
NTSTATUS Answer(MemoryCall call, PVOID buffer, ULONG length, ULONG size, ULONG* returned_length, Fill&& fill) {
  if (buffer == nullptr || length < size) {
    if (returned_length != nullptr) *returned_length = size;
    return kStatusInfoLengthMismatch;
  }
  NTSTATUS status = kStatusUnsuccessful;
  try {
    MemoryLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.lock);
    const std::uint64_t tick = EnterCall(layer.ticks, call);
    if (layer.RefreshMeminfo(tick)) {
      fill(layer, tick);
      status = kStatusSuccess;
    }
    // Class 0 is asked at Init, a whole Start before the first tick, and
    // otherwise only as the first call of a tick that lacks the page size:
    // its reading is not shared, so that Init's cannot stand in for the
    // first tick's memory figures.
    if (call == MemoryCall::kBasic) layer.ticks.Close();
  } catch (const std::bad_alloc&) {
    // Only a buffer outgrowing its file can allocate here.
    status = kStatusNoMemory;
  }
  if (returned_length != nullptr) *returned_length = NtSuccess(status) ? size : 0;
  return status;
}

}  // namespace

void ForgetRecentMemoryReadsForTesting() {
  MemoryLayer& layer = Layer();
  std::lock_guard<std::mutex> guard(layer.lock);
  layer.ForgetRecentReads();
}

void ResetMemoryStateForTesting() {
  MemoryLayer& layer = Layer();
  std::lock_guard<std::mutex> guard(layer.lock);
  layer.Reset();
}

}  // namespace internal

using namespace internal;

NTSTATUS QueryBasicInformation(PVOID buffer, ULONG length, ULONG* returned_length) {
  return Answer(MemoryCall::kBasic, buffer, length, sizeof(SYSTEM_BASIC_INFORMATION), returned_length,
                [&](MemoryLayer& layer, std::uint64_t) {
                  WriteBasicRecord(layer.meminfo(), PageSize(), static_cast<std::uint32_t>(OnlineProcessors().size()),
                                   buffer);
                });
}

NTSTATUS QueryPerformanceInformation(PVOID buffer, ULONG length, ULONG* returned_length) {
  return Answer(MemoryCall::kPerformance, buffer, length, sizeof(SYSTEM_PERFORMANCE_INFORMATION), returned_length,
                [&](MemoryLayer& layer, std::uint64_t tick) {
                  layer.RefreshDiskstats(tick);
                  WritePerformanceRecord(layer.meminfo(), layer.peak_committed_kb(), layer.disk_totals(), PageSize(),
                                         buffer);
                });
}

NTSTATUS QueryFileCacheInformation(PVOID buffer, ULONG length, ULONG* returned_length) {
  return Answer(
      MemoryCall::kFileCache, buffer, length, sizeof(SYSTEM_FILECACHE_INFORMATION), returned_length,
      [&](MemoryLayer& layer, std::uint64_t) { WriteFileCacheRecord(layer.meminfo(), layer.peak_cache_kb(), buffer); });
}

}  // namespace zelkplat::linux_layer
