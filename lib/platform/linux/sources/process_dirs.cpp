// The process directories of /proc.
#include "platform/linux/sources/process_dirs.h"

#include <dirent.h>

#include <cstring>

#include "platform/linux/sources/pid_stat.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {

// /proc/<pid>/statm: "size resident shared ..." in pages. Resident minus
// shared (file-backed and shmem) is the process's own anonymous memory.
bool ParseStatm(const char* text, std::size_t length, std::uint64_t& private_pages) {
  const char* p = text;
  const char* end = text + length;
  std::uint64_t size = 0, resident = 0, shared = 0;
  if (!ParseU64(p, end, size) || !ParseU64(p, end, resident) || !ParseU64(p, end, shared)) {
    return false;
  }
  // Clamped because the difference is unsigned: 500 resident and 120 shared give 380, while 100
  // and 130 give 0 instead of wrapping to a huge count.
  private_pages = resident > shared ? resident - shared : 0;
  return true;
}

// False only when the proc root cannot be opened; a process whose files cannot be read or parsed
// is skipped and the walk goes on.
bool WalkProcesses(ProcessVisitor& visitor, std::size_t& counted_only) {
  counted_only = 0;
  bool declined = false;
  const Descriptor proc_dir(OpenDirectory(ProcRoot()));
  const int proc_fd = proc_dir.get();
  if (proc_fd < 0) return false;

  char stat_text[1024];
  char statm_text[256];
  PathBuffer path;

  // Made after the open check, so a failed open leaves the last walk's list in place. It holds the
  // walk lock until return, so a visitor must not start another walk.
  ProcessWalkRecord walk;
  ForEachDirEntry(proc_fd, [&](const DirEntry& entry) {
    ProcessFigures figures;
    std::uint32_t pid = 0;
    if ((entry.type != DT_DIR && entry.type != DT_UNKNOWN) || !ParseDecimalName(entry.name, pid)) {
      return true;
    }
    // Past what the visitor wants, only the count matters.
    if (declined) {
      // Counted by name alone, with no file read and no walk.Add, so ListedByLastWalk does not
      // find these processes.
      ++counted_only;
      return true;
    }
    figures.pid = pid;
    // A process that is gone before its files are read is left out.
    PidStat stat;
    const long stat_length =
        BuildPath(path, Root::kProc, "/%s/stat", entry.name) ? ReadSmallFile(path, stat_text, sizeof(stat_text)) : -1;
    if (stat_length <= 0 || !ParsePidStat(stat_text, static_cast<std::size_t>(stat_length), stat)) {
      return true;
    }
    // Recorded before statm is read: a process skipped for its statm still counts as listed.
    walk.Add(static_cast<std::uint32_t>(figures.pid), stat.start_ticks);
    figures.parent_pid = stat.ppid;
    figures.threads = stat.num_threads;
    figures.virtual_bytes = stat.vsize;
    figures.resident_pages = stat.rss_pages;
    // Points into stat_text, which the next process overwrites; a visitor that keeps the name must
    // copy it.
    figures.name = stat.comm;
    figures.name_bytes = stat.comm_length;
    const long statm_length = BuildPath(path, Root::kProc, "/%s/statm", entry.name)
                                  ? ReadSmallFile(path, statm_text, sizeof(statm_text))
                                  : -1;
    if (statm_length <= 0 || !ParseStatm(statm_text, static_cast<std::size_t>(statm_length), figures.private_pages)) {
      return true;
    }
    // The declined process itself is not in counted_only: if the fourth of ten readable processes
    // is declined, the count ends at 6.
    declined = !visitor.Visit(figures);
    return true;
  });
  return true;
}

std::uint64_t MachineThreads() {
  PathBuffer path;
  char text[128];
  if (!BuildPath(path, Root::kProc, "/loadavg")) return 0;
  const long n = ReadSmallFile(path, text, sizeof(text));
  if (n <= 0) return 0;
  // The total follows the slash: "0.10 0.20 0.30 2/813 4211" gives 813.
  const char* slash = static_cast<const char*>(std::memchr(text, '/', static_cast<std::size_t>(n)));
  if (slash == nullptr) return 0;
  const char* p = slash + 1;
  std::uint64_t total = 0;
  return ParseU64(p, text + n, total) ? total : 0;
}

}  // namespace zelkplat::linux_layer::internal
