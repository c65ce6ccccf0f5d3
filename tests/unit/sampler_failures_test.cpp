// The samplers' last failing calls in the debug-output log: each failure once,
// at debug level.
#include "zelkperf_collect/core/sampler_failures.h"

#include <gtest/gtest.h>

#include "base/native_calls.h"
#include "zelkperf_collect/core/tick_collector.h"
#include "fake_graphics.h"

namespace {

using zelktest::DebugLogCapture;
namespace dl = zelkbase::utils;

TEST(SamplerFailureLog, EachFailureIsWrittenOnceAtDebugLevel) {
  DebugLogCapture log;
  zelkperf::SamplerFailureLog failures;
  failures.Note(1, "memory sampler", nullptr, 0, 0);  // no failure yet
  failures.Note(1, "memory sampler", "ZBZwQuerySystemInformation(2)", 0xC0000004u, 100);
  failures.Note(1, "memory sampler", "ZBZwQuerySystemInformation(2)", 0xC0000004u, 100);  // the same one
  failures.Note(2, "disk sampler", "ZBZwQuerySystemInformation(2)", 0xC0000004u, 100);    // another sampler
  // Call, status and time all differ from what index 1 noted last, so this failure earns its own
  // line.
  failures.Note(1, "memory sampler", "ZBZwQuerySystemInformation(21)", 0xC0000001u, 250);
  // Index 7 brings a call, a status and a time, yet yields no message: the count of three leaves
  // no room for it.
  failures.Note(7, "no such sampler", "x", 1, 1);
  // The three lines come from the first real failure of index 1, the same failure under index 2,
  // and the second failure of index 1. What was noted last is thus kept per index.
  ASSERT_EQ(log.messages.size(), 3u);
  EXPECT_TRUE(log.Has(dl::kDebugLogDebug, "memory sampler: ZBZwQuerySystemInformation(2) failed, status: 0xc0000004"));
  EXPECT_TRUE(log.Has(dl::kDebugLogDebug, "disk sampler: ZBZwQuerySystemInformation(2) failed, status: 0xc0000004"));
  EXPECT_TRUE(log.Has(dl::kDebugLogDebug, "memory sampler: ZBZwQuerySystemInformation(21) failed, status: 0xc0000001"));
}

TEST(SamplerFailureLog, BelowTheDebugThresholdNothingIsWritten) {
  // The capture's threshold is info, one step above the level these lines use, so the failure
  // noted here must not reach it.
  DebugLogCapture log(dl::kDebugLogInfo);
  zelkperf::SamplerFailureLog failures;
  failures.Note(0, "processor sampler", "ZBZwPowerInformation(46)", 0xC0000002u, 5);
  EXPECT_TRUE(log.messages.empty());
}

namespace tick {

// Fails class 2 alone and passes the other classes on, so the rest of a tick works with the
// machine's real figures. It forwards through PlatformSlots(), because Slots() holds this very
// function during the test and would call it again without end.
NTSTATUS FailingPerformanceQuery(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length) {
  if (info_class == 2) return static_cast<NTSTATUS>(0xC0000001u);
  return zelkbase::native::PlatformSlots().query_system_information(info_class, buffer, length, returned_length);
}

// The system time moves in steps that can be longer than a tick takes, so two quick ticks could
// carry equal times. Tries up to 1000 times with a sleep of at least 1 ms between, then returns
// even if the time stood still.
void WaitForTheWallClockToMove() {
  FILETIME start{};
  GetSystemTimeAsFileTime(&start);
  for (int i = 0; i < 1000; ++i) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    if (now.dwLowDateTime != start.dwLowDateTime || now.dwHighDateTime != start.dwHighDateTime) return;
    Sleep(1);
  }
}

TEST(SamplerFailureLogMachine, EachTickWritesTheSamplersNewFailures) {
  zelkbase::native::Slots().query_system_information = &FailingPerformanceQuery;
  {
    zelkperf::CpuUsageCollector cpu;
    zelkperf::SystemMemoryMonitor memory;
    zelkperf::DiskMonitor disk;
    zelkperf::NativeAdapterCollect adapters;
    zelkperf::ProcessTables tables;
    zelkperf::TickCollector ticks(cpu, memory, disk, adapters, tables);
    SYSTEMTIME time{};
    ticks.CollectSample(time);  // nobody listening: nothing to write
    DebugLogCapture log;
    ticks.CollectSample(time);
    WaitForTheWallClockToMove();  // failures are told apart by their time
    ticks.CollectSample(time);
    int memory_lines = 0;
    int disk_lines = 0;
    for (const auto& m : log.messages) {
      // Whichever samplers fail on this machine, their lines must be at debug level. The counts
      // below match whole texts, so such extra lines don't disturb them.
      EXPECT_EQ(m.level, dl::kDebugLogDebug);
      if (m.text == "memory sampler: ZBZwQuerySystemInformation(2) failed, status: 0xc0000001") ++memory_lines;
      if (m.text == "disk sampler: ZBZwQuerySystemInformation(2) failed, status: 0xc0000001") ++disk_lines;
    }
    // One line per tick: each tick's failure is a new one.
    EXPECT_EQ(memory_lines, 2);
    EXPECT_EQ(disk_lines, 2);
  }
  // The checks above are EXPECT, which carries on after a failure. An ASSERT would return before
  // this restore and leave the failing query in place for later tests.
  zelkbase::native::Slots() = zelkbase::native::PlatformSlots();
}

// The GPU sampler's failures as the other samplers' are, while GPU sampling
// is on: an adapter whose temperature query fails on every tick.
TEST(SamplerFailureLogMachine, EachTickWritesTheGpuSamplersNewFailures) {
  // Declared first and so destroyed last: the fake outlives the samplers and the collector that
  // use it.
  zelktest::FakeGraphics fake;
  zelktest::FakeAdapter& failing = fake.AddAdapter(0x5000, 0, 40);
  failing.nodes.push_back(zelktest::FakeNode{});
  failing.adapter_perf_status = static_cast<NTSTATUS>(0xC0000022u);
  zelkperf::CpuUsageCollector cpu;
  zelkperf::SystemMemoryMonitor memory;
  zelkperf::DiskMonitor disk;
  zelkperf::NativeAdapterCollect adapters;
  // Registration and SetGpu below both take the fake's own luid, which ties the sampled adapter to
  // the one that fails.
  adapters.RegisterAdapter(0, zelktest::FakeGraphics::Description("Test GPU", 0x10DE, failing.luid, 0, 0),
                           zelkperf::AdapterInventoryEntry{});
  zelkperf::ProcessTables tables;
  zelkperf::TickCollector ticks(cpu, memory, disk, adapters, tables);
  const std::string line = "GPU sampler: ZBNtGdiDdDDIQueryAdapterInfo failed, status: 0xc0000022";
  SYSTEMTIME time{};
  {
    DebugLogCapture log;
    ticks.CollectSample(time);  // GPU sampling off: its failures are not asked for
    EXPECT_FALSE(log.Has(dl::kDebugLogDebug, line));
  }
  ticks.SetGpu(true, failing.luid);
  DebugLogCapture log;
  ticks.CollectSample(time);
  // Both ticks fail with the same call and status. Without a new time the second would count as
  // already written and gpu_lines would be 1.
  WaitForTheWallClockToMove();
  ticks.CollectSample(time);
  int gpu_lines = 0;
  for (const auto& m : log.messages) {
    if (m.text == line) ++gpu_lines;
  }
  EXPECT_EQ(gpu_lines, 2);
}

}  // namespace tick

}  // namespace
