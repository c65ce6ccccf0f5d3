// Helpers shared by the process tests: a log whose messages land in a list
// (prefix removed), and hooks that record what the tables ask for.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "log/collector_log.h"
#include "process/process_tables.h"

namespace zelkperf::testing {

// Collects message bodies from a CollectorLog without a file. One at a time.
class CapturedLog {
 public:
  CapturedLog() {
    Lines().clear();
    log.SetCallback(&Capture);
  }
  ~CapturedLog() { log.SetCallback(nullptr); }

  CollectorLog log;
  std::vector<std::string>& lines() { return Lines(); }

 private:
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  // Drops "[pid][tid][hh:mm:ss.mmm]: ".
  static void Capture(const char* message) {
    const std::string text(message);
    const std::size_t body = text.find("]: ");
    Lines().push_back(body == std::string::npos ? text : text.substr(body + 3));
  }
};

// Hooks over a fixed snapshot and a set of living PIDs.
struct RecordingHooks {
  std::vector<ProcessInfo> snapshot;
  bool snapshot_ok = true;
  int snapshot_calls = 0;
  std::set<std::uint32_t> alive;
  std::vector<std::uint32_t> registered;
  std::vector<std::uint32_t> unregistered;

  ProcessHooks Make() {
    ProcessHooks hooks;
    hooks.query_all_processes = [this](std::vector<ProcessInfo>& out) {
      ++snapshot_calls;
      out = snapshot_ok ? snapshot : std::vector<ProcessInfo>();
      return snapshot_ok;
    };
    hooks.register_process = [this](std::uint32_t pid) { registered.push_back(pid); };
    hooks.unregister_process = [this](std::uint32_t pid) { unregistered.push_back(pid); };
    hooks.is_alive = [this](std::uint32_t pid) { return alive.count(pid) != 0; };
    return hooks;
  }
};

inline ProcessInfo Entry(std::uint32_t pid, std::uint32_t parent_pid, const std::string& name,
                         std::uint64_t private_bytes = 0) {
  ProcessInfo info;
  info.pid = pid;
  info.parent_pid = parent_pid;
  info.name = name;
  info.private_bytes = private_bytes;
  return info;
}

}  // namespace zelkperf::testing
