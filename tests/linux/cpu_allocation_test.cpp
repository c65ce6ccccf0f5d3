// After the first ticks, a processor step allocates nothing in its reads and
// parsing: counted with a replaced global operator new on this thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <cstring>
#include <string>

#include "base/native_calls.h"
#include "platform/d3dkmt_records.h"
#include "platform/linux/sources/drm/perf_events.h"
#include "platform/linux/sources/drm/queries.h"
#include "platform/linux/api/graphics_test_hooks.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/nt_records.h"
#include "platform/linux/api/processor_test_hooks.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"
#include "counting_new.h"

namespace {

using namespace zelkplat::nt;

// Allocations made by fn on this thread.
template <class Fn>
std::size_t CountAllocations(Fn&& fn) {
  // The count is cleared before counting is switched on, and counting is switched off before the
  // result is read, so what gtest allocates around the call stays out. An EXPECT inside fn that
  // fails builds its message on the heap and so adds to the count as well.
  zelktest::t_new_calls = 0;
  zelktest::t_count_new_calls = true;
  fn();
  zelktest::t_count_new_calls = false;
  return zelktest::t_new_calls;
}

TEST(CpuAllocationMachine, LayerReadsAllocateNothingAfterTheFirstCall) {
  zelkplat::linux_layer::ResetProcessorStateForTesting(nullptr);
  HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(getpid()));
  ASSERT_NE(self, nullptr);
  // 64 KiB on the stack, so the test itself needs no heap for the answers.
  std::uint8_t buffer[1 << 16];
  auto round = [&] {
    USHORT group = 0;
    ULONG got = 0;
    EXPECT_EQ(ZBZwQuerySystemInformationEx(kSystemProcessorPerformanceInformation, &group, sizeof(group), buffer,
                                           sizeof(buffer), &got),
              0);
    EXPECT_EQ(ZBZwPowerInformation(kProcessorInformationEx, &group, sizeof(group), buffer, sizeof(buffer)), 0);
    EXPECT_EQ(ZBZwQuerySystemInformationEx(kSystemProcessorPerformanceDistribution, &group, sizeof(group), buffer,
                                           sizeof(buffer), &got),
              0);
    KERNEL_USER_TIMES times{};
    EXPECT_EQ(ZBZwQueryInformationProcess(self, kProcessTimes, &times, sizeof(times), nullptr), 0);
  };
  round();  // the first call finds the processors and makes the buffers
  // The count is the sum over five rounds, so a single allocation in any one of them fails the
  // test.
  EXPECT_EQ(CountAllocations([&] {
              for (int i = 0; i < 5; ++i) round();
            }),
            0u);
  CloseHandle(self);
}

TEST(CpuAllocationMachine, CollectorStepAllocatesNothingOnceWarm) {
  zelkperf::CpuUsageCollector collector;
  for (int i = 0; i < 3; ++i) collector.Sample();
  EXPECT_EQ(CountAllocations([&] {
              for (int i = 0; i < 5; ++i) collector.Sample();
            }),
            0u);
  // Registered processes: their readings reuse the room of the step before.
  collector.RegisterProcess(static_cast<std::uint32_t>(getpid()));
  // The parent is a second live process besides this one, which is why the usage map below must
  // hold two entries.
  collector.RegisterProcess(static_cast<std::uint32_t>(getppid()));
  // Warmed up again, since the two new registrations need room that the earlier samples had no
  // reason to make.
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

// The graphics layer's reads on a driver's machine once discovery is done:
// the fdinfo pass, the device's region query (as a process with CAP_PERFMON
// makes it every tick) and its PMU counters.
namespace gpu {

namespace lg = zelkplat::linux_layer::internal;
using namespace zelkplat::d3dkmt;

// A clock in nanoseconds that moves when a tick moves it: it starts at 1000 s, and the first tick
// reads 1001 s.
std::uint64_t g_now_ns = 1'000'000'000'000ull;
std::uint64_t Clock() { return g_now_ns; }
std::uint64_t g_counter = 0;

int Open(const char*) { return 900; }
// Answers the region query in its two steps. A call with size 0 is told the size needed, one
// header plus one region; the next call gets that many bytes written to the address in data. The
// one region is video memory with 12 GiB in total and 1 GiB used. Any other request fails with -1.
int Ioctl(int, unsigned long request, void* arg) {
  if (request != lg::kXeIoctlDeviceQuery) return -1;
  auto* q = static_cast<lg::XeDeviceQuery*>(arg);
  constexpr std::uint32_t kSize = sizeof(lg::XeQueryMemRegions) + sizeof(lg::XeMemRegion);
  if (q->size == 0) {
    q->size = kSize;
    return 0;
  }
  // Header and region are laid end to end in a local array, so the fake makes no allocation that
  // would be counted against the layer.
  unsigned char answer[kSize] = {};
  lg::XeQueryMemRegions head{1, 0};
  lg::XeMemRegion vram{};
  vram.mem_class = lg::kXeMemClassVram;
  vram.total_size = 12ull << 30;
  vram.used = 1ull << 30;
  std::memcpy(answer, &head, sizeof(head));
  std::memcpy(answer + sizeof(head), &vram, sizeof(vram));
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(q->data)), answer, kSize);
  return 0;
}
void Close(int) {}
bool CanAccount() { return true; }
int PerfOpen(std::uint32_t, std::uint64_t, int) { return 1000; }
bool PerfRead(int, std::uint64_t& value) {
  // One counter serves every descriptor and grows with each read: 1000, then 2000, then 3000. No
  // two reads return the same value.
  value = g_counter += 1000;
  return true;
}
const lg::DrmNodeCalls kNodeCalls{Open, Ioctl, Close, CanAccount};
const lg::PerfCalls kPerfCalls{PerfOpen, PerfRead, Close};

TEST(GpuAllocation, LayerReadsAllocateNothingOnceDiscovered) {
  const std::string machine = std::string(ZELK_FIXTURE_DIR) + "/gpu/xe";
  zelkplat::linux_layer::SetRootsForTesting((machine + "/proc.0").c_str(), (machine + "/sys").c_str());
  lg::SetDrmNodeCallsForTesting(&kNodeCalls);
  lg::SetPerfCallsForTesting(&kPerfCalls);
  lg::SetGraphicsClockForTesting(Clock);
  // Reset comes after the roots, fakes and clock are set, so that discovery starts over and finds
  // the fixture machine through them.
  lg::ResetGraphicsForTesting();
  HMODULE win32u = LoadLibraryW(ZW("win32u.dll"));
  ASSERT_NE(win32u, nullptr);
  // The step through void (*)() keeps compilers from warning about a cast between unlike function
  // types.
  auto statistics = reinterpret_cast<PFND3DKMT_QUERYSTATISTICS>(
      reinterpret_cast<void (*)()>(GetProcAddress(win32u, kQueryStatisticsName)));
  ASSERT_NE(statistics, nullptr);
  // The low 16 bits, 0x0300, are bus 3 shifted left by 8, with device 0 and function 0.
  const LUID luid{0x10300, 0};  // 0000:03:00.0
  HANDLE encoder = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 700);
  ASSERT_NE(encoder, nullptr);
  // One tick as the collector makes it: nodes, segments, then the process's nodes.
  auto tick = [&] {
    // One second passes per tick, so successive readings have a time difference that is not zero.
    g_now_ns += 1'000'000'000ull;
    D3DKMT_QUERYSTATISTICS q;
    const struct {
      D3DKMT_QUERYSTATISTICS_TYPE type;
      ULONG id;
      HANDLE process;
    } calls[] = {{D3DKMT_QUERYSTATISTICS_NODE, 0, nullptr},
                 {D3DKMT_QUERYSTATISTICS_NODE, 2, nullptr},
                 {D3DKMT_QUERYSTATISTICS_SEGMENT, 0, nullptr},
                 {D3DKMT_QUERYSTATISTICS_SEGMENT, 1, nullptr},
                 {D3DKMT_QUERYSTATISTICS_PROCESS_NODE, 0, encoder}};
    for (const auto& c : calls) {
      // Cleared for each call, because the structure is reused and the previous call left its
      // result in it.
      std::memset(&q, 0, sizeof(q));
      q.Type = c.type;
      q.AdapterLuid = luid;
      q.hProcess = c.process;
      // The query inputs share a union, so this one assignment also sets the segment's ID and the
      // process node's ID for the other types.
      q.QueryNode.NodeId = c.id;
      EXPECT_EQ(statistics(&q), 0);
    }
  };
  for (int i = 0; i < 3; ++i) tick();  // discovery and the first passes
  EXPECT_EQ(CountAllocations([&] {
              for (int i = 0; i < 5; ++i) tick();
            }),
            0u);
  CloseHandle(encoder);
  // State is dropped while the fakes are still installed, so that closing a made-up descriptor
  // such as 900 or 1000 would reach the fake Close and not a real file of this process. The hooks
  // are cleared afterwards because later tests in the same process share them.
  lg::ResetGraphicsForTesting();
  lg::SetGraphicsClockForTesting(nullptr);
  lg::SetDrmNodeCallsForTesting(nullptr);
  lg::SetPerfCallsForTesting(nullptr);
  zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
}

}  // namespace gpu
}  // namespace
