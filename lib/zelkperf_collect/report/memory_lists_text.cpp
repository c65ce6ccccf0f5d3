// The text of the memory lists that follow the tick lines under memory pressure.
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "zelkperf_collect/report/report.h"

namespace zelkperf {
namespace {

using zelkbase::utils::WideToAnsi;

constexpr double kBytesToMiB = 9.5367431640625e-07;  // 2^-20

// The cast comes first, so the scaling is done in floating point and the rounding is left to the
// format: 7340032 bytes give 7.0, printed as 7M.
double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) * kBytesToMiB; }

// Appends "|name:sizeM" for each descendant of pid with a non-zero size,
// depth first in discovery order. A child missing from the report is skipped
// with everything below it. Each PID is visited once.
void AppendDescendants(std::uint32_t pid, const ProcessMemoryReport& report, const ProcessTables& tables,
                       std::unordered_set<std::uint32_t>& written, std::string& text) {
  // The explicit stack keeps a deep process tree off the call stack. Each frame points into the
  // child lists of tables, which this function only reads, so the pointers stay valid.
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
    // The index advances before push is called, because growing frames may move its elements and
    // leave top dangling.
    const std::uint32_t child = (*top.children)[top.next++];
    const auto record = report.child_process_memory.find(child);
    if (record == report.child_process_memory.end()) continue;
    // A PID reached again, through a second parent or a loop in the parent table, is dropped here
    // with its subtree, which is what makes the walk end.
    if (!written.insert(child).second) continue;
    if (record->second.private_bytes != 0) {
      fmt::format_to(std::back_inserter(text), "|{}:{:.0f}M", WideToAnsi(record->second.name),
                     MiB(record->second.private_bytes));
    }
    // Descends even when the child itself was not printed for having size zero.
    push(child);
  }
}

}  // namespace

std::string FormatMemoryLists(std::int32_t n, const ProcessMemoryReport& report, const ProcessTables& tables) {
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
  // The first entry stays on the heading's line, and later ones start a new line indented by one
  // space.
  auto separate = [&] { text += entries > 0 ? "\n " : " "; };
  for (const auto& [pid, name] : tables.main_processes) {
    const auto record = report.main_process_memory.find(pid);
    if (record == report.main_process_memory.end() || record->second.private_bytes == 0) continue;
    separate();
    fmt::format_to(out, "{}[{:.0f}M", name, MiB(record->second.private_bytes));
    // The main PID goes in before the walk, so a loop back to it stops there.
    written.insert(pid);
    AppendDescendants(pid, report, tables, written, text);
    text += ']';
    ++entries;
  }
  // Picks up the children no walk reached, for instance those whose main process was skipped for
  // having no record or a size of zero.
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

}  // namespace zelkperf
