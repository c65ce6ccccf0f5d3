// NVIDIA adapters through NVML, on the fixture machine tests/fixtures/gpu/nvml
// with the fake NVML library: one GPU with a DRM node, one headless; the
// expected figures are derived by hand in that fixture's README.
#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <string>

#define ZELK_COUNTING_NEW_COUNTERS_ONLY
#include "counting_new.h"
#include "fake_nvml_loader.h"
#include "graphics_fixture.h"
#include "platform/layer_notes.h"
#include "platform/linux/api/graphics_adapters.h"
#include "temp_dir.h"

namespace {

using namespace zelktest;
using zelkplat::nvml::nvmlProcessUtilizationSample_t;

// Threads of this process now, from /proc/self/status.
long Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

constexpr LUID kDrmLuid{0x10100, 0};       // 0000:01:00.0, with card0 and renderD128
constexpr LUID kHeadlessLuid{0x14100, 0};  // 0000:41:00.0, no DRM node
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr unsigned long long kGiB = 1ull << 30;

FakeNvmlReading Reading(unsigned gpu, unsigned dec, unsigned enc, unsigned long long used,
                        std::initializer_list<nvmlProcessUtilizationSample_t> samples = {}) {
  FakeNvmlReading r{};
  r.gpu_percent = gpu;
  r.decoder_percent = dec;
  r.encoder_percent = enc;
  r.memory_used = used;
  r.temperature_c = 61;
  r.clock_mhz = 1410;
  r.max_clock_mhz = 1980;
  for (const auto& s : samples) r.samples[r.sample_count++] = s;
  return r;
}

// The script of the fixture's README: three readings one second apart.
FakeNvmlScript TwoDevices() {
  FakeNvmlScript script{};
  script.init_result = 0;
  script.device_count = 2;
  FakeNvmlDevice& a = script.devices[0];
  std::snprintf(a.bus_id, sizeof(a.bus_id), "%s", "00000000:01:00.0");
  a.pci_device_id = 0x268410DE;
  a.memory_total = 8 * kGiB;
  a.reading_count = 3;
  a.readings[0] = Reading(10, 0, 0, 1 * kGiB, {{100, 1000, 10, 0, 0, 0}});
  a.readings[1] = Reading(60, 15, 5, 2 * kGiB,
                          {{100, 1'000'500, 40, 0, 0, 10},
                           {100, 1'001'000, 50, 0, 300, 20},  // an encoder value above 100: no figure
                           {100, 900, 100, 0, 100, 100}});    // older than the last seen: left out
  a.readings[2] = Reading(100, 0, 0, 3 * kGiB, {{100, 2'000'000, 101, 0, 0, 5}});
  FakeNvmlDevice& b = script.devices[1];
  std::snprintf(b.bus_id, sizeof(b.bus_id), "%s", "00000000:41:00.0");
  b.pci_device_id = 0x20B210DE;
  b.memory_total = 40 * kGiB;
  b.reading_count = 3;
  b.readings[0] = Reading(0, 0, 0, 0);
  b.readings[1] = Reading(90, 0, 0, 30 * kGiB, {{200, 5'000'000, 90, 0, 0, 0}});
  b.readings[2] = Reading(80, 0, 0, 30 * kGiB, {{200, 6'000'000, 80, 0, 0, 0}});
  return script;
}

class NvmlFixture : public GraphicsFixture {
 protected:
  void UseNvmlMachine(const std::string& machine = "nvml") {
    keep_nvml_ = true;
    Use(machine, "proc");
  }
  std::int64_t ProcessTime(HANDLE process, const LUID& luid, ULONG node, NTSTATUS& status) {
    D3DKMT_QUERYSTATISTICS q;
    status = Statistics(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, luid, node, q, process);
    return q.QueryResult.ProcessNodeInformation.RunningTime.QuadPart;
  }
};

TEST_F(NvmlFixture, DevicesJoinTheDrmDeviceOrComeFromTheirPciEntry) {
  FakeNvmlLibrary nvml;
  nvml.Load(TwoDevices());
  UseNvmlMachine();
  const auto adapters = DxgiAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  const struct {
    const char16_t* description;
    UINT device_id;
    LUID luid;
    unsigned long long dedicated;
    const char16_t* location;
    CONFIGRET numa_result;
  } expected[] = {
      {u"NVIDIA 0x2684", 0x2684, kDrmLuid, 8 * kGiB, u"PCI bus 1, device 0, function 0", CR_NO_SUCH_VALUE},
      {u"NVIDIA 0x20B2", 0x20B2, kHeadlessLuid, 40 * kGiB, u"PCI bus 65, device 0, function 0", CR_SUCCESS},
  };
  const auto interfaces = Interfaces();
  ASSERT_EQ(interfaces.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& e = expected[i];
    EXPECT_EQ(std::u16string(adapters[i].Description), e.description);
    EXPECT_EQ(adapters[i].VendorId, 0x10DEu);
    EXPECT_EQ(adapters[i].DeviceId, e.device_id);
    EXPECT_EQ(adapters[i].AdapterLuid.LowPart, e.luid.LowPart);
    EXPECT_EQ(adapters[i].DedicatedVideoMemory, e.dedicated);

    D3DKMT_OPENADAPTERFROMDEVICENAME open{};
    open.pDeviceName = interfaces[i].c_str();
    ASSERT_EQ(e_.open_name(&open), 0);
    EXPECT_EQ(open.AdapterLuid.LowPart, e.luid.LowPart);
    DEVPROPTYPE type = 0;
    BYTE id[512] = {};
    ULONG size = sizeof(id);
    ASSERT_EQ(CM_Get_Device_Interface_PropertyW(interfaces[i].c_str(), &zelkplat::kDevpkeyDeviceInstanceId, &type, id,
                                                &size, 0),
              CR_SUCCESS);
    DEVINST node = 0;
    ASSERT_EQ(CM_Locate_DevNodeW(&node, reinterpret_cast<WCHAR*>(id), CM_LOCATE_DEVNODE_PHANTOM), CR_SUCCESS);
    BYTE text[256] = {};
    size = sizeof(text);
    ASSERT_EQ(CM_Get_DevNode_PropertyW(node, &zelkplat::kDevpkeyDeviceLocationInfo, &type, text, &size, 0), CR_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), e.location);
    ULONG numa = 77;
    size = sizeof(numa);
    EXPECT_EQ(CM_Get_DevNode_PropertyW(node, &zelkplat::kDevpkeyDeviceNumaNode, &type, reinterpret_cast<PBYTE>(&numa),
                                       &size, 0),
              e.numa_result);

    // Three nodes, whatever the driver's DRM files show.
    const D3DKMT_HANDLE handle = OpenLuid(e.luid);
    D3DKMT_QUERYSTATISTICS q;
    ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_ADAPTER, e.luid, 0, q), 0);
    EXPECT_EQ(q.QueryResult.AdapterInformation.NodeCount, 3u);
    EXPECT_EQ(q.QueryResult.AdapterInformation.NbSegments, 2u);
    UINT types[3] = {99, 99, 99};
    EXPECT_EQ(NodeNamed(handle, e.luid, u"gfx", &types[0]), 0);
    EXPECT_EQ(NodeNamed(handle, e.luid, u"dec", &types[1]), 1);
    EXPECT_EQ(NodeNamed(handle, e.luid, u"enc", &types[2]), 2);
    EXPECT_EQ(types[0], DXGK_ENGINE_TYPE_3D);
    EXPECT_EQ(types[1], DXGK_ENGINE_TYPE_VIDEO_DECODE);
    EXPECT_EQ(types[2], DXGK_ENGINE_TYPE_VIDEO_ENCODE);
  }
  // Process 100's file of the DRM node is never read: NVML serves that device.
  lg::GraphicsState& state = lg::Graphics();
  std::lock_guard<std::mutex> guard(state.lock());
  EXPECT_EQ(state.files().FileCountForTesting(), 0u);
}

TEST_F(NvmlFixture, RunningTimesAreUtilisationIntegratedOverTheElapsedTime) {
  FakeNvmlLibrary nvml;
  nvml.Load(TwoDevices());
  UseNvmlMachine();
  const D3DKMT_HANDLE drm = OpenLuid(kDrmLuid);
  const D3DKMT_HANDLE headless = OpenLuid(kHeadlessLuid);
  HANDLE renderer = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 100);
  HANDLE trainer = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 200);
  HANDLE idle = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 300);
  ASSERT_TRUE(renderer && trainer && idle);

  // Reading 0 primes: nothing has run yet, and no process has figures.
  EXPECT_EQ(NodeTime(kDrmLuid, 0), 0u);
  NTSTATUS status = 0;
  ProcessTime(renderer, kDrmLuid, 0, status);
  EXPECT_EQ(status, kInvalidParameter);

  const struct {
    std::uint64_t drm[3], headless3d;
    std::int64_t renderer[3], trainer3d;
    unsigned long long committed;
    unsigned long long last_seen;  // handed to NVML in this reading, device 0
  } readings[] = {
      // 60, 15 and 5 percent of 1 s; the renderer's two new samples average 45
      // (3D) and 15 (decode), its encoder has one valid value, 0.
      {{6'000'000, 1'500'000, 500'000}, 9'000'000, {4'500'000, 1'500'000, 0}, 9'000'000, 2 * kGiB, 1000},
      // 100 percent for the next second; the renderer's 3D value of 101 is no figure.
      {{16'000'000, 1'500'000, 500'000}, 17'000'000, {4'500'000, 2'000'000, 0}, 17'000'000, 3 * kGiB, 1'001'000},
  };
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k + 1);
    Advance("proc");
    const auto& r = readings[k];
    // In a tick's order: each adapter's nodes, then its segments.
    for (ULONG node = 0; node < 3; ++node) EXPECT_EQ(NodeTime(kDrmLuid, node), r.drm[node]) << node;
    D3DKMT_QUERYSTATISTICS q;
    ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, kDrmLuid, 0, q), 0);
    EXPECT_EQ(q.QueryResult.SegmentInformation.Aperture, 0u);
    EXPECT_EQ(q.QueryResult.SegmentInformation.CommitLimit, 8 * kGiB);
    EXPECT_EQ(q.QueryResult.SegmentInformation.BytesCommitted, r.committed);
    ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, kDrmLuid, 1, q), 0);
    EXPECT_EQ(q.QueryResult.SegmentInformation.Aperture, 1u);
    EXPECT_EQ(q.QueryResult.SegmentInformation.BytesCommitted, 0u);
    EXPECT_EQ(NodeTime(kHeadlessLuid, 0), r.headless3d);
    EXPECT_EQ(nvml.LastSeen(0), r.last_seen);

    for (ULONG node = 0; node < 3; ++node) {
      EXPECT_EQ(ProcessTime(renderer, kDrmLuid, node, status), r.renderer[node]) << node;
      EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(ProcessTime(trainer, kHeadlessLuid, 0, status), r.trainer3d);
    EXPECT_EQ(status, 0);
    // No sample of the idle process, nor of the renderer on the other GPU.
    ProcessTime(idle, kDrmLuid, 0, status);
    EXPECT_EQ(status, kInvalidParameter);
    ProcessTime(renderer, kHeadlessLuid, 0, status);
    EXPECT_EQ(status, kInvalidParameter);
  }
  EXPECT_EQ(nvml.LastSeen(1), 5'000'000u);
  // One NVML reading per tick: the prime and two ticks.
  EXPECT_EQ(nvml.Calls("nvmlDeviceGetUtilizationRates"), 2u * 3);

  D3DKMT_ADAPTER_PERFDATA perf{};
  D3DKMT_QUERYADAPTERINFO info{headless, KMTQAITYPE_ADAPTERPERFDATA, &perf, kAdapterPerfDataSize};
  ASSERT_EQ(e_.adapter_info(&info), 0);
  EXPECT_EQ(perf.Temperature, 610u);
  D3DKMT_NODE_PERFDATA node{};
  D3DKMT_QUERYADAPTERINFO clock{drm, KMTQAITYPE_NODEPERFDATA, &node, kNodePerfDataSize};
  ASSERT_EQ(e_.adapter_info(&clock), 0);
  EXPECT_EQ(node.Frequency, 1410000000ull);
  EXPECT_EQ(node.MaxFrequency, 1980000000ull);
  for (HANDLE h : {renderer, trainer, idle}) CloseHandle(h);
}

// A process's figures are its own: a process that takes over the PID of one
// NVML has samples of is not given them.
TEST_F(NvmlFixture, ProcessFiguresAreKeyedByStartTime) {
  FakeNvmlLibrary nvml;
  nvml.Load(TwoDevices());
  TempDir dir;
  std::filesystem::copy(kFixtures + "/nvml", dir.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  UseNvmlMachine(dir.path().string());
  OpenLuid(kHeadlessLuid);
  EXPECT_EQ(NodeTime(kHeadlessLuid, 0), 0u);
  Advance("proc");
  EXPECT_EQ(NodeTime(kHeadlessLuid, 0), 9'000'000u);  // the trainer's first sample is taken
  // The trainer ends and PID 200 is another process's, started later.
  const std::string stat = dir.path().string() + "/proc/200/stat";
  std::ofstream(stat, std::ios::trunc)
      << "200 (other) S 1 200 200 0 -1 4194560 100 0 0 0 50 20 0 0 20 0 4 0 9000 104857600 2000 "
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  HANDLE other = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 200);
  ASSERT_NE(other, nullptr);
  NTSTATUS status = 0;
  ProcessTime(other, kHeadlessLuid, 0, status);
  EXPECT_EQ(status, kInvalidParameter);
  CloseHandle(other);
}

// Once the first readings have made the buffers and met the processes, a
// tick's calls allocate nothing: NVML's samples go into the buffer of the
// last reading.
TEST_F(NvmlFixture, TicksAllocateNothingOnceTheBuffersAreMade) {
  FakeNvmlLibrary nvml;
  nvml.Load(TwoDevices());
  UseNvmlMachine();
  const D3DKMT_HANDLE drm = OpenLuid(kDrmLuid);
  HANDLE renderer = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 100);
  ASSERT_NE(renderer, nullptr);
  auto tick = [&] {
    g_now_ns += 1'000'000'000ull;
    D3DKMT_QUERYSTATISTICS q;
    D3DKMT_ADAPTER_PERFDATA perf{};
    D3DKMT_QUERYADAPTERINFO temperature{drm, KMTQAITYPE_ADAPTERPERFDATA, &perf, kAdapterPerfDataSize};
    D3DKMT_NODE_PERFDATA node_perf{};
    D3DKMT_QUERYADAPTERINFO clock{drm, KMTQAITYPE_NODEPERFDATA, &node_perf, kNodePerfDataSize};
    auto ask = [&](D3DKMT_QUERYSTATISTICS_TYPE type, ULONG id, HANDLE process) {
      std::memset(&q, 0, sizeof(q));
      q.Type = type;
      q.AdapterLuid = kDrmLuid;
      q.hProcess = process;
      q.QueryNode.NodeId = id;
      zelktest::t_count_new_calls = true;
      e_.statistics(&q);
      zelktest::t_count_new_calls = false;
    };
    zelktest::t_new_calls = 0;
    for (ULONG node = 0; node < 3; ++node) ask(D3DKMT_QUERYSTATISTICS_NODE, node, nullptr);
    for (ULONG segment = 0; segment < 2; ++segment) ask(D3DKMT_QUERYSTATISTICS_SEGMENT, segment, nullptr);
    zelktest::t_count_new_calls = true;
    e_.adapter_info(&temperature);
    e_.adapter_info(&clock);
    zelktest::t_count_new_calls = false;
    ask(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, 0, renderer);
    ask(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, 2, renderer);
    return zelktest::t_new_calls;
  };
  for (int k = 0; k < 3; ++k) tick();  // the three scripted readings
  EXPECT_EQ(tick(), 0u);
  EXPECT_EQ(tick(), 0u);
  EXPECT_EQ(nvml.Calls("nvmlDeviceGetUtilizationRates"), 2u * 5);
  CloseHandle(renderer);
}

// No NVML, or one that does not initialise, is a machine without NVML: the
// GPU with a DRM node is read through its files, the headless one is absent.
// The layer tries the names in order.
TEST_F(NvmlFixture, AbsentOrFailingNvmlLeavesTheDrmDevicesAsTheyAre) {
  FakeNvmlLibrary nvml;
  const char* missing = "libzelk-no-such-nvml.so.1";
  const char* const missing_only[] = {missing};
  const char* const missing_then_fake[] = {missing, FakeNvmlLibrary::Path()};
  const char* const fake_only[] = {FakeNvmlLibrary::Path()};
  const struct {
    const char* name;
    const char* const* names;
    std::size_t count;
    int init_result;
    std::size_t adapters;
    std::size_t drm_files;
  } cases[] = {
      {"no library", missing_only, 1, 0, 1, 1},
      {"nvmlInit_v2 fails", fake_only, 1, 9 /* NVML_ERROR_DRIVER_NOT_LOADED */, 1, 1},
      {"the second name", missing_then_fake, 2, 0, 2, 0},
  };
  static std::string notes;
  const zelkplat::LayerNoteSink previous = zelkplat::GetLayerNoteSink();
  zelkplat::SetLayerNoteSink([](std::uint32_t, const char* text) { notes += std::string(text) + "\n"; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notes.clear();
    FakeNvmlScript script = TwoDevices();
    script.init_result = c.init_result;
    nvml.Load(script);
    FakeNvmlLibrary::UseNames(c.names, c.count);
    UseNvmlMachine();
    EXPECT_EQ(DxgiAdapters().size(), c.adapters);
    lg::GraphicsState& state = lg::Graphics();
    {
      std::lock_guard<std::mutex> guard(state.lock());
      EXPECT_EQ(state.files().FileCountForTesting(), c.drm_files);
    }
    if (c.adapters == 1) {
      // Its engine time from fdinfo: client 1's gfx counter, primed.
      OpenLuid(kDrmLuid);
      EXPECT_EQ(NodeTime(kDrmLuid, 0), 0u);
      EXPECT_EQ(nvml.Calls("nvmlDeviceGetUtilizationRates"), 0u);
    }
    if (c.init_result != 0) {
      EXPECT_EQ(nvml.Calls("nvmlInit_v2"), 1u);
      EXPECT_EQ(nvml.Calls("nvmlDeviceGetCount_v2"), 0u);
      // Said once, on the debug-output log, never to the host.
      EXPECT_NE(notes.find("nvmlInit_v2 failed: 9"), std::string::npos) << notes;
    } else if (c.adapters == 1) {
      EXPECT_EQ(notes.find("NVML"), std::string::npos) << notes;  // a machine without it is a normal machine
    } else {
      EXPECT_NE(notes.find("NVML lists 2 device(s), 2 with a PCI address"), std::string::npos) << notes;
    }
    lg::ResetGraphicsForTesting();
  }
  zelkplat::SetLayerNoteSink(previous);
}

// A sample clock that steps back (or a reading of one sample stamped near 0)
// would leave every later sample older than the newest seen: the series of
// that device starts again instead, so the process's share comes back.
TEST_F(NvmlFixture, ASampleClockThatStepsBackStartsTheSeriesAgain) {
  FakeNvmlLibrary nvml;
  FakeNvmlScript script = TwoDevices();
  FakeNvmlDevice& headless = script.devices[1];
  headless.reading_count = 4;
  headless.readings[1] = Reading(90, 0, 0, 0, {{200, 5'000'000'000ull, 90, 0, 0, 0}});
  headless.readings[2] = Reading(80, 0, 0, 0, {{200, 1'000, 80, 0, 0, 0}});  // the clock stepped back
  headless.readings[3] = Reading(50, 0, 0, 0, {{200, 2'000, 50, 0, 0, 0}});
  nvml.Load(script);
  UseNvmlMachine();
  OpenLuid(kHeadlessLuid);
  HANDLE trainer = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 200);
  ASSERT_NE(trainer, nullptr);
  NodeTime(kHeadlessLuid, 0);  // the prime
  // 90 % of 1 s; the step back only primes again; then 50 % of 1 s.
  const std::int64_t expected[] = {9'000'000, 9'000'000, 14'000'000};
  for (std::int64_t e : expected) {
    Advance("proc");
    NodeTime(kHeadlessLuid, 0);
    NTSTATUS status = 0;
    EXPECT_EQ(ProcessTime(trainer, kHeadlessLuid, 0, status), e);
    EXPECT_EQ(status, 0);
  }
  CloseHandle(trainer);
}

// A device count of 0xFFFFFFFF is asked about no further than the devices
// the layer can hold, not one index at a time to the end.
TEST_F(NvmlFixture, AnAbsurdDeviceCountIsAskedNoFurtherThanTheLayersMaximum) {
  FakeNvmlLibrary nvml;
  FakeNvmlScript script = TwoDevices();
  script.device_count = 0xFFFFFFFFu;
  nvml.Load(script);
  UseNvmlMachine();
  EXPECT_EQ(DxgiAdapters().size(), 2u);
  EXPECT_LE(nvml.Calls("nvmlDeviceGetHandleByIndex_v2"), lg::kMaxDevices);
}

// Runs `call` on a thread of its own; false when it did not return within
// 30 s, in which case the fake driver is released so that it can.
template <class F>
bool ReturnsWhileWedged(FakeNvmlLibrary& nvml, F call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  nvml.Release();
  done.wait();
  return false;
}

// A wedged driver (a GPU that fell off the bus) holds the NVML thread, never
// its caller: discovery gives NVML up after its wait and says so; a tick
// waits once for a reading that does not come, keeps the figures it had and
// later asks for none; the release of the graphics state returns although
// the thread is still inside NVML.
TEST_F(NvmlFixture, AWedgedDriverNeverHoldsTheCaller) {
  static std::string notes;
  const zelkplat::LayerNoteSink previous = zelkplat::GetLayerNoteSink();
  zelkplat::SetLayerNoteSink([](std::uint32_t, const char* text) { notes += std::string(text) + "\n"; });
  lg::SetNvmlWaitsForTesting(200, 200, 200);
  const struct {
    const char* name;
    int block_init;
    unsigned block_after_readings;  // two per reading: one per device
  } cases[] = {{"nvmlInit_v2 blocks", 1, 0}, {"a reading blocks", 0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notes.clear();
    FakeNvmlLibrary nvml;
    FakeNvmlScript script = TwoDevices();
    script.block_init = c.block_init;
    script.block_after_readings = c.block_after_readings;
    nvml.Load(script);
    UseNvmlMachine();
    std::size_t adapters = 0;
    ASSERT_TRUE(ReturnsWhileWedged(nvml, [&] { adapters = DxgiAdapters().size(); }));
    if (c.block_init != 0) {
      EXPECT_EQ(adapters, 1u);  // the DRM device, through its files
      EXPECT_NE(notes.find("NVML did not answer within 200 ms"), std::string::npos) << notes;
    } else {
      ASSERT_EQ(adapters, 2u);
      OpenLuid(kDrmLuid);
      EXPECT_EQ(NodeTime(kDrmLuid, 0), 0u);  // the prime
      for (int tick = 0; tick < 3; ++tick) {
        Advance("proc");
        std::uint64_t busy = 1;
        ASSERT_TRUE(ReturnsWhileWedged(nvml, [&] { busy = NodeTime(kDrmLuid, 0); }));
        EXPECT_EQ(busy, 0u);
      }
      EXPECT_EQ(nvml.Calls("nvmlDeviceGetUtilizationRates"), 3u);  // the prime's two and the one held
      EXPECT_NE(notes.find("NVML did not answer a reading within 200 ms"), std::string::npos) << notes;
    }
    EXPECT_EQ(nvml.Blocked(), 1u);
    EXPECT_TRUE(ReturnsWhileWedged(nvml, [] { lg::ResetGraphicsForTesting(); }));
  }
  lg::SetNvmlWaitsForTesting(0, 0, 0);
  zelkplat::SetLayerNoteSink(previous);
}

// The NVML thread lives as long as the graphics state (Uninit releases it)
// and a later discovery starts it again.
TEST_F(NvmlFixture, TheNvmlThreadEndsWithTheGraphicsStateAndStartsAgain) {
  FakeNvmlLibrary nvml;
  nvml.Load(TwoDevices());
  auto threads_become = [](long n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Threads() != n && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Threads() == n;
  };
  std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
  const long before = Threads();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    UseNvmlMachine();
    EXPECT_EQ(DxgiAdapters().size(), 2u);
    EXPECT_EQ(Threads(), before + 1);
    lg::ResetGraphicsForTesting();
    EXPECT_TRUE(threads_become(before)) << Threads();
  }
}

}  // namespace
