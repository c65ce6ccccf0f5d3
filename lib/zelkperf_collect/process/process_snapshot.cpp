#include "zelkperf_collect/process/process_snapshot.h"

#include <exception>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "base/text.h"

namespace zelkperf {

namespace {

using namespace zelkplat::nt;

constexpr ULONG kInitialBufferSize = 1048576;  // 1 MiB
constexpr ULONG kRetrySlack = 4096;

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

void ParseProcessRecords(const unsigned char* buffer, std::size_t length,
                         std::vector<ProcessInfo>& out) {
  if (buffer == nullptr) return;
  std::size_t entry = 0;
  while (length >= spi::kRecordSize && entry <= length - spi::kRecordSize) {
    const unsigned char* record = buffer + entry;
    ProcessInfo info;
    info.pid = static_cast<std::uint32_t>(LoadAt<ULONGLONG>(record, spi::kUniqueProcessId));
    info.parent_pid =
        static_cast<std::uint32_t>(LoadAt<ULONGLONG>(record, spi::kInheritedFromUniqueProcessId));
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
    std::vector<unsigned char> buffer(kInitialBufferSize, 0);
    ULONG returned = 0;
    NTSTATUS status =
        ZBZwQuerySystemInformation(kSystemProcessInformation, buffer.data(), kInitialBufferSize, &returned);
    if (status == kStatusInfoLengthMismatch) {
      // One retry; a list that outgrew the slack meanwhile fails the snapshot.
      buffer.resize(static_cast<ULONG>(returned + kRetrySlack), 0);
      status = ZBZwQuerySystemInformation(kSystemProcessInformation, buffer.data(),
                                          static_cast<ULONG>(buffer.size()), nullptr);
    }
    if (!NtSuccess(status)) return false;
    ParseProcessRecords(buffer.data(), buffer.size(), out);
    return true;
  } catch (const std::exception&) {
    out.clear();
    return false;
  }
}

}  // namespace zelkperf
