// The D3DKMT entry points of the Linux layer on fixture machines: nodes,
// running times across readings, the reading a tick shares, memory,
// temperature and clock, and the collector over them (each driver's own
// machine is in drm_drivers_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "graphics_fixture.h"
#include "platform/linux/sources/drm/files.h"
#include "temp_dir.h"
#include "zelkperf_collect/gpu/kernel_graphics.h"
#include "zelkperf_collect/gpu/native_adapter_collect.h"
#include "zelkperf_collect/gpu/preferred_adapter.h"

namespace {

using namespace zelktest;

TEST_F(GraphicsFixture, NodesAreTheDriversEngineClasses) {
  Use("two_gpus");
  const D3DKMT_HANDLE intel = OpenLuid(kIntelLuid);
  const D3DKMT_HANDLE nvidia = OpenLuid(kNvidiaLuid);
  D3DKMT_QUERYSTATISTICS q;
  ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_ADAPTER, kIntelLuid, 0, q), 0);
  EXPECT_EQ(q.QueryResult.AdapterInformation.NodeCount, 5u);   // i915: render, copy, video, video-enhance, compute
  EXPECT_EQ(q.QueryResult.AdapterInformation.NbSegments, 1u);  // no local memory: the aperture only
  ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_ADAPTER, kNvidiaLuid, 0, q), 0);
  EXPECT_EQ(q.QueryResult.AdapterInformation.NodeCount, 5u);  // learned from its files: gfx compute dma dec enc
  EXPECT_EQ(q.QueryResult.AdapterInformation.NbSegments, 2u);

  const struct {
    D3DKMT_HANDLE adapter;
    LUID luid;
    const char16_t* name;
    UINT type;
  } nodes[] = {
      {intel, kIntelLuid, u"render", DXGK_ENGINE_TYPE_3D},
      {intel, kIntelLuid, u"video", DXGK_ENGINE_TYPE_VIDEO_DECODE},
      {intel, kIntelLuid, u"copy", DXGK_ENGINE_TYPE_COPY},
      {intel, kIntelLuid, u"video-enhance", DXGK_ENGINE_TYPE_VIDEO_PROCESSING},
      {intel, kIntelLuid, u"compute", DXGK_ENGINE_TYPE_OTHER},
      {nvidia, kNvidiaLuid, u"gfx", DXGK_ENGINE_TYPE_3D},
      {nvidia, kNvidiaLuid, u"dec", DXGK_ENGINE_TYPE_VIDEO_DECODE},
      {nvidia, kNvidiaLuid, u"enc", DXGK_ENGINE_TYPE_VIDEO_ENCODE},
      {nvidia, kNvidiaLuid, u"dma", DXGK_ENGINE_TYPE_COPY},
  };
  for (const auto& n : nodes) {
    UINT type = 99;
    EXPECT_GE(NodeNamed(n.adapter, n.luid, n.name, &type), 0);
    EXPECT_EQ(type, n.type);
  }
  // Past the last node, a too-small block, an unknown handle.
  D3DKMT_NODEMETADATA meta{};
  meta.NodeOrdinalAndAdapterIndex = 5;
  D3DKMT_QUERYADAPTERINFO info{intel, KMTQAITYPE_NODEMETADATA, &meta, kNodeMetadataSize};
  EXPECT_LT(e_.adapter_info(&info), 0);
  meta.NodeOrdinalAndAdapterIndex = 0;
  info.PrivateDriverDataSize = 77;
  EXPECT_LT(e_.adapter_info(&info), 0);
  info.PrivateDriverDataSize = kNodeMetadataSize;
  info.hAdapter = 12345;
  EXPECT_LT(e_.adapter_info(&info), 0);
  EXPECT_LT(Statistics(D3DKMT_QUERYSTATISTICS_NODE, kIntelLuid, 5, q), 0);
  EXPECT_LT(Statistics(D3DKMT_QUERYSTATISTICS_NODE, LUID{0, 0}, 0, q), 0);
}

TEST_F(GraphicsFixture, RunningTimesAcrossTwoReadings) {
  Use("two_gpus");
  const D3DKMT_HANDLE intel = OpenLuid(kIntelLuid);
  const D3DKMT_HANDLE nvidia = OpenLuid(kNvidiaLuid);
  const int nv3d = NodeNamed(nvidia, kNvidiaLuid, u"gfx");
  const int nvdec = NodeNamed(nvidia, kNvidiaLuid, u"dec");
  const int nvenc = NodeNamed(nvidia, kNvidiaLuid, u"enc");
  const int ia3d = NodeNamed(intel, kIntelLuid, u"render");
  const int iadec = NodeNamed(intel, kIntelLuid, u"video");
  const int iacopy = NodeNamed(intel, kIntelLuid, u"copy");
  ASSERT_TRUE(nv3d >= 0 && nvdec >= 0 && nvenc >= 0 && ia3d >= 0 && iadec >= 0 && iacopy >= 0);

  // First reading: every client is primed, nothing has run yet.
  EXPECT_EQ(NodeTime(kNvidiaLuid, nv3d), 0u);
  HANDLE game = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 100);
  HANDLE compositor = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 200);
  HANDLE helper = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 201);
  HANDLE other_user = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 300);
  HANDLE old_kernel = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 400);
  ASSERT_TRUE(game && compositor && helper && other_user && old_kernel);

  Advance("proc.1");
  // 100 ns units. NVIDIA 3D: game's clients 10 (held twice) and 11 gained
  // 400 and 100 ms, the shared client 12 200 ms, counted once: 700 ms.
  EXPECT_EQ(NodeTime(kNvidiaLuid, nv3d), 7'000'000u);
  EXPECT_EQ(NodeTime(kNvidiaLuid, nvdec), 4'000'000u);  // 100 + 300 ms
  EXPECT_EQ(NodeTime(kNvidiaLuid, nvenc), 1'000'000u);
  // Intel: 250 ms of render; 600 ms over two video engines; a copy counter
  // that stepped back adds nothing. The file without drm-driver and the one
  // whose fdinfo cannot be read are left out.
  EXPECT_EQ(NodeTime(kIntelLuid, ia3d), 2'500'000u);
  EXPECT_EQ(NodeTime(kIntelLuid, iadec), 3'000'000u);
  EXPECT_EQ(NodeTime(kIntelLuid, iacopy), 0u);

  D3DKMT_QUERYSTATISTICS q;
  const struct {
    HANDLE process;
    LUID luid;
    int node;
    NTSTATUS status;
    std::int64_t running;
  } processes[] = {
      {game, kNvidiaLuid, nv3d, 0, 5'000'000},
      {compositor, kNvidiaLuid, nv3d, 0, 2'000'000},
      {helper, kNvidiaLuid, nv3d, 0, 2'000'000},  // shares client 12 with the compositor
      {compositor, kIntelLuid, ia3d, 0, 2'500'000},
      {game, kIntelLuid, ia3d, 0, 0},  // holds files, but none of this GPU
      {game, kNvidiaLuid, nvenc, 0, 1'000'000},
      {other_user, kNvidiaLuid, nv3d, static_cast<NTSTATUS>(0xC000000D), 0},
      {old_kernel, kIntelLuid, ia3d, static_cast<NTSTATUS>(0xC000000D), 0},
  };
  for (const auto& p : processes) {
    SCOPED_TRACE(testing::Message() << p.process << " node " << p.node);
    ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, p.luid, p.node, q, p.process), p.status);
    if (p.status == 0) {
      EXPECT_EQ(q.QueryResult.ProcessNodeInformation.RunningTime.QuadPart, p.running);
    }
  }
  EXPECT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, kNvidiaLuid, nv3d, q, reinterpret_cast<HANDLE>(4092)),
            static_cast<NTSTATUS>(0xC0000008));
  for (HANDLE h : {game, compositor, helper, other_user, old_kernel}) CloseHandle(h);
}

TEST_F(GraphicsFixture, QueriesOfOneTickShareOneReadingAndTheNextTickReadsAgain) {
  Use("two_gpus");
  const D3DKMT_HANDLE nvidia = OpenLuid(kNvidiaLuid);
  const int gfx = NodeNamed(nvidia, kNvidiaLuid, u"gfx");
  const int dec = NodeNamed(nvidia, kNvidiaLuid, u"dec");
  ASSERT_TRUE(gfx >= 0 && dec >= 0 && gfx != dec);
  // A tick asks for the nodes in ascending order.
  const ULONG low = static_cast<ULONG>(std::min(gfx, dec));
  const ULONG high = static_cast<ULONG>(std::max(gfx, dec));
  const std::uint64_t grown_low = static_cast<int>(low) == gfx ? 7'000'000u : 4'000'000u;
  const std::uint64_t grown_high = static_cast<int>(high) == gfx ? 7'000'000u : 4'000'000u;
  auto roots = [&](const char* proc) {
    zelkplat::linux_layer::SetRootsForTesting((machine_ + "/" + proc).c_str(), (machine_ + "/sys").c_str());
  };

  // A tick on the first state primes every client.
  EXPECT_EQ(NodeTime(kNvidiaLuid, low), 0u);
  // The files change in the middle of the tick: its later calls keep its reading.
  roots("proc.1");
  g_now_ns += 100'000;
  EXPECT_EQ(NodeTime(kNvidiaLuid, high), 0u);
  // The next tick, 0.1 ms later, reads afresh: no reading serves two ticks.
  g_now_ns += 100'000;
  EXPECT_EQ(NodeTime(kNvidiaLuid, low), grown_low);
  EXPECT_EQ(NodeTime(kNvidiaLuid, high), grown_high);
  // Counters stepping back in a later tick never lower the time.
  roots("proc.0");
  g_now_ns += 100'000;
  EXPECT_EQ(NodeTime(kNvidiaLuid, low), grown_low);
}

TEST_F(GraphicsFixture, MonitoredProcessThatOpensAGpuLaterIsFoundWithinAWatchPeriod) {
  zelktest::TempDir dir;
  std::filesystem::copy(kFixtures + "/two_gpus", dir.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  Use(dir.path().string());
  const D3DKMT_HANDLE nvidia = OpenLuid(kNvidiaLuid);
  const int nv3d = NodeNamed(nvidia, kNvidiaLuid, u"gfx");
  HANDLE late = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 600);
  ASSERT_NE(late, nullptr);
  D3DKMT_QUERYSTATISTICS q;
  EXPECT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, kNvidiaLuid, nv3d, q, late),
            static_cast<NTSTATUS>(0xC000000D));
  // It opens the NVIDIA GPU, long before the next rescan of every process.
  const std::string proc = dir.path().string() + "/proc.0/600";
  std::filesystem::create_symlink("/dev/dri/renderD129", proc + "/fd/5");
  auto write = [&](std::uint64_t gfx) {
    std::ofstream(proc + "/fdinfo/5") << "drm-driver:\tnvidia-drm\ndrm-client-id:\t30\ndrm-pdev:\t0000:01:00.0\n"
                                      << "drm-engine-gfx:\t" << gfx << " ns\n";
  };
  write(1000);
  const NTSTATUS expected[] = {static_cast<NTSTATUS>(0xC000000D), 0, 0};  // found; primed; measured
  const std::int64_t running[] = {0, 0, 2'500'000};
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    g_now_ns += lg::kWatchNs;
    if (tick == 2) write(1000 + 250'000'000);
    ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, kNvidiaLuid, nv3d, q, late), expected[tick]);
    if (expected[tick] == 0) {
      EXPECT_EQ(q.QueryResult.ProcessNodeInformation.RunningTime.QuadPart, running[tick]);
    }
  }
  CloseHandle(late);
}

TEST_F(GraphicsFixture, MemoryTemperatureAndClock) {
  Use("two_gpus");
  const D3DKMT_HANDLE intel = OpenLuid(kIntelLuid);
  const D3DKMT_HANDLE nvidia = OpenLuid(kNvidiaLuid);
  D3DKMT_QUERYSTATISTICS q;
  // NVIDIA: local memory of its three clients (1 GiB, 512 MiB, 256 MiB, each once).
  ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, kNvidiaLuid, 0, q), 0);
  EXPECT_EQ(q.QueryResult.SegmentInformation.Aperture, 0u);
  EXPECT_EQ(q.QueryResult.SegmentInformation.CommitLimit, 8ull << 30);
  EXPECT_EQ(q.QueryResult.SegmentInformation.BytesCommitted, 1792ull << 20);
  ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, kNvidiaLuid, 1, q), 0);
  EXPECT_EQ(q.QueryResult.SegmentInformation.Aperture, 1u);
  EXPECT_EQ(q.QueryResult.SegmentInformation.BytesCommitted, (65536ull + 8192 + 4096) << 10);  // gtt
  EXPECT_LT(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, kNvidiaLuid, 2, q), 0);
  ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, kIntelLuid, 0, q), 0);
  EXPECT_EQ(q.QueryResult.SegmentInformation.Aperture, 1u);

  D3DKMT_ADAPTER_PERFDATA perf{};
  D3DKMT_QUERYADAPTERINFO info{nvidia, KMTQAITYPE_ADAPTERPERFDATA, &perf, kAdapterPerfDataSize};
  ASSERT_EQ(e_.adapter_info(&info), 0);
  EXPECT_EQ(perf.Temperature, 455u);
  info.hAdapter = intel;
  EXPECT_LT(e_.adapter_info(&info), 0);  // no hwmon

  const struct {
    D3DKMT_HANDLE adapter;
    ULONGLONG frequency, max;
  } clocks[] = {{nvidia, 1500000000ull, 2000000000ull}, {intel, 300000000ull, 1450000000ull}};
  for (const auto& c : clocks) {
    D3DKMT_NODE_PERFDATA node{};
    D3DKMT_QUERYADAPTERINFO query{c.adapter, KMTQAITYPE_NODEPERFDATA, &node, kNodePerfDataSize};
    ASSERT_EQ(e_.adapter_info(&query), 0);
    EXPECT_EQ(node.Frequency, c.frequency);
    EXPECT_EQ(node.MaxFrequency, c.max);
  }
}

// The collector's GPU side over this layer on the two-GPU machine: what it
// registers, which adapter it prefers, and the figures it derives from the
// layer's answers (the loads, which need a stepped clock, are in the golden run).
TEST_F(GraphicsFixture, CollectorOverTheLayer) {
  Use("two_gpus");
  zelkperf::LoadKernelGraphicsThunks();
  zelkperf::NativeAdapterCollect collector;
  ASSERT_TRUE(collector.Initialize());
  EXPECT_EQ(collector.GetAdapterCount(), 2u);
  const LUID preferred = zelkperf::SelectPreferredAdapter(collector);
  EXPECT_EQ(preferred.LowPart, kNvidiaLuid.LowPart);
  zelkperf::AdapterSampleMap map;
  ASSERT_TRUE(collector.CollectAdapters(map));
  ASSERT_EQ(map.size(), 2u);
  const zelkperf::AdapterSample& intel = map.begin()->second;
  const zelkperf::AdapterSample& nvidia = std::next(map.begin())->second;
  EXPECT_EQ(intel.description, u"Intel 0x46A6");
  EXPECT_EQ(intel.dedicated_total_mb, 0u);
  EXPECT_EQ(intel.temperature_c, 0u);  // no hwmon: the query fails
  EXPECT_EQ(intel.frequency_mhz, 300u);
  EXPECT_EQ(intel.max_frequency_mhz, 1450u);
  EXPECT_EQ(intel.frequency_percent, 20u);
  EXPECT_EQ(nvidia.description, u"NVIDIA GeForce RTX 4090");
  EXPECT_EQ(nvidia.numa_node, 1u);
  EXPECT_EQ(nvidia.dedicated_total_mb, 8192u);
  EXPECT_EQ(nvidia.dedicated_free_mb, 8192u - 1792u);  // the aperture's GTT does not count
  EXPECT_EQ(nvidia.temperature_c, 45u);
  EXPECT_EQ(nvidia.frequency_mhz, 1500u);
  EXPECT_EQ(nvidia.max_frequency_mhz, 2000u);
  EXPECT_EQ(nvidia.frequency_percent, 75u);
  // A monitored process without DRM files is registered; its queries fail
  // with STATUS_INVALID_PARAMETER, which leaves 0 and logs nothing.
  collector.AddProcess(600, preferred);
  zelkperf::ProcessGpuSample sample;
  EXPECT_TRUE(collector.CollectProcessUsage(600, preferred, sample));
  EXPECT_EQ(sample.engine_load[zelkperf::k3D], 0u);
  collector.Uninitialize();
}

}  // namespace
