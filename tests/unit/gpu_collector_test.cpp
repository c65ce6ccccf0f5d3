// NativeAdapterCollect through fake graphics slots: registration, process
// registration, tear-down and the per-tick figures, with a stepped counter.
#include "zelkperf_collect/gpu/native_adapter_collect.h"

#include <gtest/gtest.h>

#include "base/timing.h"
#include "zelkperf_collect/gpu/gpu_step.h"
#include "fake_graphics.h"
#include "zelkperf_collect/gpu/preferred_adapter.h"

namespace {

using namespace zelkperf;
using zelktest::DebugLogCapture;
using zelktest::FakeAdapter;
using zelktest::FakeGraphics;
using zelktest::FakeNode;
using zelktest::FakeSegment;
using zelktest::Wide;
namespace d3dkmt = zelkplat::d3dkmt;
namespace dl = zelkbase::utils;

// Different codes let a test match a logged status to the query that failed. The first is also
// what an empty slot answers.
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
constexpr std::uint64_t kMiB = 1ull << 20;

// A counter the tests step: one second is QpcFrequency ticks.
std::int64_t g_now = 1000;
// Time stands still until a test advances it, so loads come out as exact figures.
std::int64_t FakeNow() { return g_now; }
void AdvanceSeconds(double seconds) {
  g_now += static_cast<std::int64_t>(seconds * static_cast<double>(dl::QpcFrequency()));
}

// The high part is signed, and a negative one changes the order of adapters.
LUID MakeLuid(std::uint32_t low, std::int32_t high = 0) {
  LUID luid;
  luid.LowPart = low;
  luid.HighPart = high;
  return luid;
}

FakeNode Node(std::uint32_t type, const char* name = "") {
  FakeNode node;
  node.engine_type = type;
  node.friendly_name = Wide(name);
  return node;
}

// A fixture with one fake kernel and a collector on the stepped counter.
class GpuCollectorTest : public ::testing::Test {
 protected:
  // Set before any adapter is registered, so the readings are taken on the stepped counter.
  GpuCollectorTest() { collector.SetCounterForTest(&FakeNow); }

  // Registers adapter, which answers in the layout the collector reads.
  void Register(FakeAdapter& adapter, const char* description, std::uint64_t dedicated = 0, std::uint32_t index = 0) {
    // Has to come before RegisterAdapter, which already reads the segments in that layout.
    adapter.older_segment_layout = !collector.wide_segment_statistics_for_test();
    AdapterInventoryEntry entry;
    // These values appear in the adapter's log line as 01:03:00.
    entry.pci_location.values[0] = 1;
    entry.pci_location.values[1] = 3;
    entry.pci_location.values[2] = 0;
    entry.numa_node = 1;
    collector.RegisterAdapter(index, FakeGraphics::Description(description, 0x10DE, adapter.luid, dedicated, 0), entry);
  }

  // Declared before the collector, so the fake is destroyed after it: members go in reverse order.
  FakeGraphics fake;
  NativeAdapterCollect collector;
};

TEST(KernelGraphicsThunks, EmptySlotsAnswerUnsuccessfulWithoutCalling) {
  // The slots are shared by the process and restored at the end. The checks between are EXPECTs,
  // which do not leave the test early, so the restoring line is reached.
  KernelGraphicsThunks saved = GetKernelGraphicsThunks();
  GetKernelGraphicsThunks() = KernelGraphicsThunks{};
  d3dkmt::D3DKMT_QUERYSTATISTICS stats{};
  d3dkmt::D3DKMT_QUERYADAPTERINFO info{};
  d3dkmt::D3DKMT_OPENADAPTERFROMLUID open{};
  d3dkmt::D3DKMT_CLOSEADAPTER close{};
  EXPECT_EQ(QueryStatistics(&stats), kUnsuccessful);
  EXPECT_EQ(QueryAdapterInfo(&info), kUnsuccessful);
  EXPECT_EQ(OpenAdapterFromLuid(&open), kUnsuccessful);
  EXPECT_EQ(CloseAdapter(&close), kUnsuccessful);
  // With no slots an adapter cannot even be opened.
  NativeAdapterCollect collector;
  collector.RegisterAdapter(0, FakeGraphics::Description("NVIDIA", 0x10DE, MakeLuid(5)), AdapterInventoryEntry{});
  EXPECT_EQ(collector.GetAdapterCount(), 0u);
  GetKernelGraphicsThunks() = saved;
}

// Expects an engine of type OTHER to be classed by its friendly name, so GRAPHICS_1 gets a
// category of its own while Compute_0 stays kOther. The remaining types get a fixed name from the
// type, and an unlisted type such as 99 becomes "Unknown".
TEST_F(GpuCollectorTest, RegistrationReadsNodesSegmentsAndLogsTheAdapter) {
  FakeAdapter& a = fake.AddAdapter(42, 0, 7);
  a.nodes = {Node(d3dkmt::DXGK_ENGINE_TYPE_3D),
             Node(d3dkmt::DXGK_ENGINE_TYPE_OTHER, "GRAPHICS_1"),
             Node(d3dkmt::DXGK_ENGINE_TYPE_OTHER, "Compute_0"),
             Node(d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE),
             Node(d3dkmt::DXGK_ENGINE_TYPE_VIDEO_ENCODE),
             Node(d3dkmt::DXGK_ENGINE_TYPE_COPY),
             Node(d3dkmt::DXGK_ENGINE_TYPE_CRYPTO),
             Node(99),
             Node(d3dkmt::DXGK_ENGINE_TYPE_3D)};
  // A node whose metadata cannot be read keeps its place with type 0 and no name, so the count
  // stays 9 and later indexes would still match the kernel's.
  a.nodes[8].metadata_status = kUnsuccessful;
  // The third segment claims to be an aperture but its query fails, so it is recorded as 0.
  a.segments = {FakeSegment{0, 0, 0}, FakeSegment{0, 1, 0}, FakeSegment{0, 1, kUnsuccessful}};
  DebugLogCapture log;
  // The 5 extra bytes vanish in the division to whole MiB.
  Register(a, "NVIDIA GeForce RTX 3080", 8192 * kMiB + 5, 2);

  const AdapterInfo* info = collector.adapter_for_test(a.luid);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(collector.GetAdapterCount(), 1u);
  EXPECT_EQ(info->description, Wide("NVIDIA GeForce RTX 3080"));
  EXPECT_EQ(info->adapter_handle, 7u);
  EXPECT_EQ(info->dedicated_video_mb, 8192u);
  // Asserted before the loop, which indexes nine nodes without further checks.
  ASSERT_EQ(info->node_count, 9u);
  ASSERT_EQ(info->nodes.size(), 9u);
  const struct {
    std::uint32_t type;
    EngineCategory category;
    const char* name;
  } expected[] = {{1, k3D, "3D"},
                  {0, kGraphics1, "GRAPHICS_1"},
                  {0, kOther, "Compute_0"},
                  {2, kVideoDecode, "Video Decode"},
                  {3, kVideoEncode, "Video Encode"},
                  {6, kOther, "Copy"},
                  {8, kOther, "Crypto"},
                  {99, kOther, "Unknown"},
                  {0, kOther, ""}};  // metadata failed
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(info->nodes[i]->node_index, i);
    EXPECT_EQ(info->nodes[i]->engine_type, expected[i].type) << i;
    EXPECT_EQ(info->nodes[i]->category, expected[i].category) << i;
    EXPECT_EQ(info->nodes[i]->name, Wide(expected[i].name)) << i;
    // The adapter's record and its counter share the node.
    EXPECT_EQ(info->nodes[i]->ref_count, 2u) << i;
  }
  EXPECT_EQ(info->segment_is_aperture, (std::vector<std::uint32_t>{0, 1, 0}));
  // The LUID is written as high part, dash, low part padded to six places.
  EXPECT_TRUE(log.Has(dl::kDebugLogInfo, "gpu index: 2, local: 01:03:00, numa node: 1, luid: 0-    42"));
  EXPECT_FALSE(fake.dirty_query_seen);
}

TEST_F(GpuCollectorTest, FailedOpenIsNotRegisteredAndFailedStatisticsHasNoNodes) {
  FakeAdapter& closed = fake.AddAdapter(1, 0, 5);
  closed.open_status = kAccessDenied;
  // The open succeeds but yields handle 0, which counts as a failure too; hence the error logged
  // with status 0x0.
  FakeAdapter& zero_handle = fake.AddAdapter(2, 0, 0);
  FakeAdapter& no_stats = fake.AddAdapter(3, 0, 9);
  no_stats.adapter_status = kUnsuccessful;
  no_stats.nodes = {Node(d3dkmt::DXGK_ENGINE_TYPE_3D)};
  DebugLogCapture log;
  Register(closed, "NVIDIA");
  Register(zero_handle, "NVIDIA");
  Register(no_stats, "NVIDIA");

  EXPECT_TRUE(log.Has(dl::kDebugLogError, "ZBNtGdiDdDDIOpenAdapterFromLuid failed, status: 0xc0000022"));
  EXPECT_TRUE(log.Has(dl::kDebugLogError, "ZBNtGdiDdDDIOpenAdapterFromLuid failed, status: 0x0"));
  EXPECT_TRUE(log.Has(dl::kDebugLogError,
                      "ZBNtGdiDdDDIQueryStatistics D3DKMT_QUERYSTATISTICS_ADAPTER faled, status: 0xc0000001"));
  // Registered, so it counts, but it has no nodes and is never sampled.
  EXPECT_EQ(collector.GetAdapterCount(), 1u);
  const AdapterInfo* info = collector.adapter_for_test(no_stats.luid);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->node_count, 0u);
  EXPECT_EQ(info->segment_count, 0u);
  AdapterSample sample;
  EXPECT_FALSE(collector.CollectAdapter(no_stats.luid, sample));
  AdapterSampleMap map;
  // A stale entry: with an adapter registered the map is cleared and the call returns true, even
  // if no adapter gives a sample.
  map[99] = AdapterSample{};
  EXPECT_TRUE(collector.CollectAdapters(map));
  EXPECT_TRUE(map.empty());
}

TEST_F(GpuCollectorTest, NoAdaptersLeavesTheMapAloneAndReservedQueriesSayNo) {
  AdapterSampleMap map;
  // With no adapter registered the call returns false before it touches the map, so the old entry
  // survives.
  map[1] = AdapterSample{};
  EXPECT_FALSE(collector.CollectAdapters(map));
  EXPECT_EQ(map.size(), 1u);
  AdapterSample sample;
  EXPECT_FALSE(collector.CollectAdapter(MakeLuid(0), sample));
  DebugLogCapture log;
  EXPECT_FALSE(collector.ReservedQueryA());
  EXPECT_FALSE(collector.ReservedQueryB());
  EXPECT_EQ(log.messages.size(), 2u);
  EXPECT_TRUE(log.Has(dl::kDebugLogInfo, "interface not implement"));
}

// Running times count units of 100 ns, so 10,000,000 is one second of work. A load is the growth
// in running time over the time elapsed, in percent: 5,000,000 in one second gives 50.
TEST_F(GpuCollectorTest, LoadsAcrossTwoTicksMemoryTemperatureAndClock) {
  FakeAdapter& a = fake.AddAdapter(0x10, 1, 3);
  a.nodes = {Node(d3dkmt::DXGK_ENGINE_TYPE_COPY), Node(d3dkmt::DXGK_ENGINE_TYPE_3D),
             Node(d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE), Node(d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE),
             Node(d3dkmt::DXGK_ENGINE_TYPE_VIDEO_ENCODE)};
  // Local segments hold 1000 + 24 MiB; the aperture's 5000 MiB are system memory.
  a.segments = {FakeSegment{1000 * kMiB, 0, 0}, FakeSegment{5000 * kMiB, 1, 0}, FakeSegment{24 * kMiB, 0, 0}};
  // Tenths of a degree: 455 becomes 45, truncated.
  a.temperature = 455;
  // Given in Hz and reported in MHz; 1500 of 2000 MHz makes the 75 percent below.
  a.frequency = 1500000000ull;
  a.max_frequency = 2000000000ull;
  Register(a, "NVIDIA GeForce", 4096 * kMiB);

  AdapterSample first;
  ASSERT_TRUE(collector.CollectAdapter(a.luid, first));  // primes the counters
  EXPECT_EQ(first.engine_load[k3D], 0u);
  EXPECT_EQ(first.dedicated_total_mb, 4096u);
  // Committed local memory is 1000 + 24 = 1024 MiB. Counting the aperture's 5000 as well would
  // leave nothing free.
  EXPECT_EQ(first.dedicated_free_mb, 4096u - 1024u);
  EXPECT_EQ(first.temperature_c, 45u);
  EXPECT_EQ(first.frequency_mhz, 1500u);
  EXPECT_EQ(first.max_frequency_mhz, 2000u);
  EXPECT_EQ(first.frequency_percent, 75u);
  EXPECT_EQ(a.last_perf_node, 1u);  // the first 3D node's clock
  EXPECT_EQ(first.description, Wide("NVIDIA GeForce"));
  EXPECT_EQ(first.pci_location.values[1], 3u);

  AdvanceSeconds(1.0);
  a.nodes[1].running_time += 5000000;  // 0.5 s of 3D
  a.nodes[2].running_time += 9000000;  // a decode node, overruled by the higher one
  // The result is 25, neither the 90 of the other decode node nor a sum, because a later node of
  // the same category replaces the earlier figure.
  a.nodes[3].running_time += 2500000;  // 0.25 s
  a.nodes[4].running_time += 7000000;  // encode: not an adapter figure
  AdapterSampleMap map;
  ASSERT_TRUE(collector.CollectAdapters(map));
  ASSERT_EQ(map.size(), 1u);
  const AdapterSample& second = map.at(AdapterKey(a.luid));
  EXPECT_EQ(second.engine_load[k3D], 50u);
  EXPECT_EQ(second.engine_load[kVideoDecode], 25u);
  EXPECT_EQ(second.engine_load[kVideoEncode], 0u);
  EXPECT_EQ(second.engine_load[kOther], 0u);
  // Three nodes over two ticks; the copy and encode nodes are not asked.
  EXPECT_EQ(fake.statistics_calls[d3dkmt::D3DKMT_QUERYSTATISTICS_NODE], 6);  // 3D and decode nodes only
  EXPECT_FALSE(fake.dirty_query_seen);
}

// A kernel that takes one size only of the node metadata and of the node
// performance data: every documented size, each alone, gives the same engine
// types and clock, and once accepted a size is kept, so that a tick asks two
// adapter-information calls again.
TEST(GpuRecordSizes, EachDocumentedSizeGivesTheSameFigures) {
  // The call counts show the order of trial, 78, 82, 84. For 82, node 0 takes two calls and node 1
  // one, which makes 3; for 84 it is three and one, which makes 4.
  const struct {
    std::uint32_t metadata, perf_data;
    int registration_calls;  // metadata queries for two nodes
  } cases[] = {
      {78, 56, 2},
      {82, 56, 3},
      {84, 64, 4},
      {78, 64, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "node metadata " << c.metadata << ", node perf data " << c.perf_data);
    FakeGraphics fake;
    // A new collector for each case, so a size accepted in one case does not carry over into the
    // next.
    NativeAdapterCollect collector;
    collector.SetCounterForTest(&FakeNow);
    FakeAdapter& a = fake.AddAdapter(0x30, 0, 5);
    a.metadata_size = c.metadata;
    a.perf_data_size = c.perf_data;
    a.nodes = {Node(d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE), Node(d3dkmt::DXGK_ENGINE_TYPE_3D)};
    a.frequency = 1200000000ull;
    a.max_frequency = 1600000000ull;
    a.adapter_perf_status = kUnsuccessful;  // one call a tick, never accepted
    // Set by hand, since this test does not use the fixture and its Register.
    a.older_segment_layout = !collector.wide_segment_statistics_for_test();
    collector.RegisterAdapter(0, FakeGraphics::Description("Intel Arc", 0x8086, a.luid, 0, 0), AdapterInventoryEntry{});
    // The first size accepted is found on node 0 and kept for node 1.
    EXPECT_EQ(fake.adapter_info_calls, c.registration_calls);
    const AdapterInfo* info = collector.adapter_for_test(a.luid);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->nodes[0]->category, kVideoDecode);
    EXPECT_EQ(info->nodes[1]->category, k3D);

    AdapterSample sample;
    ASSERT_TRUE(collector.CollectAdapter(a.luid, sample));
    AdvanceSeconds(1.0);
    a.nodes[0].running_time += 2000000;
    a.nodes[1].running_time += 6000000;
    ASSERT_TRUE(collector.CollectAdapter(a.luid, sample));
    EXPECT_EQ(sample.engine_load[k3D], 60u);
    EXPECT_EQ(sample.engine_load[kVideoDecode], 20u);
    EXPECT_EQ(sample.frequency_mhz, 1200u);
    EXPECT_EQ(sample.max_frequency_mhz, 1600u);
    EXPECT_EQ(sample.frequency_percent, 75u);
    const int before = fake.adapter_info_calls;
    ASSERT_TRUE(collector.CollectAdapter(a.luid, sample));
    // One refused adapter query and one node query at the size already found. Trying the sizes
    // again would raise the count where 56 is not the accepted one.
    EXPECT_EQ(fake.adapter_info_calls - before, 2);
  }
}

TEST_F(GpuCollectorTest, FreeMemoryNeverWrapsAndFailuresGiveZerosWithDebugMessages) {
  FakeAdapter& a = fake.AddAdapter(0x20, 0, 4);
  a.nodes = {Node(d3dkmt::DXGK_ENGINE_TYPE_3D)};
  a.segments = {FakeSegment{3000 * kMiB, 0, 0}, FakeSegment{0, 0, 0}};
  Register(a, "AMD Radeon", 2048 * kMiB);
  // Changed after registration, so that the segment is known and its failure falls in the sampling
  // path.
  a.segments[1].status = kUnsuccessful;  // fails only once sampling runs
  a.nodes[0].status = kAccessDenied;
  a.adapter_perf_status = kUnsuccessful;
  a.node_perf_status = kInvalidParameter;
  // A zero maximum must give 0 percent without a division by zero.
  a.max_frequency = 0;

  DebugLogCapture log;
  AdapterSample sample;
  ASSERT_TRUE(collector.CollectAdapter(a.luid, sample));
  // The subtraction is unsigned, so 2048 - 3000 has to be caught or it would wrap to a huge
  // figure.
  EXPECT_EQ(sample.dedicated_free_mb, 0u);  // 3000 MiB committed of 2048
  EXPECT_EQ(sample.temperature_c, 0u);
  EXPECT_EQ(sample.frequency_mhz, 0u);
  EXPECT_EQ(sample.frequency_percent, 0u);
  // The four messages are, in order, the node, segment, adapter performance and node performance
  // queries. None of them makes CollectAdapter return false.
  EXPECT_TRUE(log.Has(dl::kDebugLogDebug, "ZBNtGdiDdDDIQueryStatistics failed, status: 0xc0000022"));
  EXPECT_TRUE(log.Has(dl::kDebugLogDebug, "CGNtGdiDdDDIQueryStatistics failed, status: 0xc0000001"));
  EXPECT_TRUE(log.Has(dl::kDebugLogDebug, "ZBNtGdiDdDDIQueryAdapterInfo failed, status: 0xc0000001"));
  EXPECT_TRUE(log.Has(dl::kDebugLogDebug, "ZBNtGdiDdDDIQueryAdapterInfo failed, status: 0xc000000d"));

  // A failed node query leaves its times alone: the next good reading
  // measures from the last good one (here the first, which only primes).
  a.nodes[0].status = 0;
  a.node_perf_status = 0;
  a.frequency = 1000000000ull;
  AdvanceSeconds(2.0);
  // One second of work in two seconds would read as 50 percent if the failed tick had counted as a
  // reading; the expected 0 shows that it did not.
  a.nodes[0].running_time += 10000000;
  ASSERT_TRUE(collector.CollectAdapter(a.luid, sample));
  EXPECT_EQ(sample.engine_load[k3D], 0u);   // first successful reading
  EXPECT_EQ(sample.frequency_percent, 0u);  // max 0
  AdvanceSeconds(1.0);
  a.nodes[0].running_time += 20000000;  // 2 s in 1 s: capped
  ASSERT_TRUE(collector.CollectAdapter(a.luid, sample));
  EXPECT_EQ(sample.engine_load[k3D], 100u);
}

TEST_F(GpuCollectorTest, OlderSegmentLayoutReadsThirtyTwoBitCounts) {
  FakeAdapter& a = fake.AddAdapter(0x21, 0, 4);
  a.nodes = {Node(d3dkmt::DXGK_ENGINE_TYPE_3D)};
  a.segments = {FakeSegment{100 * kMiB, 0, 0}, FakeSegment{50 * kMiB, 1, 0}};
  // Set before Register, which copies the choice into the fake; otherwise the two would disagree
  // about the layout.
  collector.set_wide_segment_statistics_for_test(false);
  Register(a, "Intel", 512 * kMiB);
  EXPECT_EQ(collector.adapter_for_test(a.luid)->segment_is_aperture, (std::vector<std::uint32_t>{0, 1}));
  AdapterSample sample;
  ASSERT_TRUE(collector.CollectAdapter(a.luid, sample));
  // 512 - 100; the 50 MiB of the aperture are left out.
  EXPECT_EQ(sample.dedicated_free_mb, 412u);
}

// The same fixture for the tests that read this machine.
class GpuCollectorMachine : public GpuCollectorTest {};

TEST_F(GpuCollectorMachine, ProcessesRegisterOnlyOnKnownAdaptersAndFailuresAreQuietOrWarned) {
  FakeAdapter& a = fake.AddAdapter(0x30, 0, 6);
  a.nodes = {Node(d3dkmt::DXGK_ENGINE_TYPE_3D), Node(d3dkmt::DXGK_ENGINE_TYPE_VIDEO_ENCODE),
             Node(d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE)};
  Register(a, "NVIDIA");
  const std::uint32_t self = GetCurrentProcessId();

  // LUID 0 stands for no adapter, and 0x31 was not registered. Neither leaves a process entry
  // behind.
  collector.AddProcess(self, MakeLuid(0));  // no adapter chosen
  collector.AddProcess(self, MakeLuid(0x31));
  EXPECT_EQ(collector.process_count_for_test(), 0u);
  ProcessGpuSample sample;
  EXPECT_FALSE(collector.CollectProcessUsage(self, a.luid, sample));
  collector.RemoveProcess(self);  // not registered: nothing happens

  collector.AddProcess(self, a.luid);
  ASSERT_EQ(collector.process_count_for_test(), 1u);
  // Two references belong to the adapter's side and the third to the process, so the node is
  // shared and not copied.
  EXPECT_EQ(collector.adapter_for_test(a.luid)->nodes[0]->ref_count, 3u);
  EXPECT_FALSE(collector.CollectProcessUsage(0, a.luid, sample));
  EXPECT_FALSE(collector.CollectProcessUsage(self, MakeLuid(0x31), sample));

  DebugLogCapture log;
  ASSERT_TRUE(collector.CollectProcessUsage(self, a.luid, sample));  // primes
  EXPECT_EQ(sample.description, Wide("NVIDIA"));
  // The decode node is not asked for a process, which is why its load stays 0 below.
  EXPECT_EQ(fake.statistics_calls[d3dkmt::D3DKMT_QUERYSTATISTICS_PROCESS_NODE], 2);  // 3D and encode
  AdvanceSeconds(1.0);
  // 0.31 s of work in one second gives 31 percent.
  a.nodes[0].process_running_time += 3100000;
  a.nodes[1].process_running_time += 1200000;
  ASSERT_TRUE(collector.CollectProcessUsage(self, a.luid, sample));
  EXPECT_EQ(sample.engine_load[k3D], 31u);
  EXPECT_EQ(sample.engine_load[kVideoEncode], 12u);
  EXPECT_EQ(sample.engine_load[kVideoDecode], 0u);

  // The process is gone from the kernel's view: quiet. Other failures warn.
  a.nodes[0].process_status = kInvalidParameter;
  a.nodes[1].process_status = kAccessDenied;
  // Failed node queries still count as a collected sample, with zero loads.
  ASSERT_TRUE(collector.CollectProcessUsage(self, a.luid, sample));
  EXPECT_EQ(sample.engine_load[k3D], 0u);
  EXPECT_EQ(sample.engine_load[kVideoEncode], 0u);
  // The capture has been open since before the first reading, so this also shows that the vanished
  // process logged nothing.
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_TRUE(log.Has(dl::kDebugLogWarning, "ZBNtGdiDdDDIQueryStatistics node failed, status: 0xc0000022"));

  // A second AddProcess starts the process's history again.
  a.nodes[0].process_status = 0;
  collector.AddProcess(self, a.luid);
  EXPECT_EQ(collector.process_count_for_test(), 1u);
  // The old registration releases its reference before the new one counts; a leak would make this
  // 4.
  EXPECT_EQ(collector.adapter_for_test(a.luid)->nodes[0]->ref_count, 3u);
  AdvanceSeconds(1.0);
  a.nodes[0].process_running_time += 5000000;
  ASSERT_TRUE(collector.CollectProcessUsage(self, a.luid, sample));
  // Measured against the old times this would be 50 percent.
  EXPECT_EQ(sample.engine_load[k3D], 0u);  // first reading of the new registration

  collector.RemoveProcess(self);
  EXPECT_EQ(collector.process_count_for_test(), 0u);
  // Back to the adapter's two references, so the nodes outlive the process's registration.
  EXPECT_EQ(collector.adapter_for_test(a.luid)->nodes[0]->ref_count, 2u);
  EXPECT_FALSE(collector.CollectProcessUsage(self, a.luid, sample));
}

TEST_F(GpuCollectorMachine, UninitializeClosesEachAdapterOnceInKeyOrder) {
  FakeAdapter& high = fake.AddAdapter(1, 2, 20);
  FakeAdapter& low = fake.AddAdapter(9, 0, 10);
  FakeAdapter& negative = fake.AddAdapter(1, -1, 30);
  for (FakeAdapter* a : {&high, &low, &negative}) {
    a->nodes = {Node(d3dkmt::DXGK_ENGINE_TYPE_3D)};
    Register(*a, "NVIDIA");
  }
  collector.AddProcess(GetCurrentProcessId(), low.luid);
  collector.Uninitialize();
  // Adapters are kept by a signed key with the LUID's high part on top, so high parts -1, 0 and 2
  // close in that order, whatever the order of registration.
  EXPECT_EQ(fake.closed, (std::vector<d3dkmt::D3DKMT_HANDLE>{30, 10, 20}));
  EXPECT_EQ(collector.GetAdapterCount(), 0u);
  EXPECT_EQ(collector.process_count_for_test(), 0u);
  // Closes nothing more, because the first call emptied the collector.
  collector.Uninitialize();
  EXPECT_EQ(fake.closed.size(), 3u);
}

TEST(RunningPercent, PrimesThenMeasuresAgainstWallTime) {
  const auto second = static_cast<std::int64_t>(dl::QpcFrequency());
  // Without elapsed time the result is 0, so nothing is divided by zero. A running time that goes
  // backwards reads as 100, the same cap as for 3 s of work in 1 s. One second of work in three
  // gives 33, rounded down.
  const struct {
    const char* name;
    std::int64_t elapsed_ticks;
    std::uint64_t previous_running;
    std::uint64_t running;
    std::uint32_t expected;
  } cases[] = {
      {"half of one second", second, 1000, 1000 + 5000000, 50},
      {"no elapsed time", 0, 0, 123456, 0},
      {"nothing ran", second, 777, 777, 0},
      {"running time went backwards", second, 5000000, 1000, 100},
      {"more than the wall time", second, 0, 30000000, 100},
      {"truncated", 3 * second, 0, 10000000, 33},
  };
  for (const auto& c : cases) {
    NodeTimes times;
    // A last_time alone does not make a previous reading: the first call must still return 0.
    times.last_time = 5000;
    // The first reading only primes.
    EXPECT_EQ(NativeAdapterCollect::RunningPercent(c.previous_running, times, 5000 + second), 0u) << c.name;
    EXPECT_EQ(times.first_time, 5000 + second) << c.name;
    EXPECT_EQ(times.last_running_time, c.previous_running) << c.name;
    const std::int64_t now = 5000 + second + c.elapsed_ticks;
    EXPECT_EQ(NativeAdapterCollect::RunningPercent(c.running, times, now), c.expected) << c.name;
    EXPECT_EQ(times.last_running_time, c.running) << c.name;
    EXPECT_EQ(times.last_time, now) << c.name;
    // The time of the first reading stays fixed while the last values move on.
    EXPECT_EQ(times.first_time, 5000 + second) << c.name;
  }
}

TEST(PreferredAdapter, LastNvidiaElseFirstAdapter) {
  // Pairs each sample with the key the collector would use, so the map's order follows the LUIDs.
  auto sample = [](std::uint32_t low, std::int32_t high, const char* description) {
    AdapterSample s;
    s.luid = MakeLuid(low, high);
    s.description = Wide(description);
    return std::make_pair(AdapterKey(s.luid), s);
  };
  // The choice goes by the description, matched with its case, and the last match in key order
  // wins: (2, 1) beats (1, 0) because the high part weighs more. An empty map gives LUID 0, which
  // AddProcess takes as no adapter.
  const struct {
    const char* name;
    AdapterSampleMap adapters;
    std::uint32_t low;
    std::int32_t high;
  } cases[] = {
      {"empty", {}, 0, 0},
      {"no NVIDIA: the lowest key", {sample(5, 0, "Intel UHD"), sample(3, 0, "AMD Radeon")}, 3, 0},
      {"two NVIDIA: the higher key", {sample(1, 0, "NVIDIA A"), sample(2, 1, "NVIDIA B"), sample(9, 0, "Intel")}, 2, 1},
      {"lower-case does not count", {sample(4, 0, "Intel"), sample(8, 0, "nvidia")}, 4, 0},
      {"negative keys sort first", {sample(1, -1, "AMD"), sample(1, 0, "Intel")}, 1, -1},
  };
  for (const auto& c : cases) {
    const LUID chosen = ChoosePreferredAdapter(c.adapters);
    EXPECT_EQ(chosen.LowPart, c.low) << c.name;
    EXPECT_EQ(chosen.HighPart, c.high) << c.name;
  }
}

TEST_F(GpuCollectorMachine, PreferredAdapterPrimesCountersAndSampleGpuFillsHistory) {
  FakeAdapter& intel = fake.AddAdapter(2, 0, 11);
  FakeAdapter& nvidia = fake.AddAdapter(1, 0, 12);
  for (FakeAdapter* a : {&intel, &nvidia}) a->nodes = {Node(d3dkmt::DXGK_ENGINE_TYPE_3D)};
  // Register passes the same vendor number for both adapters, so the choice below rests on the
  // description.
  Register(intel, "Intel UHD");
  Register(nvidia, "NVIDIA RTX");
  const LUID preferred = SelectPreferredAdapter(collector);
  EXPECT_EQ(preferred.LowPart, 1u);
  // Choosing an adapter samples each one once, and that reading primes the counters for the first
  // tick.
  EXPECT_EQ(fake.statistics_calls[d3dkmt::D3DKMT_QUERYSTATISTICS_NODE], 2);

  const std::uint32_t self = GetCurrentProcessId();
  ProcessTables tables;
  tables.main_processes[self] = "self";
  tables.main_processes[self + 1] = "never registered";
  collector.AddProcess(self, preferred);
  SampleHistory history;
  SYSTEMTIME time{};
  time.wHour = 7;
  AdvanceSeconds(1.0);
  nvidia.nodes[0].running_time += 2000000;
  nvidia.nodes[0].process_running_time += 1000000;
  // Set after AddProcess, so the process stays registered and gets an entry although its query
  // fails.
  nvidia.nodes[0].process_status = kAccessDenied;  // the process's first reading fails
  AppendGpuSample(collector, tables, preferred, time, history);
  ASSERT_EQ(history.gpu_adapter_history.size(), 1u);
  ASSERT_EQ(history.gpu_process_history.size(), 1u);
  EXPECT_EQ(history.gpu_adapter_history[0].time.wHour, 7);
  // The first tick already has loads: Init's reading primed the counters.
  EXPECT_EQ(history.gpu_adapter_history[0].sample.at(AdapterKey(nvidia.luid)).engine_load[k3D], 20u);
  // Both adapters are recorded, while processes are sampled on the preferred one.
  EXPECT_EQ(history.gpu_adapter_history[0].sample.size(), 2u);
  const ProcessGpuMap& processes = history.gpu_process_history[0].sample;
  ASSERT_EQ(processes.size(), 1u);  // failed queries still give an entry; no entry without registration
  EXPECT_EQ(processes.at(self).engine_load[k3D], 0u);
  EXPECT_EQ(processes.at(self).description, Wide("NVIDIA RTX"));
}

// The collector keeps the last of its failing calls, as the samplers do.
TEST_F(GpuCollectorTest, KeepsItsLastFailingCall) {
  FakeAdapter& a = fake.AddAdapter(0x30, 0, 5);
  a.nodes = {Node(d3dkmt::DXGK_ENGINE_TYPE_3D)};
  a.segments = {FakeSegment{100 * kMiB, 0, 0}};
  Register(a, "AMD Radeon", 2048 * kMiB);
  // A registration without failures leaves the record empty.
  EXPECT_EQ(collector.LastFailure().call, nullptr);
  a.adapter_perf_status = kUnsuccessful;
  AdapterSample sample;
  ASSERT_TRUE(collector.CollectAdapter(a.luid, sample));
  const zelkbase::native::CallFailure f = collector.LastFailure();
  EXPECT_STREQ(f.call, "ZBNtGdiDdDDIQueryAdapterInfo");
  // NTSTATUS is signed, so the code is cast to compare the same 32 bits unsigned.
  EXPECT_EQ(f.status, static_cast<std::uint32_t>(kUnsuccessful));
  EXPECT_NE(f.when, 0u);
}

}  // namespace
