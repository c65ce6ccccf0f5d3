#include "process/process_snapshot.h"

namespace zelkperf {
// Not built yet: the snapshot always fails.
bool QueryAllProcesses(std::vector<ProcessInfo>& out) {
  out.clear();
  return false;
}
void ParseProcessRecords(const unsigned char*, std::size_t, std::vector<ProcessInfo>&) {}
}  // namespace zelkperf
