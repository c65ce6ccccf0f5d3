// Helpers for the process tests: a collector log whose messages are captured,
// and hooks that answer from a fixed snapshot and record what they are asked.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "zelkperf_collect/log/collector_log.h"
#include "message_capture.h"
#include "zelkperf_collect/process/process_tables.h"

namespace zelktest {

// A CollectorLog without a file whose message bodies tests can read.
class CapturedLog {
 public:
  CapturedLog() {
    MessageCapture::Get().Clear();
    log.SetCallback(&MessageCapture::Callback);
  }
  ~CapturedLog() { log.SetCallback(nullptr); }

  std::vector<std::string> Lines() { return Bodies(MessageCapture::Get().Messages()); }
  void Clear() { MessageCapture::Get().Clear(); }

  zelkperf::CollectorLog log;
};

// Hooks over a fixed snapshot and a set of living PIDs.
struct RecordingHooks {
  std::vector<zelkperf::ProcessInfo> snapshot;
  bool snapshot_ok = true;
  int snapshot_calls = 0;
  std::set<std::uint32_t> alive;
  std::vector<std::uint32_t> registered;
  std::vector<std::uint32_t> unregistered;

  zelkperf::ProcessHooks Make() {
    zelkperf::ProcessHooks hooks;
    hooks.query_all_processes = [this](std::vector<zelkperf::ProcessInfo>& out) {
      ++snapshot_calls;
      out = snapshot_ok ? snapshot : std::vector<zelkperf::ProcessInfo>();
      return snapshot_ok;
    };
    hooks.register_process = [this](std::uint32_t pid) { registered.push_back(pid); };
    hooks.unregister_process = [this](std::uint32_t pid) { unregistered.push_back(pid); };
    hooks.is_alive = [this](std::uint32_t pid) { return alive.count(pid) != 0; };
    return hooks;
  }
};

inline zelkperf::ProcessInfo Entry(std::uint32_t pid, std::uint32_t parent_pid, const std::string& name,
                                   std::uint64_t private_bytes = 0) {
  zelkperf::ProcessInfo info;
  info.pid = pid;
  info.parent_pid = parent_pid;
  info.name = name;
  info.private_bytes = private_bytes;
  return info;
}

}  // namespace zelktest
