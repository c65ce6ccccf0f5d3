#include "disk/disk_monitor.h"

namespace zelkperf {
// Not built yet: no drives and no rates.
void DiskMonitor::Update() {}
void DiskMonitor::GetSample(DiskSample& out) {
  std::lock_guard<std::mutex> guard(lock);
  out = sample;
}
bool DiskMonitor::ListDrives(std::vector<DriveInfo>& out) {
  out.clear();
  return false;
}
}  // namespace zelkperf
