// Class 5 (SystemProcessInformation) from the process directories of /proc
// (sources/process_dirs.h): each process's stat and statm.
//
// One record per process directory, laid out as 64-bit Windows lays it out:
// the 256-byte SYSTEM_PROCESS_INFORMATION, room for NumberOfThreads thread
// records (left zero: nothing here reads them), then the image name in UTF-16
// with a terminating NUL, the whole padded to 8 bytes. ImageName.Buffer points
// at the name inside the caller's buffer. The list is read in one pass into
// the caller's buffer; the walk reads into stack buffers, so a call
// allocates nothing.
#include <cstdint>
#include <cstring>

#include "platform/nt_records.h"
#include "platform/linux/api/native_classes.h"
#include "platform/linux/sources/process_dirs.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer {

using namespace zelkplat::nt;
using namespace internal;

namespace {

// comm is at most 64 bytes in stat (workqueue threads append their queue).
constexpr std::size_t kMaxNameUnits = 128;
// Keeps an entry's size, thread records included, within a 32-bit offset.
constexpr std::uint64_t kMaxThreads = 1u << 24;

// Converts comm to UTF-16 (invalid bytes become U+FFFD). Returns the units.
std::size_t NameToWide(const ProcessFigures& figures, WCHAR* out) {
  if (figures.name_bytes == 0) return 0;
  const std::size_t bytes = figures.name_bytes < kMaxNameUnits ? figures.name_bytes : kMaxNameUnits;
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, figures.name, static_cast<int>(bytes), out, static_cast<int>(kMaxNameUnits));
  return units > 0 ? static_cast<std::size_t>(units) : 0;
}

std::size_t EntrySize(std::uint64_t threads, std::size_t name_units) {
  const std::size_t raw = spi::kRecordSize + static_cast<std::size_t>(threads) * spi::kSystemThreadInformationSize +
                          (name_units + 1) * sizeof(WCHAR);
  return (raw + 7) & ~static_cast<std::size_t>(7);
}

void WriteEntry(unsigned char* entry, std::size_t entry_size, const ProcessFigures& figures, const WCHAR* name,
                std::size_t name_units) {
  std::memset(entry, 0, entry_size);
  const std::uint64_t page = PageSize();
  StoreAt<ULONG>(entry, spi::kNumberOfThreads, static_cast<ULONG>(figures.threads));
  StoreAt<ULONGLONG>(entry, spi::kUniqueProcessId, figures.pid);
  StoreAt<ULONGLONG>(entry, spi::kInheritedFromUniqueProcessId, figures.parent_pid);
  StoreAt<ULONGLONG>(entry, spi::kVirtualSize, figures.virtual_bytes);
  StoreAt<ULONGLONG>(entry, spi::kWorkingSetSize, figures.resident_pages * page);
  StoreAt<ULONGLONG>(entry, spi::kPrivatePageCount, figures.private_pages * page);
  if (name_units > 0) {
    unsigned char* text =
        entry + spi::kRecordSize + static_cast<std::size_t>(figures.threads) * spi::kSystemThreadInformationSize;
    std::memcpy(text, name, name_units * sizeof(WCHAR));  // the NUL is already there
    StoreAt<USHORT>(entry, spi::kImageNameLength, static_cast<USHORT>(name_units * sizeof(WCHAR)));
    StoreAt<USHORT>(entry, spi::kImageNameMaximumLength, static_cast<USHORT>((name_units + 1) * sizeof(WCHAR)));
    StoreAt<ULONGLONG>(entry, spi::kImageNameBuffer, static_cast<ULONGLONG>(reinterpret_cast<std::uintptr_t>(text)));
  }
}

// A bound on what `rest` more processes need, `threads_seen` threads having
// been counted in the records built so far: each has a thread at least, and
// together no more than the machine's threads not counted yet; each name at
// its longest. Without the machine's count, each has twice the most threads
// a built record had.
std::size_t RestBound(std::size_t rest, std::uint64_t threads_seen, std::uint64_t most_threads) {
  if (rest == 0) return 0;
  std::uint64_t threads = 0;
  const std::uint64_t machine = MachineThreads();
  if (machine != 0) {
    threads = machine > threads_seen ? machine - threads_seen : 0;
  } else {
    threads = static_cast<std::uint64_t>(rest) * 2 * (most_threads != 0 ? most_threads : 1);
  }
  if (threads < rest) threads = rest;
  if (threads > kMaxThreads * static_cast<std::uint64_t>(rest))
    threads = kMaxThreads * static_cast<std::uint64_t>(rest);
  return rest * EntrySize(0, kMaxNameUnits) + static_cast<std::size_t>(threads) * spi::kSystemThreadInformationSize;
}

// Packs each process of the walk into the caller's buffer while everything
// fits; from the first that does not, the rest are counted, not built.
class RecordPacker final : public ProcessVisitor {
 public:
  RecordPacker(unsigned char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

  bool Visit(const ProcessFigures& walked) override {
    ProcessFigures figures = walked;
    if (figures.threads > kMaxThreads) figures.threads = kMaxThreads;
    const std::size_t name_units = NameToWide(figures, name_);
    const std::size_t entry_size = EntrySize(figures.threads, name_units);
    if (used_ + entry_size > capacity_) {
      // This one and the rest are counted, not built.
      overflow_ = true;
      ++rest_;
      return false;
    }
    if (used_ > 0) {
      StoreAt<ULONG>(out_ + previous_, spi::kNextEntryOffset, static_cast<ULONG>(used_ - previous_));
    }
    WriteEntry(out_ + used_, entry_size, figures, name_, name_units);
    previous_ = used_;
    used_ += entry_size;
    required_ += entry_size;
    threads_seen_ += figures.threads;
    if (figures.threads > most_threads_) most_threads_ = figures.threads;
    ++records_;
    return true;
  }

  // The processes the walk only counted after this one declined.
  void CountedOnly(std::size_t count) { rest_ += count; }

  std::size_t processes() const { return records_ + rest_; }
  bool overflow() const { return overflow_; }
  // The bytes written, or a bound on what the whole list needs once it did not fit.
  std::size_t reported() const {
    return overflow_ ? required_ + RestBound(rest_, threads_seen_, most_threads_) : used_;
  }

 private:
  unsigned char* out_;
  std::size_t capacity_;
  std::size_t used_ = 0;      // bytes written, while everything fits
  std::size_t required_ = 0;  // bytes the records built need
  std::size_t previous_ = 0;  // offset of the last record written
  std::size_t records_ = 0;
  std::size_t rest_ = 0;  // processes only counted, once the buffer overflowed
  std::uint64_t threads_seen_ = 0;
  std::uint64_t most_threads_ = 0;
  bool overflow_ = false;
  WCHAR name_[kMaxNameUnits];
};

}  // namespace

NTSTATUS QueryProcessInformation(PVOID buffer, ULONG length, ULONG* returned_length) {
  // Another namespace's /proc lists other processes under these IDs.
  if (!ProcShowsOurNamespace()) return kStatusAccessDenied;
  auto* out = static_cast<unsigned char*>(buffer);
  RecordPacker packer(out, out != nullptr ? length : 0);
  std::size_t counted_only = 0;
  if (!WalkProcesses(packer, counted_only)) return kStatusUnsuccessful;
  packer.CountedOnly(counted_only);
  if (packer.processes() == 0) return kStatusUnsuccessful;  // not even the caller was seen
  const std::size_t reported = packer.reported();
  if (returned_length != nullptr) {
    *returned_length = reported > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(reported);
  }
  return packer.overflow() ? kStatusInfoLengthMismatch : kStatusSuccess;
}

}  // namespace zelkplat::linux_layer
