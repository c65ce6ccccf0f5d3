#include "platform/linux/sources/drm/files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/toolkit/layer_notes.h"
#include "platform/linux/sources/pid_stat.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/linux/toolkit/text_scan.h"

namespace zelkplat::linux_layer::internal {
namespace {

constexpr char kDriPrefix[] = "/dev/dri/";

}  // namespace

void DrmFiles::ListPids(std::vector<std::uint32_t>& out) {
  out.clear();
  ForEachDirEntry(ProcRoot(), [&](const DirEntry& entry) {
    std::uint32_t pid = 0;
    if (ParseDecimalName(entry.name, pid)) out.push_back(pid);
    return true;
  });
  std::sort(out.begin(), out.end());
}

void DrmFiles::ScanProcess(std::uint32_t pid) {
  PathBuffer path;
  if (!BuildPath(path, Root::kProc, "/%u/fd", pid)) return;
  const Descriptor owned(OpenDirectory(path));
  const int dir = owned.get();
  if (dir < 0) {
    // Another user's: whether it holds DRM files is unknown. Kernel threads
    // (children of kthreadd) hold none and are not counted.
    if (starting_ && (errno == EACCES || errno == EPERM)) {
      PidStat stat;
      if (pid != 2 && ReadPidStat(pid, stat, nullptr, PidStatFields::kTimes) && stat.ppid != 2) ++unlisted_processes_;
    }
    return;  // or gone
  }
  bool have_start = false;
  std::uint64_t start_ticks = 0;
  ForEachDirEntry(dir, [&](const DirEntry& entry) {
    const char* name = entry.name;
    std::uint32_t fd = 0;
    if (!ParseDecimalName(name, fd) || fd > 0x7FFFFFFFu) return true;
    char target[256];
    const long n = ReadLink(dir, name, target, sizeof(target));
    if (n <= static_cast<long>(sizeof(kDriPrefix) - 1)) return true;
    if (!StartsWith(target, static_cast<std::size_t>(n), kDriPrefix)) return true;
    if (!have_start) {
      PidStat stat;
      if (!ReadPidStat(pid, stat)) return true;
      start_ticks = stat.start_ticks;
      have_start = true;
    }
    const char* minor = target + sizeof(kDriPrefix) - 1;
    int minor_device = -1;
    for (std::size_t d = 0; d < devices_->size() && minor_device < 0; ++d) {
      for (const std::string& m : (*devices_)[d].minors) {
        if (m == minor) minor_device = static_cast<int>(d);
      }
    }
    // A device NVML serves is not read through its files.
    if (minor_device >= 0 && (*devices_)[minor_device].nvml) return true;
    // A DRM file whose fdinfo cannot be read is a client this pass cannot count.
    PathBuffer fdinfo;
    if (!BuildPath(fdinfo, Root::kProc, "/%u/fdinfo/%u", pid, fd) || ReadSmallFile(fdinfo, text_, 2) < 0) {
      if (starting_) ++unreadable_files_;
      return true;
    }
    files_.push_back(File{pid, start_ticks, static_cast<int>(fd), minor_device});
    return true;
  });
}

// The files of one process together, as the bookkeeping wants them. An
// unstable sort on a whole key: std::stable_sort would take a buffer.
void DrmFiles::SortFiles() {
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return a.pid != b.pid ? a.pid < b.pid : a.fd < b.fd; });
}

int DrmFiles::DeviceOf(const Fdinfo& info, int minor_device) const {
  int d = minor_device;
  if (info.has_pdev) {
    d = -1;
    for (std::size_t i = 0; i < devices_->size() && d < 0; ++i) {
      if ((*devices_)[i].pci == info.pdev) d = static_cast<int>(i);
    }
  }
  return d >= 0 && (*devices_)[d].nvml ? -1 : d;
}

void DrmFiles::Start(std::vector<GpuDevice>& devices, std::uint64_t now_ns) {
  devices_ = &devices;
  unreadable_files_ = 0;
  unlisted_processes_ = 0;
  starting_ = true;
  files_.clear();
  files_.reserve(64);
  watched_.clear();
  watched_.reserve(64);
  known_pids_.reserve(1024);
  listed_pids_.reserve(1024);
  if (devices.empty()) return;
  ListPids(known_pids_);
  for (std::uint32_t pid : known_pids_) ScanProcess(pid);
  // Engines the files show, beyond the driver's known ones.
  PathBuffer path;
  for (const File& f : files_) {
    const long got =
        BuildPath(path, Root::kProc, "/%u/fdinfo/%d", f.pid, f.fd) ? ReadSmallFile(path, text_, sizeof(text_)) : -1;
    if (got <= 0) continue;
    ParseFdinfo(text_, static_cast<std::size_t>(got), info_);
    if (info_.driver == nullptr) continue;
    const int d = DeviceOf(info_, f.minor_device);
    if (d < 0) continue;
    for (std::size_t e = 0; e < info_.engine_count; ++e) {
      devices[d].nodes.Add(info_.engines[e].name, info_.engines[e].name_length);
    }
  }
  // Every adapter has a 3D node, as on Windows, even when no file showed one.
  NodeLayout layouts[kMaxDevices];
  for (std::size_t d = 0; d < devices.size() && d < kMaxDevices; ++d) {
    NodeLayout& nodes = devices[d].nodes;
    bool has_3d = false;
    for (std::size_t n = 0; n < nodes.count; ++n) has_3d = has_3d || nodes.types[n] == d3dkmt::DXGK_ENGINE_TYPE_3D;
    if (!has_3d && nodes.count < kMaxNodes) {
      std::memmove(&nodes.names[1], &nodes.names[0], sizeof(nodes.names[0]) * nodes.count);
      std::memmove(&nodes.types[1], &nodes.types[0], sizeof(nodes.types[0]) * nodes.count);
      std::snprintf(nodes.names[0], kMaxEngineName, "%s", "3D");
      nodes.types[0] = d3dkmt::DXGK_ENGINE_TYPE_3D;
      ++nodes.count;
    }
    layouts[d] = nodes;
  }
  usage_.SetLayouts(layouts, std::min(devices.size(), kMaxDevices));
  busy_.Start(devices);
  starting_ = false;
  NoteUnreadable(devices);
  SortFiles();
  last_rescan_ns_ = now_ns;
  started_ = true;
  RunPass(now_ns);
}

// Said once, at the first look: a figure that leaves out clients should say so.
void DrmFiles::NoteUnreadable(const std::vector<GpuDevice>& devices) const {
  if (unreadable_files_ == 0 && unlisted_processes_ == 0) return;
  std::size_t summed = 0;
  for (std::size_t d = 0; d < devices.size() && d < kMaxDevices; ++d) {
    // The adapter's figures are its 3D and decode loads.
    const NodeLayout& nodes = devices[d].nodes;
    for (std::size_t n = 0; n < nodes.count; ++n) {
      const bool reported =
          nodes.types[n] == d3dkmt::DXGK_ENGINE_TYPE_3D || nodes.types[n] == d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE;
      if (reported && !busy_.Counts(d, n)) {
        ++summed;
        break;
      }
    }
  }
  if (summed == 0) return;
  LayerNote(kLayerNoteInfo,
            "GPU: DRM files not readable: %zu, other users' processes whose files could not be listed: %zu; "
            "adapters whose engine load counts the readable clients only: %zu",
            unreadable_files_, unlisted_processes_, summed);
}

void DrmFiles::Refresh(std::uint64_t now_ns) {
  if (!started_ || devices_->empty()) return;
  ListPids(listed_pids_);
  const bool rescan = now_ns - last_rescan_ns_ >= kRescanNs;
  if (rescan) {
    files_.clear();
    last_rescan_ns_ = now_ns;
  }
  // Both lists are sorted: walk them together.
  std::size_t i = 0, j = 0;
  bool added = false;
  while (i < known_pids_.size() || j < listed_pids_.size()) {
    if (j == listed_pids_.size() || (i < known_pids_.size() && known_pids_[i] < listed_pids_[j])) {
      const std::uint32_t gone = known_pids_[i++];
      usage_.ForgetProcess(gone);
      watched_.erase(
          std::remove_if(watched_.begin(), watched_.end(), [gone](const Watched& w) { return w.pid == gone; }),
          watched_.end());
      if (!rescan) {
        files_.erase(std::remove_if(files_.begin(), files_.end(), [gone](const File& f) { return f.pid == gone; }),
                     files_.end());
      }
    } else if (i == known_pids_.size() || listed_pids_[j] < known_pids_[i]) {
      if (!rescan) {
        ScanProcess(listed_pids_[j]);
        added = true;
      }
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  if (rescan) {
    for (std::uint32_t pid : listed_pids_) ScanProcess(pid);
    added = true;
  }
  known_pids_.swap(listed_pids_);
  if (added) SortFiles();
  RunPass(now_ns);
}

void DrmFiles::Watch(std::uint32_t pid, std::uint64_t now_ns) {
  if (!started_ || devices_->empty()) return;
  for (Watched& w : watched_) {
    if (w.pid != pid) continue;
    if (now_ns - w.last_scan_ns < kWatchNs) return;
    w.last_scan_ns = now_ns;
    for (const File& f : files_) {
      if (f.pid == pid) return;  // found already, waiting for its first pass
    }
    ScanProcess(pid);
    SortFiles();
    return;
  }
  // Scanned with the others at the last pass: look again a watch period on.
  // A process that has gone is not watched (its PID may come back as another's).
  if (std::binary_search(known_pids_.begin(), known_pids_.end(), pid)) watched_.push_back(Watched{pid, now_ns});
}

void DrmFiles::RunPass(std::uint64_t now_ns) {
  usage_.BeginPass(now_ns);
  PathBuffer path;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const File f = files_[i];
    const long got =
        BuildPath(path, Root::kProc, "/%u/fdinfo/%d", f.pid, f.fd) ? ReadSmallFile(path, text_, sizeof(text_)) : -1;
    if (got <= 0) continue;  // closed, or the process has gone
    ParseFdinfo(text_, static_cast<std::size_t>(got), info_);
    if (info_.driver == nullptr) continue;  // the number now names another file
    const int d = DeviceOf(info_, f.minor_device);
    if (d < 0) continue;
    usage_.AddFile(f.pid, f.start_ticks, f.fd, static_cast<std::size_t>(d), info_);
    files_[kept++] = f;
  }
  files_.resize(kept);
  usage_.EndPass();
  busy_.Read(now_ns, usage_);
}

}  // namespace zelkplat::linux_layer::internal
