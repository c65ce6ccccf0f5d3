// The system process snapshot (information class 5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelkperf {

// One process's record; the snapshot's name is narrow, the memory lists'
// UTF-16 (ProcessMemoryInfo, process_memory.h), with the same fields.
template <class Name>
struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  Name name;  // empty when the entry has no usable name
  std::uint64_t working_set_size = 0;
  std::uint64_t virtual_size = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t paged_pool = 0;
  std::uint64_t non_paged_pool = 0;
  std::uint32_t handle_count = 0;
  std::uint32_t thread_count = 0;
};

// A process of the snapshot, its name in the system ANSI code page.
using ProcessInfo = ProcessRecord<std::string>;

// Fills out with every process, in the order the system returned them, from
// a class-5 query into a fresh buffer of at least 1 MiB, sized from the last
// snapshot's answer (the first time, from a query with no buffer). After a
// length mismatch it asks again with the size the answer gave and growing
// room, up to 8 calls in all and 256 MiB. Any thread; the one state shared
// between calls is the last answer's size. Returns false (out empty) when
// the query fails, the list outgrows every retry, or memory runs out.
bool QueryAllProcesses(std::vector<ProcessInfo>& out);
// Forgets the last answer's size, as if no snapshot had been taken.
void ForgetLastSnapshotSizeForTesting();

// Walks a buffer filled by class 5 (length bytes) and appends one ProcessInfo
// per entry. An entry that does not lie wholly inside the buffer ends the
// walk; an ImageName.Buffer outside it gives an empty name.
void ParseProcessRecords(const unsigned char* buffer, std::size_t length, std::vector<ProcessInfo>& out);

}  // namespace zelkperf
