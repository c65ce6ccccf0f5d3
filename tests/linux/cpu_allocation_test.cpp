// After the first ticks, a processor step allocates nothing in its reads and
// parsing: counted with a replaced global operator new on this thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "platform/linux/processor_info.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"
#include "counting_new.h"


namespace {

using namespace zelkplat::nt;

// Allocations made by fn on this thread.
template <class Fn>
std::size_t CountAllocations(Fn&& fn) {
  zelktest::t_new_calls = 0;
  zelktest::t_count_new_calls = true;
  fn();
  zelktest::t_count_new_calls = false;
  return zelktest::t_new_calls;
}

TEST(CpuAllocation, LayerReadsAllocateNothingAfterTheFirstCall) {
  zelkplat::linux_layer::ResetProcessorStateForTesting(nullptr);
  HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(getpid()));
  ASSERT_NE(self, nullptr);
  std::uint8_t buffer[1 << 16];
  auto round = [&] {
    USHORT group = 0;
    ULONG got = 0;
    EXPECT_EQ(ZBZwQuerySystemInformationEx(kSystemProcessorPerformanceInformation, &group, sizeof(group),
                                           buffer, sizeof(buffer), &got),
              0);
    EXPECT_EQ(ZBZwPowerInformation(kProcessorInformationEx, &group, sizeof(group), buffer, sizeof(buffer)), 0);
    EXPECT_EQ(ZBZwQuerySystemInformationEx(kSystemProcessorPerformanceDistribution, &group, sizeof(group),
                                           buffer, sizeof(buffer), &got),
              0);
    KERNEL_USER_TIMES times{};
    EXPECT_EQ(ZBZwQueryInformationProcess(self, kProcessTimes, &times, sizeof(times), nullptr), 0);
  };
  round();  // the first call finds the processors and makes the buffers
  EXPECT_EQ(CountAllocations([&] {
              for (int i = 0; i < 5; ++i) round();
            }),
            0u);
  CloseHandle(self);
}

TEST(CpuAllocation, CollectorStepAllocatesNothingOnceWarm) {
  zelkperf::CpuUsageCollector collector;
  for (int i = 0; i < 3; ++i) collector.Sample();
  EXPECT_EQ(CountAllocations([&] {
              for (int i = 0; i < 5; ++i) collector.Sample();
            }),
            0u);
  // Registered processes: their readings reuse the room of the step before.
  collector.RegisterProcess(static_cast<std::uint32_t>(getpid()));
  collector.RegisterProcess(static_cast<std::uint32_t>(getppid()));
  for (int i = 0; i < 3; ++i) collector.Sample();
  EXPECT_EQ(CountAllocations([&] {
              for (int i = 0; i < 5; ++i) collector.Sample();
            }),
            0u);
  // The copies for the history: one allocation each, whatever the count.
  zelkperf::ProcessCpuMap usage;
  zelkperf::CoreSampleMap cores;
  EXPECT_EQ(CountAllocations([&] { collector.GetProcessCpuUsage(usage); }), 1u);
  EXPECT_EQ(usage.size(), 2u);
  EXPECT_LE(CountAllocations([&] { collector.GetCoreSamples(cores); }), 2u);
}

}  // namespace
