#include "process/memory_lists.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "system/system_memory_monitor.h"

namespace zelkperf {

namespace {

using zelkbase::utils::AnsiToWide;
using zelkbase::utils::WideToAnsi;

constexpr double kBytesToMiB = 9.5367431640625e-07;  // 2^-20

double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) * kBytesToMiB; }

ProcessMemoryInfo MakeRecord(std::uint32_t pid, const std::string& name, std::uint64_t private_bytes) {
  ProcessMemoryInfo record;
  record.pid = pid;
  record.name = AnsiToWide(name);
  record.private_bytes = private_bytes;
  return record;
}

void FillMonitored(const std::map<std::uint32_t, std::string>& table,
                   const std::unordered_map<std::uint32_t, ProcessMemoryInfo>& found,
                   std::unordered_map<std::uint32_t, ProcessMemoryInfo>& out) {
  for (const auto& [pid, name] : table) {
    const auto it = found.find(pid);
    out[pid] = it != found.end() ? it->second : MakeRecord(pid, name, 0);
  }
}

// Appends "|name:sizeM" for each descendant of pid with a non-zero size,
// depth first in discovery order. A child missing from the report is skipped
// with everything below it. Each PID is visited once.
void AppendDescendants(std::uint32_t pid, const ProcessMemoryReport& report,
                       const ProcessTables& tables, std::unordered_set<std::uint32_t>& written,
                       std::string& text) {
  struct Frame {
    const std::vector<std::uint32_t>* children;
    std::size_t next;
  };
  std::vector<Frame> frames;
  auto push = [&](std::uint32_t parent) {
    const auto list = tables.child_pids_by_parent.find(parent);
    if (list != tables.child_pids_by_parent.end()) frames.push_back(Frame{&list->second, 0});
  };
  push(pid);
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next == top.children->size()) {
      frames.pop_back();
      continue;
    }
    const std::uint32_t child = (*top.children)[top.next++];
    const auto record = report.child_process_memory.find(child);
    if (record == report.child_process_memory.end()) continue;
    if (!written.insert(child).second) continue;
    if (record->second.private_bytes != 0) {
      fmt::format_to(std::back_inserter(text), "|{}:{:.0f}M", WideToAnsi(record->second.name),
                     MiB(record->second.private_bytes));
    }
    push(child);
  }
}

}  // namespace

ProcessMemoryReport BuildMemoryReportFrom(bool snapshot_ok, const std::vector<ProcessInfo>& snapshot,
                                          std::int32_t n,
                                          const std::map<std::uint32_t, std::string>& main_processes,
                                          const std::map<std::uint32_t, std::string>& child_processes) {
  ProcessMemoryReport report;
  if (!snapshot_ok) return report;

  std::vector<ProcessMemoryInfo> all;
  all.reserve(snapshot.size());
  std::unordered_map<std::uint32_t, ProcessMemoryInfo> found;
  for (const ProcessInfo& entry : snapshot) {
    all.push_back(MakeRecord(entry.pid, entry.name, entry.private_bytes));
    if (main_processes.count(entry.pid) != 0 || child_processes.count(entry.pid) != 0) {
      found[entry.pid] = all.back();  // a PID met twice keeps its last record
    }
  }
  std::sort(all.begin(), all.end(), [](const ProcessMemoryInfo& a, const ProcessMemoryInfo& b) {
    return a.private_bytes > b.private_bytes;
  });
  const std::size_t limit = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (all.size() > limit) all.resize(limit);
  report.top = std::move(all);

  FillMonitored(main_processes, found, report.main_process_memory);
  FillMonitored(child_processes, found, report.child_process_memory);
  return report;
}

std::string FormatMemoryLists(std::int32_t n, const ProcessMemoryReport& report,
                              const ProcessTables& tables) {
  std::string text = fmt::format("\nTop {} Memory:", n);
  auto out = std::back_inserter(text);
  for (std::size_t i = 0; i < report.top.size(); ++i) {
    const ProcessMemoryInfo& record = report.top[i];
    fmt::format_to(out, " {}({:.0f}M)", WideToAnsi(record.name), MiB(record.private_bytes));
    if (i + 1 < report.top.size()) text += '|';
  }

  text += "\nMonitored Memory:";
  std::unordered_set<std::uint32_t> written;
  std::size_t entries = 0;
  auto separate = [&] { text += entries > 0 ? "\n " : " "; };
  for (const auto& [pid, name] : tables.main_processes) {
    const auto record = report.main_process_memory.find(pid);
    if (record == report.main_process_memory.end() || record->second.private_bytes == 0) continue;
    separate();
    fmt::format_to(out, "{}[{:.0f}M", name, MiB(record->second.private_bytes));
    written.insert(pid);
    AppendDescendants(pid, report, tables, written, text);
    text += ']';
    ++entries;
  }
  for (const auto& [pid, name] : tables.child_processes) {
    if (written.count(pid) != 0) continue;
    const auto record = report.child_process_memory.find(pid);
    if (record == report.child_process_memory.end() || record->second.private_bytes == 0) continue;
    separate();
    fmt::format_to(out, "{}({:.0f}M)", name, MiB(record->second.private_bytes));
    ++entries;
  }
  return text;
}

ProcessMemoryReport SystemMemoryMonitor::BuildMemoryReport(
    std::int32_t n, const std::map<std::uint32_t, std::string>& main_processes,
    const std::map<std::uint32_t, std::string>& child_processes) {
  std::vector<ProcessInfo> snapshot;
  const bool ok = QueryAllProcesses(snapshot);
  return BuildMemoryReportFrom(ok, snapshot, n, main_processes, child_processes);
}

}  // namespace zelkperf
