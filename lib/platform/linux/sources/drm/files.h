// The open DRM files of every process, and the passes that read them.
//
// Finding which processes hold DRM files means reading the fd links of every
// process: that is done at kRescanNs, and at once for a process that is new
// since the last pass (the /proc listing shows it). Between rescans only the
// fdinfo of the files already found is read. A file counts when its link is
// under /dev/dri/ and its fdinfo has drm-driver; an unreadable one (another
// user's process without privilege) is left out; the devices' own busy
// counters (busy.h), where there are any, count those too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/sources/drm/busy.h"
#include "platform/linux/sources/drm/devices.h"
#include "platform/linux/sources/drm/text.h"
#include "platform/linux/sources/drm/usage.h"

namespace zelkplat::linux_layer::internal {

constexpr std::uint64_t kRescanNs = 10'000'000'000ull;
constexpr std::uint64_t kWatchNs = 1'000'000'000ull;

class DrmFiles {
 public:
  // First look at the machine: finds every DRM file, adds the engine names
  // their fdinfo shows to the devices' layouts (an unknown driver's engines
  // are known no other way) and primes every client. May allocate.
  void Start(std::vector<GpuDevice>& devices, std::uint64_t now_ns);
  // One pass at now_ns: new processes are scanned, gone ones forgotten, a
  // full rescan when due, then every known file's fdinfo is read once.
  void Refresh(std::uint64_t now_ns);

  // A process asked about that holds no DRM file yet: its fds are looked at
  // again at most every kWatchNs, so that a monitored process that opens a
  // GPU after it started shows from then on, not only after the next rescan.
  void Watch(std::uint32_t pid, std::uint64_t now_ns);

  const DrmUsage& usage() const { return usage_; }
  std::size_t FileCountForTesting() const { return files_.size(); }
  // What the first look could not read: DRM files whose fdinfo is refused,
  // and other users' processes whose fds cannot be listed (kernel threads
  // aside), which may hold DRM files.
  std::size_t UnreadableFileCount() const { return unreadable_files_; }
  std::size_t UnlistedProcessCount() const { return unlisted_processes_; }

 private:
  struct File {
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;
    int fd = -1;
    int minor_device = -1;  // device of the /dev/dri link, used when fdinfo has no drm-pdev
  };

  void ListPids(std::vector<std::uint32_t>& out);
  void ScanProcess(std::uint32_t pid);
  void RunPass(std::uint64_t now_ns);
  void SortFiles();
  int DeviceOf(const Fdinfo& info, int minor_device) const;
  void NoteUnreadable(const std::vector<GpuDevice>& devices) const;

  const std::vector<GpuDevice>* devices_ = nullptr;
  DrmUsage usage_;
  std::vector<File> files_;
  std::vector<std::uint32_t> known_pids_;
  std::vector<std::uint32_t> listed_pids_;
  std::uint64_t last_rescan_ns_ = 0;
  struct Watched {
    std::uint32_t pid;
    std::uint64_t last_scan_ns;
  };
  std::vector<Watched> watched_;
  bool started_ = false;
  bool starting_ = false;  // the first look counts what it cannot read
  std::size_t unreadable_files_ = 0;
  std::size_t unlisted_processes_ = 0;
  DeviceBusy busy_;
  Fdinfo info_;
  char text_[16384];
};

}  // namespace zelkplat::linux_layer::internal
