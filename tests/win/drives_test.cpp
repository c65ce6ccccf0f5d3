// The drive listing over the system's own calls: every fixed letter that the
// system reports is listed, in letter order, whatever its disks answer (under
// Wine they answer few of the storage queries).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/disk/drive_calls.h"

namespace {

TEST(DrivesWin, EveryFixedLetterIsListed) {
  zelkperf::DriveSlots() = zelkperf::PlatformDriveSlots();
  std::vector<std::string> fixed;
  const DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    if (GetDriveTypeA(root.c_str()) == DRIVE_FIXED) fixed.push_back(root);
  }
  std::vector<zelkperf::DriveInfo> drives;
  zelkperf::DiskMonitor monitor;
  EXPECT_EQ(monitor.ListDrives(drives), !fixed.empty());
  ASSERT_EQ(drives.size(), fixed.size());
  for (std::size_t i = 0; i < drives.size(); ++i) {
    EXPECT_EQ(drives[i].root, fixed[i]);
    EXPECT_GE(drives[i].media_type, zelkperf::MediaUnknown);
    EXPECT_LE(drives[i].media_type, zelkperf::MediaSsd);
    const std::string& m = drives[i].model;
    EXPECT_TRUE(m.empty() || (m.back() != ' ' && m.back() != '\n')) << m;
    std::printf("%s media %d model \"%s\"\n", drives[i].root.c_str(), static_cast<int>(drives[i].media_type),
                m.c_str());
  }
}

}  // namespace
