// Native records as 64-bit Windows lays them out, shared by the collector
// (reader) and the Linux layer (writer). Fields are read with memcpy at their
// offsets (buffers from the system need not be aligned for us), so these
// structures document and pin the layout rather than being cast onto buffers.
#pragma once

#include <cstring>
#include <type_traits>

#include "platform/win32_api.h"

namespace zelkplat::nt {

// NTSTATUS values the collector tests for.
constexpr NTSTATUS kStatusSuccess = 0;
// NTSTATUS is a signed 32-bit type, so the unsigned literals need the cast. The top bit makes them
// negative: 0xC0000004 becomes -1073741820, which NtSuccess reports as failure.
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002u);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003u);
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004u);
constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS kStatusNoMemory = static_cast<NTSTATUS>(0xC0000017u);
constexpr NTSTATUS kStatusTooManyOpenedFiles = static_cast<NTSTATUS>(0xC000011Fu);

// Goes by the sign alone, so informational codes (0x4...) count as success and warnings (0x8...)
// as failure.
inline bool NtSuccess(NTSTATUS status) { return status >= 0; }

// System information classes.
constexpr ULONG kSystemBasicInformation = 0;
constexpr ULONG kSystemPerformanceInformation = 2;
constexpr ULONG kSystemProcessInformation = 5;
constexpr ULONG kSystemProcessorPerformanceInformation = 8;
constexpr ULONG kSystemFileCacheInformation = 21;
constexpr ULONG kSystemProcessorPerformanceDistribution = 100;
// Queried through NtQuerySystemInformationEx, whose input is the relationship wanted;
// kRelationGroup asks for the group records.
constexpr ULONG kSystemLogicalProcessorAndGroupInformation = 107;
// Process information class.
constexpr ULONG kProcessTimes = 4;
// Power information level.
constexpr ULONG kProcessorInformationEx = 46;
// Relationship type for class 107.
constexpr ULONG kRelationGroup = 4;

// Reads a T stored at byte offset `offset` of `base`.
template <class T>
inline T LoadAt(const void* base, std::size_t offset) {
  // Copying bytes into a T is defined only for trivially copyable types.
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  // The cast makes offset count bytes whatever base points to. Nothing is checked against the
  // buffer's end: the caller must know that offset + sizeof(T) bytes are there.
  std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof(T));
  return value;
}

// Writes value at a byte offset, the counterpart of LoadAt and equally unchecked. T is deduced
// from the argument, so its type sets the width written: a plain int stored at
// spi::kUniqueProcessId fills only 4 of that field's 8 bytes and leaves the others as they were.
// Convert the value to the field's type first.
template <class T>
inline void StoreAt(void* base, std::size_t offset, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(static_cast<unsigned char*>(base) + offset, &value, sizeof(T));
}

// Memory is counted in pages, so bytes are the count times PageSize, multiplied in 64 bits:
// 4194304 pages of 4096 bytes are 16 GiB, which a 32-bit product would lose.
struct SYSTEM_BASIC_INFORMATION {
  ULONG Reserved;
  ULONG TimerResolution;
  ULONG PageSize;
  ULONG NumberOfPhysicalPages;
  ULONG LowestPhysicalPageNumber;
  ULONG HighestPhysicalPageNumber;
  ULONG AllocationGranularity;
  // The seven ULONGs before it end at byte 28; this brings the 64-bit addresses to 32.
  ULONG Padding0;
  ULONGLONG MinimumUserModeAddress;
  ULONGLONG MaximumUserModeAddress;
  ULONGLONG ActiveProcessorsAffinityMask;
  // A single byte at offset 56, so it cannot represent 256 processors or more.
  CHAR NumberOfProcessors;
  CHAR Padding1[7];
};
static_assert(sizeof(SYSTEM_BASIC_INFORMATION) == 64);
static_assert(offsetof(SYSTEM_BASIC_INFORMATION, PageSize) == 8);
static_assert(offsetof(SYSTEM_BASIC_INFORMATION, NumberOfPhysicalPages) == 12);

// Four 64-bit fields fill bytes 0 to 31, then the ULONG with index i lies at 32 + 4 * i:
// PageReadCount, index 12, is at 80. The operation and fault counters are 32 bits wide, so growth
// should be taken as an unsigned 32-bit difference, which survives one wrap: from 4294967290 to 10
// is 16.
struct SYSTEM_PERFORMANCE_INFORMATION {
  LONGLONG IdleProcessTime;
  LONGLONG IoReadTransferCount;
  LONGLONG IoWriteTransferCount;
  LONGLONG IoOtherTransferCount;
  ULONG IoReadOperationCount;
  ULONG IoWriteOperationCount;
  ULONG IoOtherOperationCount;
  ULONG AvailablePages;
  ULONG CommittedPages;
  ULONG CommitLimit;
  ULONG PeakCommitment;
  ULONG PageFaultCount;
  ULONG CopyOnWriteCount;
  ULONG TransitionCount;
  ULONG CacheTransitionCount;
  ULONG DemandZeroCount;
  ULONG PageReadCount;
  ULONG PageReadIoCount;
  ULONG CacheReadCount;
  ULONG CacheIoCount;
  ULONG DirtyPagesWriteCount;
  ULONG DirtyWriteIoCount;
  ULONG MappedPagesWriteCount;
  ULONG MappedWriteIoCount;
  ULONG PagedPoolPages;
  ULONG NonPagedPoolPages;
  ULONG PagedPoolAllocs;
  ULONG PagedPoolFrees;
  ULONG NonPagedPoolAllocs;
  ULONG NonPagedPoolFrees;
  ULONG FreeSystemPtes;
  ULONG ResidentSystemCodePage;
  ULONG TotalSystemDriverPages;
  ULONG TotalSystemCodePages;
  ULONG NonPagedPoolLookasideHits;
  ULONG PagedPoolLookasideHits;
  ULONG AvailablePagedPoolPages;
  ULONG ResidentSystemCachePage;
  // The 34 ULONGs end at 32 + 34 * 4 = 168; the remaining 176 bytes are kept unnamed so that the
  // record has its full length.
  BYTE Rest[344 - 168];
};
static_assert(sizeof(SYSTEM_PERFORMANCE_INFORMATION) == 344);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, IoReadTransferCount) == 8);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, IoWriteTransferCount) == 16);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, IoOtherTransferCount) == 24);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, IoReadOperationCount) == 32);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, IoWriteOperationCount) == 36);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, IoOtherOperationCount) == 40);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, AvailablePages) == 44);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, CommittedPages) == 48);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, CommitLimit) == 52);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, PeakCommitment) == 56);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, PageFaultCount) == 60);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, PageReadCount) == 80);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, PagedPoolPages) == 112);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, NonPagedPoolPages) == 116);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, ResidentSystemCachePage) == 164);

struct SYSTEM_FILECACHE_INFORMATION {
  // In bytes, unlike the two InPages fields below, which count pages.
  ULONGLONG CurrentSize;
  ULONGLONG PeakSize;
  ULONG PageFaultCount;
  ULONG Padding0;
  ULONGLONG MinimumWorkingSet;
  ULONGLONG MaximumWorkingSet;
  ULONGLONG CurrentSizeIncludingTransitionInPages;
  ULONGLONG PeakSizeIncludingTransitionInPages;
  ULONG TransitionRePurposeCount;
  ULONG Flags;
};
static_assert(sizeof(SYSTEM_FILECACHE_INFORMATION) == 64);
static_assert(offsetof(SYSTEM_FILECACHE_INFORMATION, PeakSize) == 8);
static_assert(offsetof(SYSTEM_FILECACHE_INFORMATION, PageFaultCount) == 16);

// UNICODE_STRING of a 64-bit process: Length and MaximumLength count bytes.
struct UNICODE_STRING64 {
  // Excludes any terminating NUL. Five UTF-16 characters give 10, so divide by 2 for a character
  // count.
  USHORT Length;
  USHORT MaximumLength;
  ULONG Padding0;
  // An integer rather than a pointer, which keeps the record at 16 bytes whatever the pointer size
  // of the build.
  ULONGLONG Buffer;
};
static_assert(sizeof(UNICODE_STRING64) == 16);

// SYSTEM_PROCESS_INFORMATION (class 5); each record is followed by
// NumberOfThreads thread records of kSystemThreadInformationSize bytes.
namespace spi {
// Counted from the start of this record; 0 marks the last one. Walk by this value rather than by a
// computed size, since more than the thread records may lie between two entries.
constexpr std::size_t kNextEntryOffset = 0;
constexpr std::size_t kNumberOfThreads = 4;
// The three name offsets are a UNICODE_STRING64 placed at 56: its length at +0, maximum at +2 and
// buffer address at +8.
constexpr std::size_t kImageNameLength = 56;
constexpr std::size_t kImageNameMaximumLength = 58;
constexpr std::size_t kImageNameBuffer = 64;
// Process IDs are handle-sized here, 8 bytes each, which is why the parent's follows at 88 and the
// handle count at 96.
constexpr std::size_t kUniqueProcessId = 80;
constexpr std::size_t kInheritedFromUniqueProcessId = 88;
constexpr std::size_t kHandleCount = 96;
constexpr std::size_t kVirtualSize = 120;
constexpr std::size_t kWorkingSetSize = 144;
constexpr std::size_t kQuotaPagedPoolUsage = 160;
constexpr std::size_t kQuotaNonPagedPoolUsage = 176;
constexpr std::size_t kPrivatePageCount = 200;
// The thread records start here: with 3 threads they end at 256 + 3 * 80 = 496.
constexpr std::size_t kRecordSize = 256;
constexpr std::size_t kSystemThreadInformationSize = 80;
}  // namespace spi

// KERNEL_USER_TIMES (process class 4), 100 ns units.
struct KERNEL_USER_TIMES {
  // A point in time, counted from 1601 in UTC, whereas KernelTime and UserTime are durations:
  // 10000000 units are one second.
  LONGLONG CreateTime;
  LONGLONG ExitTime;
  LONGLONG KernelTime;
  LONGLONG UserTime;
};
static_assert(sizeof(KERNEL_USER_TIMES) == 32);

// SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION (class 8), one per processor.
struct SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION {
  // Since KernelTime contains this, total time is kernel + user and busy time is that less idle.
  // Growth of 60 idle, 70 kernel and 30 user means 100 in total and 40 busy.
  LONGLONG IdleTime;
  LONGLONG KernelTime;  // includes IdleTime
  LONGLONG UserTime;
  LONGLONG DpcTime;
  LONGLONG InterruptTime;
  ULONG InterruptCount;
  ULONG Padding0;
};
static_assert(sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION) == 48);
static_assert(offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, KernelTime) == 8);
static_assert(offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, UserTime) == 16);
static_assert(offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, DpcTime) == 24);
static_assert(offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, InterruptTime) == 32);
static_assert(offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, InterruptCount) == 40);

// PROCESSOR_POWER_INFORMATION (power level 46), one per processor.
struct PROCESSOR_POWER_INFORMATION {
  // Records follow each other every 24 bytes, so CurrentMhz of the fourth one is at 3 * 24 + 8 =
  // 80.
  ULONG Number;
  ULONG MaxMhz;
  ULONG CurrentMhz;
  ULONG MhzLimit;
  ULONG MaxIdleState;
  ULONG CurrentIdleState;
};
static_assert(sizeof(PROCESSOR_POWER_INFORMATION) == 24);
static_assert(offsetof(PROCESSOR_POWER_INFORMATION, MaxMhz) == 4);
static_assert(offsetof(PROCESSOR_POWER_INFORMATION, CurrentMhz) == 8);

// SYSTEM_PROCESSOR_PERFORMANCE_DISTRIBUTION (class 100): a count, then one
// offset per processor to its state distribution, each a processor number,
// a state count and 16-byte states (64-bit hits, 8-bit percent of maximum).
namespace sppd {
constexpr std::size_t kProcessorCount = 0;
// Entry i is a ULONG at 4 + 4 * i, so the third processor's is at 12. It holds a distance from the
// start of the whole block, not from the entry.
constexpr std::size_t kOffsets = 4;
constexpr std::size_t kStateProcessorNumber = 0;
constexpr std::size_t kStateCount = 4;
// Relative to one processor's distribution: state j starts at 8 + 16 * j, so state 1 has its hits
// at 24 and its percent at 32.
constexpr std::size_t kStates = 8;
constexpr std::size_t kStateSize = 16;
constexpr std::size_t kStateHits = 0;
// Read one byte only; the other 7 of the state are padding.
constexpr std::size_t kStatePercent = 8;
}  // namespace sppd

// SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX for RelationGroup (class 107).
namespace slpi {
constexpr std::size_t kRelationship = 0;
// Length of this record in bytes, and so the step to the next one.
constexpr std::size_t kSize = 4;
constexpr std::size_t kMaximumGroupCount = 8;
constexpr std::size_t kActiveGroupCount = 10;
// Group g starts at 32 + 48 * g, which puts the processor mask of group 1 at 32 + 48 + 40 = 120.
constexpr std::size_t kGroupInfo = 32;
constexpr std::size_t kGroupInfoSize = 48;
// This count and the active one are single bytes, side by side; a wider read would mix them.
constexpr std::size_t kGroupMaximumProcessorCount = 0;
constexpr std::size_t kGroupActiveProcessorCount = 1;
// A 64-bit mask with one bit per processor, filling the last 8 of the 48 bytes.
constexpr std::size_t kGroupActiveProcessorMask = 40;
}  // namespace slpi

}  // namespace zelkplat::nt
