// The process directories of /proc: each process's figures from its stat
// and statm, read into stack buffers in one walk, and the statm parser.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkplat::linux_layer::internal {

// What one process shows in /proc/<pid>/stat and statm.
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

// /proc/<pid>/statm: "size resident shared ..." in pages. Resident minus
// shared (file-backed and shmem) is the process's own anonymous memory.
bool ParseStatm(const char* text, std::size_t length, std::uint64_t& private_pages);

// Receives each process of a walk. The name inside the figures points into
// the walk's buffer and is valid only during the call. Visit returns false
// once it wants no more figures: the walk then only counts the processes
// left (it reads none of their files).
class ProcessVisitor {
 public:
  virtual bool Visit(const ProcessFigures& figures) = 0;

 protected:
  ~ProcessVisitor() = default;
};

// Walks the numbered directories of <proc>, handing every process whose stat
// and statm read and parse to the visitor, in directory order; a process gone
// before its files are read is left out. Once the visitor declines, the
// directories after it are only counted, into counted_only. The processes
// read are recorded for ListedByLastWalk (pid_stat.h). Allocates nothing.
// False when <proc> cannot be opened.
bool WalkProcesses(ProcessVisitor& visitor, std::size_t& counted_only);

// The machine's threads, every process's counted (field 4 of /proc/loadavg,
// "running/total"); 0 when it cannot be read.
std::uint64_t MachineThreads();

}  // namespace zelkplat::linux_layer::internal
