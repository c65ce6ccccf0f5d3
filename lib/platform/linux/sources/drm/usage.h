// Engine running times and memory of the DRM devices, accumulated from the
// fdinfo of every open DRM file.
//
// A DRM client (one open of a device, named by drm-client-id per drm-pdev)
// may be held by several files and several processes; its counters are
// cumulative for its lifetime and end with it. So each client keeps, per
// engine node, the growth of its counter since it was first seen (nothing
// when it steps back, nothing for its first reading), and the running times
// handed out are sums of those accumulators: system-wide over every client
// that ever was (a closed client's share is kept), per process over the
// clients its own files held. They never run backwards and never stall.
//
// DrmUsage is the bookkeeping only: a reader hands it, once per pass, every
// DRM file it read, parsed. It allocates only when a client or a process is
// seen for the first time; callers serialise all calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/sources/drm/text.h"

namespace zelkplat::linux_layer::internal {

constexpr std::size_t kMaxDevices = 16;
constexpr std::size_t kMaxNodes = 16;
constexpr std::size_t kMaxEngineName = 32;

// The engine nodes of one device, in node order.
struct NodeLayout {
  std::size_t count = 0;
  char names[kMaxNodes][kMaxEngineName] = {};
  EngineType types[kMaxNodes] = {};

  // Index of the node of an engine name, or -1.
  int Find(const char* name, std::size_t length) const;
  // Appends a node for the name unless it is there or the layout is full.
  void Add(const char* name, std::size_t length);
};

class DrmUsage {
 public:
  // Node layouts, one per device index. Set before the first pass.
  void SetLayouts(const NodeLayout* layouts, std::size_t device_count);

  // One pass over every DRM file, at now_ns (a monotonic clock).
  void BeginPass(std::uint64_t now_ns);
  // A file of process (pid, start_ticks) on device `device`, parsed. Files of
  // one process must come together. Files without a client ID count as their
  // own client, identified by (pid, fd).
  void AddFile(std::uint32_t pid, std::uint64_t start_ticks, int fd, std::size_t device, const Fdinfo& info);
  // Retires the clients that no file showed in this pass.
  void EndPass();

  // The process's records go (it has exited or its PID is another's now).
  void ForgetProcess(std::uint32_t pid);

  // Busy time in ns of a device's node, per engine of its class: the
  // device's own counter where it has one, else the sum over its clients.
  std::uint64_t NodeBusyNs(std::size_t device, std::size_t node) const;
  // The device's own busy time of a node (DeviceBusy), cumulative; from the
  // first call on it stands for the node instead of the clients' sum.
  void SetDeviceNodeBusyNs(std::size_t device, std::size_t node, std::uint64_t ns);
  // The same for the clients of one process; false when the process never
  // held a file of any device.
  bool ProcessNodeBusyNs(std::uint32_t pid, std::uint64_t start_ticks, std::size_t device, std::size_t node,
                         std::uint64_t& out) const;
  // Local (vram) and GPU-mapped system (gtt) memory of the device's open
  // clients in the last pass, bytes; has_local false when no client said.
  // A buffer shared between clients is counted once: the sum of what each
  // holds alone, plus the largest shared part.
  void Memory(std::size_t device, bool& has_local, std::uint64_t& local_bytes, std::uint64_t& gtt_bytes) const;

  std::size_t ClientCountForTesting() const { return clients_.size(); }
  std::size_t ProcessCountForTesting() const { return processes_.size(); }

 private:
  struct EngineState {
    bool primed = false;
    std::uint64_t last = 0;        // ns, or cycles
    std::uint64_t last_total = 0;  // total cycles
  };
  struct Client {
    std::size_t device = 0;
    bool by_fd = false;  // no drm-client-id: (pid, fd) names it
    std::uint64_t id = 0;
    std::uint32_t pid = 0;
    int fd = -1;
    std::uint64_t pass = 0;     // last pass that saw it
    std::uint64_t last_ns = 0;  // clock at that pass
    std::uint64_t marker = 0;   // last process group it was added to
    bool has_local = false;
    std::uint64_t local_bytes = 0, gtt_bytes = 0;
    std::uint64_t local_shared = 0, gtt_shared = 0;
    EngineState engines[kMaxNodes];
    std::uint64_t acc[kMaxNodes] = {};
    std::uint64_t growth[kMaxNodes] = {};  // of the current pass
  };
  struct Process {
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;
    std::uint64_t acc[kMaxDevices][kMaxNodes] = {};
  };

  Client& FindOrAddClient(std::size_t device, const Fdinfo& info, std::uint32_t pid, int fd, bool& is_new);
  Process& FindOrAddProcess(std::uint32_t pid, std::uint64_t start_ticks);
  void Measure(Client& c, const Fdinfo& info, bool is_new);

  NodeLayout layouts_[kMaxDevices];
  std::size_t device_count_ = 0;
  std::vector<Client> clients_;
  std::vector<Process> processes_;
  std::uint64_t retired_[kMaxDevices][kMaxNodes] = {};
  bool has_device_ns_[kMaxDevices][kMaxNodes] = {};
  std::uint64_t device_ns_[kMaxDevices][kMaxNodes] = {};
  std::uint64_t pass_ = 0;
  std::uint64_t now_ns_ = 0;
  std::uint64_t marker_ = 0;
  std::uint32_t current_pid_ = 0;
  std::uint64_t current_start_ = 0;
  bool in_group_ = false;
};

}  // namespace zelkplat::linux_layer::internal
