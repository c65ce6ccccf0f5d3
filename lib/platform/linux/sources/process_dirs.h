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
// the walk's buffer and is valid only during the call.
class ProcessVisitor {
 public:
  virtual void Visit(const ProcessFigures& figures) = 0;

 protected:
  ~ProcessVisitor() = default;
};

// Walks the numbered directories of <proc>, handing every process whose stat
// and statm read and parse to the visitor, in directory order; a process gone
// before its files are read is left out. The walk is recorded for
// ListedByLastWalk (pid_stat.h). Allocates nothing. False when <proc> cannot
// be opened.
bool WalkProcesses(ProcessVisitor& visitor);

}  // namespace zelkplat::linux_layer::internal
