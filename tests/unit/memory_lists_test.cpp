// The memory lists: the top private-memory users and the monitored tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkperf_collect/process/memory_lists.h"
#include "zelkperf_collect/report/report.h"
#include "process_hooks.h"

namespace {

using zelkperf::ProcessInfo;
using zelkperf::ProcessTables;
using zelktest::Entry;

// Builds process tables and snapshots by hand, turns them into a memory report with
// BuildMemoryReportFrom, and checks either the report itself or the text FormatMemoryLists makes
// of it. The report carries names and bytes, while the tables carry the parent links that give the
// text its tree. Both calls must therefore get the same tables, and the formatter the same limit
// as the builder.
constexpr std::uint64_t kMiB = 1 << 20;

// The parent may be a main process or another child, so rows can form a chain such as 102 under
// 101 under 100.
struct Child {
  std::uint32_t pid;
  std::uint32_t parent;
  const char* name;
};

// Tables as the discovery leaves them: children listed under their parents
// in the order given.
ProcessTables MakeTables(const std::vector<std::pair<std::uint32_t, const char*>>& mains,
                         const std::vector<Child>& children) {
  ProcessTables tables;
  for (const auto& [pid, name] : mains) tables.main_processes[pid] = name;
  for (const Child& c : children) {
    // A child goes into three maps that must agree: its name, its parent, and its place in the
    // parent's list.
    tables.child_processes[c.pid] = c.name;
    tables.parent_by_child[c.pid] = c.parent;
    tables.child_pids_by_parent[c.parent].push_back(c.pid);
  }
  return tables;
}

// In the first case b.exe is a grandchild, yet it is printed flat in the brackets of host.exe. The
// main process 50 has no snapshot record, so its child c.exe gets a line of its own in round
// brackets.
TEST(MemoryListsTest, FormatsTopUsersAndMonitoredTree) {
  const struct {
    const char* what;
    ProcessTables tables;
    bool snapshot_ok;
    // May hold a PID twice: keep.exe comes with 1 MiB and later with 10 MiB, and the later record
    // is the one shown.
    std::vector<ProcessInfo> snapshot;
    std::int32_t n;
    // Sizes are cut to whole MiB, so 3 MiB and 400 KiB prints as 3M. Monitored processes with 0
    // bytes are left out: zero.exe vanishes and its descendants stand alone, under the names from
    // the tables, whereas a child inside brackets has its snapshot name.
    std::string want;
  } cases[] = {
      {"host.exe with a child and grandchild, other.exe alone, c.exe under an unlisted main",
       MakeTables({{100, "host.exe"}, {200, "other.exe"}, {50, "gone.exe"}},
                  {{101, 100, "a.exe"}, {102, 101, "b.exe"}, {300, 50, "c.exe"}}),
       true,
       {Entry(0, 0, "", 0), Entry(100, 1, "host.exe", 120 * kMiB), Entry(101, 100, "a.exe", 30 * kMiB),
        Entry(102, 101, "b.exe", 10 * kMiB), Entry(200, 1, "other.exe", 50 * kMiB), Entry(300, 50, "c.exe", 5 * kMiB),
        Entry(7, 1, "big.exe", 300 * kMiB)},
       10,
       "\nTop 10 Memory: big.exe(300M)| host.exe(120M)| other.exe(50M)| a.exe(30M)| b.exe(10M)|"
       " c.exe(5M)| (0M)"
       "\nMonitored Memory: host.exe[120M|a.exe:30M|b.exe:10M]\n other.exe[50M]\n c.exe(5M)"},
      {"a main process with 0 bytes, a child with 0 bytes, names from snapshot and tables",
       MakeTables({{10, "zero.exe"}, {20, "keep.exe"}},
                  {{11, 10, "z1.exe"}, {12, 11, "z2.exe"}, {13, 12, "z3.exe"}, {21, 20, "k1.exe"}, {22, 21, "k2.exe"}}),
       true,
       {Entry(20, 1, "keep.exe", 1 * kMiB), Entry(10, 1, "zero-now.exe", 0), Entry(11, 10, "z1-now.exe", 8 * kMiB),
        Entry(12, 11, "z2.exe", 0), Entry(13, 12, "z3.exe", 4 * kMiB), Entry(21, 20, "k1.exe", 0),
        Entry(22, 21, "k2-now.exe", 3 * kMiB + 400 * 1024), Entry(20, 1, "keep.exe", 10 * kMiB)},
       2,
       "\nTop 2 Memory: keep.exe(10M)| z1-now.exe(8M)"
       "\nMonitored Memory: keep.exe[10M|k2-now.exe:3M]\n z1.exe(8M)\n z3.exe(4M)"},
      {"a failed snapshot leaves the two headings",
       MakeTables({{10, "host.exe"}}, {{11, 10, "a.exe"}}),
       false,
       {},
       10,
       "\nTop 10 Memory:\nMonitored Memory:"},
  };
  for (const auto& c : cases) {
    const zelkperf::ProcessMemoryReport report = zelkperf::BuildMemoryReportFrom(
        c.snapshot_ok, c.snapshot, c.n, c.tables.main_processes, c.tables.child_processes);
    // The heading prints the limit, not the number found: the first case says 10 over seven
    // entries.
    EXPECT_EQ(c.want, zelkperf::FormatMemoryLists(c.n, report, c.tables)) << c.what;
  }
}

// The limit of 1 shortens only the top list; the monitored maps still hold all four processes,
// including two that the snapshot lacks.
TEST(MemoryListsTest, RecordsEveryMonitoredProcess) {
  const ProcessTables tables =
      MakeTables({{10, "host.exe"}, {40, "missing.exe"}}, {{11, 10, "a.exe"}, {12, 11, "gone.exe"}});
  const std::vector<ProcessInfo> snapshot = {Entry(10, 1, "host.exe", 9 * kMiB), Entry(11, 10, "a-now.exe", 2 * kMiB)};
  const zelkperf::ProcessMemoryReport report =
      zelkperf::BuildMemoryReportFrom(true, snapshot, 1, tables.main_processes, tables.child_processes);
  // These size checks stop the test before an index or at() is used on a missing entry.
  ASSERT_EQ(1u, report.top.size());
  EXPECT_EQ(10u, report.top[0].pid);
  ASSERT_EQ(2u, report.main_process_memory.size());
  ASSERT_EQ(2u, report.child_process_memory.size());
  // Missing from the snapshot: the table's name and 0 bytes.
  EXPECT_EQ(zelkbase::utils::AnsiToWide("missing.exe"), report.main_process_memory.at(40).name);
  EXPECT_EQ(0u, report.main_process_memory.at(40).private_bytes);
  EXPECT_EQ(zelkbase::utils::AnsiToWide("gone.exe"), report.child_process_memory.at(12).name);
  // Found: the snapshot's record.
  EXPECT_EQ(zelkbase::utils::AnsiToWide("a-now.exe"), report.child_process_memory.at(11).name);
  EXPECT_EQ(2 * kMiB, report.child_process_memory.at(11).private_bytes);
}

}  // namespace
