// Class 5 (SystemProcessInformation) from /proc/<pid>/stat and statm.
//
// One record per process directory, laid out as 64-bit Windows lays it out:
// the 256-byte SYSTEM_PROCESS_INFORMATION, room for NumberOfThreads thread
// records (left zero: nothing here reads them), then the image name in UTF-16
// with a terminating NUL, the whole padded to 8 bytes. ImageName.Buffer points
// at the name inside the caller's buffer. The list is read in one pass into
// the caller's buffer; the directory and the two files of each process are
// read into stack buffers, so a call allocates nothing.
#include <dirent.h>

#include <cstdint>
#include <cstring>

#include "platform/nt_records.h"
#include "platform/linux/native_classes.h"
#include "platform/linux/pid_stat.h"
#include "platform/linux/proc_sys.h"
#include "platform/linux/text_scan.h"

namespace zelkplat::linux_layer {

using namespace zelkplat::nt;
using namespace internal;

namespace {

// What one process contributes to its record.
struct ProcessFigures {
  std::uint64_t pid = 0;
  std::uint64_t parent_pid = 0;
  std::uint64_t threads = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_pages = 0;
  std::uint64_t private_pages = 0;
  const char* name = nullptr;  // comm, inside the stat text
  std::size_t name_bytes = 0;
};

// comm is at most 64 bytes in stat (workqueue threads append their queue).
constexpr std::size_t kMaxNameUnits = 128;
// Keeps an entry's size, thread records included, within a 32-bit offset.
constexpr std::uint64_t kMaxThreads = 1u << 24;

// /proc/<pid>/statm: "size resident shared ..." in pages. Resident minus
// shared (file-backed and shmem) is the process's own anonymous memory.
bool ParseStatm(const char* text, std::size_t length, std::uint64_t& private_pages) {
  const char* p = text;
  const char* end = text + length;
  std::uint64_t size = 0, resident = 0, shared = 0;
  if (!ParseU64(p, end, size) || !ParseU64(p, end, resident) ||
      !ParseU64(p, end, shared)) {
    return false;
  }
  private_pages = resident > shared ? resident - shared : 0;
  return true;
}

// Converts comm to UTF-16 (invalid bytes become U+FFFD). Returns the units.
std::size_t NameToWide(const ProcessFigures& figures, WCHAR* out) {
  if (figures.name_bytes == 0) return 0;
  const std::size_t bytes = figures.name_bytes < kMaxNameUnits ? figures.name_bytes : kMaxNameUnits;
  const int units = MultiByteToWideChar(CP_UTF8, 0, figures.name, static_cast<int>(bytes), out,
                                        static_cast<int>(kMaxNameUnits));
  return units > 0 ? static_cast<std::size_t>(units) : 0;
}

std::size_t EntrySize(std::uint64_t threads, std::size_t name_units) {
  const std::size_t raw = spi::kRecordSize +
                          static_cast<std::size_t>(threads) * spi::kSystemThreadInformationSize +
                          (name_units + 1) * sizeof(WCHAR);
  return (raw + 7) & ~static_cast<std::size_t>(7);
}

// The machine's threads, every process's counted (field 4 of /proc/loadavg,
// "running/total"); 0 when it cannot be read.
std::uint64_t MachineThreads() {
  PathBuffer path;
  char text[128];
  if (!BuildPath(path, Root::kProc, "/loadavg")) return 0;
  const long n = ReadSmallFile(path, text, sizeof(text));
  if (n <= 0) return 0;
  const char* slash = static_cast<const char*>(std::memchr(text, '/', static_cast<std::size_t>(n)));
  if (slash == nullptr) return 0;
  const char* p = slash + 1;
  std::uint64_t total = 0;
  return ParseU64(p, text + n, total) ? total : 0;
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
  if (threads > kMaxThreads * static_cast<std::uint64_t>(rest)) threads = kMaxThreads * static_cast<std::uint64_t>(rest);
  return rest * EntrySize(0, kMaxNameUnits) + static_cast<std::size_t>(threads) * spi::kSystemThreadInformationSize;
}

void WriteEntry(unsigned char* entry, std::size_t entry_size, const ProcessFigures& figures,
                const WCHAR* name, std::size_t name_units) {
  std::memset(entry, 0, entry_size);
  const std::uint64_t page = PageSize();
  StoreAt<ULONG>(entry, spi::kNumberOfThreads, static_cast<ULONG>(figures.threads));
  StoreAt<ULONGLONG>(entry, spi::kUniqueProcessId, figures.pid);
  StoreAt<ULONGLONG>(entry, spi::kInheritedFromUniqueProcessId, figures.parent_pid);
  StoreAt<ULONGLONG>(entry, spi::kVirtualSize, figures.virtual_bytes);
  StoreAt<ULONGLONG>(entry, spi::kWorkingSetSize, figures.resident_pages * page);
  StoreAt<ULONGLONG>(entry, spi::kPrivatePageCount, figures.private_pages * page);
  if (name_units > 0) {
    unsigned char* text = entry + spi::kRecordSize +
                          static_cast<std::size_t>(figures.threads) * spi::kSystemThreadInformationSize;
    std::memcpy(text, name, name_units * sizeof(WCHAR));  // the NUL is already there
    StoreAt<USHORT>(entry, spi::kImageNameLength, static_cast<USHORT>(name_units * sizeof(WCHAR)));
    StoreAt<USHORT>(entry, spi::kImageNameMaximumLength,
                    static_cast<USHORT>((name_units + 1) * sizeof(WCHAR)));
    StoreAt<ULONGLONG>(entry, spi::kImageNameBuffer,
                       static_cast<ULONGLONG>(reinterpret_cast<std::uintptr_t>(text)));
  }
}

}  // namespace

NTSTATUS QueryProcessInformation(PVOID buffer, ULONG length, ULONG* returned_length) {
  // Another namespace's /proc lists other processes under these IDs.
  if (!ProcShowsOurNamespace()) return kStatusAccessDenied;
  const Descriptor proc_dir(OpenDirectory(ProcRoot()));
  const int proc_fd = proc_dir.get();
  if (proc_fd < 0) return kStatusUnsuccessful;

  auto* out = static_cast<unsigned char*>(buffer);
  const std::size_t capacity = out != nullptr ? length : 0;
  std::size_t used = 0;       // bytes written, while everything fits
  std::size_t required = 0;   // bytes the records built need
  std::size_t previous = 0;   // offset of the last record written
  std::size_t records = 0;
  std::size_t rest = 0;       // processes only counted, once the buffer overflowed
  std::uint64_t threads_seen = 0;
  std::uint64_t most_threads = 0;
  bool overflow = false;

  char stat_text[1024];
  char statm_text[256];
  PathBuffer path;
  WCHAR name[kMaxNameUnits];

  ProcessWalkRecord walk;
  ForEachDirEntry(proc_fd, [&](const DirEntry& entry) {
    ProcessFigures figures;
    std::uint32_t pid = 0;
    if ((entry.type != DT_DIR && entry.type != DT_UNKNOWN) || !ParseDecimalName(entry.name, pid)) {
      return true;
    }
    // Past the end of the buffer, only the count matters.
    if (overflow) {
      ++rest;
      return true;
    }
    figures.pid = pid;
    // A process that is gone before its files are read is left out.
    PidStat stat;
    const long stat_length = BuildPath(path, Root::kProc, "/%s/stat", entry.name)
                                 ? ReadSmallFile(path, stat_text, sizeof(stat_text))
                                 : -1;
    if (stat_length <= 0 || !ParsePidStat(stat_text, static_cast<std::size_t>(stat_length), stat)) {
      return true;
    }
    walk.Add(static_cast<std::uint32_t>(figures.pid), stat.start_ticks);
    figures.parent_pid = stat.ppid;
    figures.threads = stat.num_threads < kMaxThreads ? stat.num_threads : kMaxThreads;
    figures.virtual_bytes = stat.vsize;
    figures.resident_pages = stat.rss_pages;
    figures.name = stat.comm;
    figures.name_bytes = stat.comm_length;
    // A process without statm is left out too, so that a buffer of the
    // size a call returned holds what the next call lists.
    const long statm_length = BuildPath(path, Root::kProc, "/%s/statm", entry.name)
                                  ? ReadSmallFile(path, statm_text, sizeof(statm_text))
                                  : -1;
    if (statm_length <= 0 ||
        !ParseStatm(statm_text, static_cast<std::size_t>(statm_length), figures.private_pages)) {
      return true;
    }
    const std::size_t name_units = NameToWide(figures, name);
    const std::size_t entry_size = EntrySize(figures.threads, name_units);
    if (used + entry_size > capacity) {
      // This one and the rest are counted, not built.
      overflow = true;
      ++rest;
      return true;
    }
    if (used > 0) {
      StoreAt<ULONG>(out + previous, spi::kNextEntryOffset, static_cast<ULONG>(used - previous));
    }
    WriteEntry(out + used, entry_size, figures, name, name_units);
    previous = used;
    used += entry_size;
    required += entry_size;
    threads_seen += figures.threads;
    if (figures.threads > most_threads) most_threads = figures.threads;
    ++records;
    return true;
  });

  if (records + rest == 0) return kStatusUnsuccessful;  // not even the caller was seen
  const std::size_t reported = overflow ? required + RestBound(rest, threads_seen, most_threads) : used;
  if (returned_length != nullptr) {
    *returned_length = reported > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(reported);
  }
  return overflow ? kStatusInfoLengthMismatch : kStatusSuccess;
}

}  // namespace zelkplat::linux_layer
