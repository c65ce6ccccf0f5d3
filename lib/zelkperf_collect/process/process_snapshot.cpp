#include "zelkperf_collect/process/process_snapshot.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "base/text.h"

namespace zelkperf {

namespace {

using namespace zelkplat::nt;

constexpr std::size_t kInitialBufferSize = 1048576;  // 1 MiB
// Room beyond what a length mismatch asks for, since the list may grow before
// the next call; doubled at each retry.
constexpr std::size_t kFirstHeadroom = 64 * 1024;
constexpr int kMaxAttempts = 8;
// No machine's list comes near this: an answer that asks for more is not one.
constexpr std::size_t kMaxBufferSize = std::size_t{256} << 20;

// The bytes the last snapshot of this process took (0: none yet): the next
// one's first buffer is sized from it, so that it fits at once.
std::atomic<std::size_t> g_last_size{0};

// The first buffer: the last answer with a quarter more and the headroom, at
// least 1 MiB; without a last answer, what the system says the list needs
// (a call with no buffer), at least 1 MiB.
std::size_t FirstBufferSize() {
  std::size_t size = g_last_size.load(std::memory_order_relaxed);
  if (size == 0) {
    ULONG needed = 0;
    if (ZBZwQuerySystemInformation(kSystemProcessInformation, nullptr, 0, &needed) == kStatusInfoLengthMismatch) {
      size = needed;
    }
  }
  if (size != 0) size += size / 4 + kFirstHeadroom;
  return std::clamp(size, kInitialBufferSize, kMaxBufferSize);
}

// The image name when Buffer and Length describe whole UTF-16 units inside
// [buffer, buffer + length); empty otherwise.
std::string ReadImageName(const unsigned char* buffer, std::size_t length, std::size_t entry) {
  const auto name_bytes = LoadAt<USHORT>(buffer + entry, spi::kImageNameLength);
  const auto address = LoadAt<ULONGLONG>(buffer + entry, spi::kImageNameBuffer);
  if (address == 0 || name_bytes == 0 || name_bytes % 2 != 0) return std::string();
  const auto begin = static_cast<ULONGLONG>(reinterpret_cast<std::uintptr_t>(buffer));
  if (address < begin || address - begin > length || length - (address - begin) < name_bytes) {
    return std::string();
  }
  const unsigned char* text = buffer + (address - begin);
  zelkbase::utils::WString wide(name_bytes / 2, WCHAR(0));
  std::memcpy(&wide[0], text, name_bytes);  // the text need not be aligned
  // Anyone can name a process: a line end or an escape in a name would forge
  // or split records of the log and the callback.
  for (WCHAR& unit : wide) {
    if (unit < 0x20 || (unit >= 0x7f && unit <= 0x9f)) unit = WCHAR('?');
  }
  return zelkbase::utils::WideToAnsi(wide);
}

}  // namespace

void ParseProcessRecords(const unsigned char* buffer, std::size_t length, std::vector<ProcessInfo>& out) {
  if (buffer == nullptr) return;
  std::size_t entry = 0;
  while (length >= spi::kRecordSize && entry <= length - spi::kRecordSize) {
    const unsigned char* record = buffer + entry;
    ProcessInfo info;
    info.pid = static_cast<std::uint32_t>(LoadAt<ULONGLONG>(record, spi::kUniqueProcessId));
    info.parent_pid = static_cast<std::uint32_t>(LoadAt<ULONGLONG>(record, spi::kInheritedFromUniqueProcessId));
    try {
      info.name = ReadImageName(buffer, length, entry);
    } catch (const std::exception&) {
      info.name.clear();  // out of memory: the entry still counts, nameless
    }
    info.working_set_size = LoadAt<ULONGLONG>(record, spi::kWorkingSetSize);
    info.virtual_size = LoadAt<ULONGLONG>(record, spi::kVirtualSize);
    info.private_bytes = LoadAt<ULONGLONG>(record, spi::kPrivatePageCount);
    info.paged_pool = LoadAt<ULONGLONG>(record, spi::kQuotaPagedPoolUsage);
    info.non_paged_pool = LoadAt<ULONGLONG>(record, spi::kQuotaNonPagedPoolUsage);
    info.handle_count = LoadAt<ULONG>(record, spi::kHandleCount);
    info.thread_count = LoadAt<ULONG>(record, spi::kNumberOfThreads);
    out.push_back(std::move(info));

    const ULONG next = LoadAt<ULONG>(record, spi::kNextEntryOffset);
    if (next == 0) break;
    entry += next;
  }
}

bool QueryAllProcesses(std::vector<ProcessInfo>& out) {
  out.clear();
  try {
    std::vector<unsigned char> buffer;
    std::size_t size = FirstBufferSize();
    std::size_t headroom = kFirstHeadroom;
    NTSTATUS status = kStatusInfoLengthMismatch;
    ULONG returned = 0;
    // While processes come faster than the list is read, each answer asks
    // for more than the last: again with what it asked and growing room, a
    // bounded number of times.
    for (int attempt = 0; attempt < kMaxAttempts && status == kStatusInfoLengthMismatch; ++attempt) {
      if (attempt > 0) {
        const std::size_t wanted = std::max<std::size_t>(returned, size) + headroom;
        if (wanted > kMaxBufferSize) return false;
        size = wanted;
        headroom *= 2;
      }
      buffer.assign(size, 0);
      returned = 0;
      status =
          ZBZwQuerySystemInformation(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(size), &returned);
    }
    if (!NtSuccess(status)) return false;
    if (returned != 0 && returned <= size) g_last_size.store(returned, std::memory_order_relaxed);
    ParseProcessRecords(buffer.data(), buffer.size(), out);
    return true;
  } catch (const std::exception&) {
    out.clear();
    return false;
  }
}

void ForgetLastSnapshotSizeForTesting() { g_last_size.store(0); }

}  // namespace zelkperf
