// Processes as Windows (here Wine) answers for them: a live child whose open
// with the full query right is refused, and the per-core load of the machine
// with a busy child pinned to one processor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector_dll.h"
#include "zelkperf_collect/process/process_tables.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"

namespace {

struct Child {
  PROCESS_INFORMATION info{};
  bool Start(const std::wstring& arguments, DWORD_PTR affinity = 0) {
    std::wstring command = L"\"" + zelkwintest::SelfPath() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &info)) {
      return false;
    }
    if (affinity != 0) SetProcessAffinityMask(info.hProcess, affinity);
    ResumeThread(info.hThread);
    return true;
  }
  void End() {
    TerminateProcess(info.hProcess, 0);
    WaitForSingleObject(info.hProcess, 10000);
  }
  ~Child() {
    if (info.hProcess == nullptr) return;
    End();
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
};

// OpenProcess as a host that may not look into an elevated or protected
// child is answered: the full query right refused, the rest (or, with
// refuse_all, every right) as the system answers.
bool g_refuse_all = false;
HANDLE RefusingOpen(DWORD access, BOOL inherit, DWORD pid) {
  if ((access & PROCESS_QUERY_INFORMATION) != 0 || g_refuse_all) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return OpenProcess(access, inherit, pid);
}

TEST(ProcessesOnWindows, AChildThatRefusesTheFullRightIsAliveUntilItEnds) {
  Child child;
  ASSERT_TRUE(child.Start(std::wstring(zelkwintest::kBusyFor) + L" 60000"));
  const std::uint32_t pid = child.info.dwProcessId;
  g_refuse_all = false;
  EXPECT_TRUE(zelkperf::ProcessIsAlive(pid, &RefusingOpen));
  g_refuse_all = true;
  EXPECT_TRUE(zelkperf::ProcessIsAlive(pid, &RefusingOpen)) << "a refusal is no exit";
  g_refuse_all = false;
  child.End();
  // Ended, its object still held by our handle: signalled, so gone.
  EXPECT_FALSE(zelkperf::ProcessIsAlive(pid, &RefusingOpen));
}

TEST(ProcessesOnWindows, EveryProcessorHasALoadAndABusyOneReadsBusy) {
  const DWORD processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  ASSERT_GT(processors, 0u);
  const DWORD last = processors - 1 < 63 ? processors - 1 : 63;
  zelkperf::CpuUsageCollector collector;
  collector.Sample();
  Child busy;
  ASSERT_TRUE(busy.Start(std::wstring(zelkwintest::kBusyFor) + L" 60000", DWORD_PTR{1} << last));
  // The child spins on its processor from its first instruction; the
  // interval below is spent wholly busy there.
  Sleep(300);
  collector.Sample();
  Sleep(500);
  collector.Sample();
  zelkperf::CoreSampleMap cores;
  collector.GetCoreSamples(cores);
  ASSERT_FALSE(cores.empty()) << "no per-core figures: class 8 unanswered";
  std::size_t count = 0;
  for (const auto& group : cores) count += group.second.size();
  EXPECT_EQ(count, processors);
  EXPECT_GE(cores[0][last].usage_percent, 90u) << "processor " << last << " runs the busy child";
}

}  // namespace
