// The graphics layer on the drivers' own output: one fixture machine per
// driver (tests/fixtures/gpu/<driver>/README.md derives every figure asserted
// here by hand), read twice one second apart, with the driver's queries and
// PMU answered by a fake kernel. The last tests run the collector over the
// layer on a manual clock, so that its percentages are exact too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "platform/d3dkmt_records.h"
#include "platform/layer_notes.h"
#include "platform/linux/toolkit/clock.h"
#include "platform/linux/sources/drm/busy.h"
#include "platform/linux/sources/drm/devices.h"
#include "platform/linux/sources/drm/files.h"
#include "platform/linux/sources/drm/perf_events.h"
#include "platform/linux/sources/drm/queries.h"
#include "platform/linux/sources/drm/text.h"
#include "platform/linux/sources/drm/usage.h"
#include "platform/linux/api/graphics_test_hooks.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/win32_api.h"
#include "graphics_queries.h"
#include "temp_dir.h"
#include "zelkperf_collect/gpu/kernel_graphics.h"
#include "zelkperf_collect/gpu/native_adapter_collect.h"
#include "zelkperf_collect/gpu/preferred_adapter.h"

namespace {

namespace lg = zelkplat::linux_layer::internal;
namespace fs = std::filesystem;
using zelktest::DxgiAdapters;
using zelktest::Resolve;
using namespace zelkplat::d3dkmt;

const std::string kFixtures = std::string(ZELK_FIXTURE_DIR) + "/gpu";
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

// ---- a fake kernel: the render node's region query and the perf PMU ----

struct Region {
  std::uint16_t mem_class;
  std::uint16_t instance;
  std::uint64_t total;
  std::uint64_t used;  // xe's used; i915's probed minus unallocated
};

// All that the fake driver calls and PMU calls answer from. The hooks are plain functions without
// a context argument, so the state is one global, which SetUp replaces for each test. A test fills
// in regions and counters before the layer first looks at the machine.
struct FakeKernel {
  // Selects which driver's request is answered; the other driver's request is refused.
  bool xe = false;
  std::vector<Region> regions;
  // Stands for the privilege to see memory use. Without it the sizes are still given, but the use
  // reads as 0.
  bool can_account = false;
  // Counts region queries of both steps, the one for the size and the one for the data.
  int queries = 0;
  bool perf_permitted = false;
  std::uint32_t perf_type = 0;
  std::map<std::uint64_t, std::vector<std::uint64_t>> counters;  // config -> value per reading
  // Index into each counter's values. Once it passes the end, the last value is repeated.
  std::size_t reading = 0;
  // Entries stay when a counter is closed, so descriptors are not handed out twice. Open counters
  // are tallied apart, in open_counters.
  std::vector<std::uint64_t> open_configs;  // by descriptor - 1000
  int open_counters = 0;
};
FakeKernel g_kernel;

// Builds the byte answer of the chosen driver: a head with the region count, then one fixed-size
// record per region. The records are copied in with memcpy, as the buffer is plain bytes.
std::vector<unsigned char> Answer() {
  std::vector<unsigned char> out;
  if (g_kernel.xe) {
    lg::XeQueryMemRegions head{static_cast<std::uint32_t>(g_kernel.regions.size()), 0};
    out.resize(sizeof(head) + g_kernel.regions.size() * sizeof(lg::XeMemRegion));
    std::memcpy(out.data(), &head, sizeof(head));
    for (std::size_t i = 0; i < g_kernel.regions.size(); ++i) {
      lg::XeMemRegion r{};
      r.mem_class = g_kernel.regions[i].mem_class;
      r.instance = g_kernel.regions[i].instance;
      r.min_page_size = 4096;
      r.total_size = g_kernel.regions[i].total;
      r.used = g_kernel.can_account ? g_kernel.regions[i].used : 0;  // as xe answers without CAP_PERFMON
      std::memcpy(out.data() + sizeof(head) + i * sizeof(r), &r, sizeof(r));
    }
  } else {
    lg::I915QueryMemoryRegions head{static_cast<std::uint32_t>(g_kernel.regions.size()), {}};
    out.resize(sizeof(head) + g_kernel.regions.size() * sizeof(lg::I915MemoryRegionInfo));
    std::memcpy(out.data(), &head, sizeof(head));
    for (std::size_t i = 0; i < g_kernel.regions.size(); ++i) {
      lg::I915MemoryRegionInfo r{};
      r.memory_class = g_kernel.regions[i].mem_class;
      r.memory_instance = g_kernel.regions[i].instance;
      r.probed_size = g_kernel.regions[i].total;
      // i915 reports free memory, not used. A 16 GiB region with 4 GiB used gives 12 GiB
      // unallocated with the privilege. Without it all 16 GiB read as unallocated, so the use
      // works out as 0.
      r.unallocated_size = g_kernel.can_account ? r.probed_size - g_kernel.regions[i].used : r.probed_size;
      std::memcpy(out.data() + sizeof(head) + i * sizeof(r), &r, sizeof(r));
    }
  }
  return out;
}

// Only this one render node exists. 900 is the descriptor FakeIoctl accepts.
int FakeOpen(const char* node) { return std::strcmp(node, "renderD128") == 0 ? 900 : -1; }

// Follows the drivers' two-step protocol: a query with size 0 gets the needed size written back,
// and a second one with a buffer gets the data. For one record too few in the buffer the call
// fails and copies nothing.
int FakeIoctl(int fd, unsigned long request, void* arg) {
  if (fd != 900) return -1;
  const std::vector<unsigned char> answer = Answer();
  if (g_kernel.xe && request == lg::kXeIoctlDeviceQuery) {
    auto* q = static_cast<lg::XeDeviceQuery*>(arg);
    if (q->query != lg::kXeQueryMemRegions) return -1;
    ++g_kernel.queries;
    if (q->size == 0) {
      q->size = static_cast<std::uint32_t>(answer.size());
      return 0;
    }
    if (q->size < answer.size()) return -1;
    // The request carries the buffer's address as a 64-bit integer, so it is turned back into a
    // pointer here.
    std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(q->data)), answer.data(), answer.size());
    return 0;
  }
  if (!g_kernel.xe && request == lg::kI915IoctlQuery) {
    auto* q = static_cast<lg::I915Query*>(arg);
    auto* item = reinterpret_cast<lg::I915QueryItem*>(static_cast<std::uintptr_t>(q->items_ptr));
    // i915 takes a list of queries. The fake answers a list of exactly one, which asks for the
    // memory regions.
    if (q->num_items != 1 || item->query_id != lg::kI915QueryMemoryRegions) return -1;
    ++g_kernel.queries;
    if (item->length == 0) {
      item->length = static_cast<std::int32_t>(answer.size());
      return 0;
    }
    if (static_cast<std::size_t>(item->length) < answer.size()) return -1;
    std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(item->data_ptr)), answer.data(), answer.size());
    return 0;
  }
  return -1;  // a request of another driver: refused, as the kernel does
}

void FakeClose(int) {}
bool FakeCanAccount() { return g_kernel.can_account; }

// Opens a counter only with permission, for the PMU type the test has set, and on CPU 0. Any
// failure is -1, as for the system call, and the layer then has to do without the PMU.
int FakePerfOpen(std::uint32_t type, std::uint64_t config, int cpu) {
  if (!g_kernel.perf_permitted || type != g_kernel.perf_type || cpu != 0) return -1;
  if (g_kernel.counters.count(config) == 0) return -1;  // no such engine
  g_kernel.open_configs.push_back(config);
  ++g_kernel.open_counters;
  // The descriptor is 1000 plus the place in open_configs, so the first counter is 1000 and
  // FakePerfRead finds its config by subtracting.
  return static_cast<int>(1000 + g_kernel.open_configs.size() - 1);
}

bool FakePerfRead(int fd, std::uint64_t& value) {
  const std::size_t i = static_cast<std::size_t>(fd - 1000);
  // A descriptor below 1000 makes the index wrap round, so the range is checked before the index
  // is used.
  if (fd < 1000 || i >= g_kernel.open_configs.size()) return false;
  const auto& values = g_kernel.counters[g_kernel.open_configs[i]];
  // With two values, reading 0 gives the first, and reading 1 or later gives the second. Each
  // counter needs at least one value, or size() - 1 would wrap round.
  value = values[std::min(g_kernel.reading, values.size() - 1)];
  return true;
}

void FakePerfClose(int) { --g_kernel.open_counters; }

// Both tables stand at namespace scope because the layer is given their addresses and uses them
// until TearDown takes them out.
const lg::DrmNodeCalls kFakeNodeCalls{FakeOpen, FakeIoctl, FakeClose, FakeCanAccount};
const lg::PerfCalls kFakePerfCalls{FakePerfOpen, FakePerfRead, FakePerfClose};

// xe's PMU config as its format files lay it out: gt at bit 60, class at 20,
// instance at 12, the event at 0.
std::uint64_t XeConfig(std::uint64_t gt, std::uint64_t cls, std::uint64_t instance, std::uint64_t event) {
  // XeConfig(1, 2, 1, 3), for example, is 0x1000000000201003: GT 1, class 2, instance 1, event 3.
  return gt << 60 | cls << 20 | instance << 12 | event;
}

// The layer's notes, as the debug-output log would get them.
std::vector<std::string> g_notes;
void CaptureNote(std::uint32_t, const char* text) { g_notes.emplace_back(text); }

// ---- the Windows calls on a driver's machine ----

std::uint64_t g_now_ns = 0;
// Stands still between calls to Advance, so however long a test takes, the two readings are
// exactly one second apart.
std::uint64_t FixtureClock() { return g_now_ns; }

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // State left by an earlier test would change the answers, so the fake starts empty: i915, no
    // regions, no privilege, PMU refused.
    g_kernel = FakeKernel{};
    g_notes.clear();
    lg::SetDrmNodeCallsForTesting(&kFakeNodeCalls);
    lg::SetPerfCallsForTesting(&kFakePerfCalls);
    previous_sink_ = zelkplat::GetLayerNoteSink();
    zelkplat::SetLayerNoteSink(&CaptureNote);
  }
  void TearDown() override {
    // Comes first, while the fake calls are still installed, so that counters opened through them
    // are also closed through them and not by the real system call.
    lg::ResetGraphicsForTesting();
    lg::SetGraphicsClockForTesting(nullptr);
    zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
    lg::SetDrmNodeCallsForTesting(nullptr);
    lg::SetPerfCallsForTesting(nullptr);
    zelkplat::SetLayerNoteSink(previous_sink_);
    // Only the collector tests start the manual clock, but stopping it here covers them all.
    zelkplat::linux_layer::StopManualClockForTesting();
  }

  // A copy of the machine, so that a test may change a sysfs file between readings.
  void Use(const std::string& machine) {
    fs::copy(kFixtures + "/" + machine, dir_.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    machine_ = dir_.path().string();
    Roots("proc.0");
    HMODULE m = LoadLibraryW(ZW("win32u.dll"));
    ASSERT_NE(m, nullptr);
    open_luid_ = Resolve<PFND3DKMT_OPENADAPTERFROMLUID>(m, kOpenAdapterFromLuidName);
    adapter_info_ = Resolve<PFND3DKMT_QUERYADAPTERINFO>(m, kQueryAdapterInfoName);
    statistics_ = Resolve<PFND3DKMT_QUERYSTATISTICS>(m, kQueryStatisticsName);
  }
  // The layer's own clock, for the layer tests.
  void UseLayerClock() {
    lg::SetGraphicsClockForTesting(FixtureClock);
    lg::ResetGraphicsForTesting();
    g_now_ns = 1'000'000'000'000ull;
  }
  void Roots(const char* proc) {
    zelkplat::linux_layer::SetRootsForTesting((machine_ + "/" + proc).c_str(), (machine_ + "/sys").c_str());
  }
  void Write(const std::string& sys_file, const std::string& text) {
    std::ofstream(machine_ + "/sys/" + sys_file) << text;
  }
  // The second reading, one second on.
  void Advance() {
    Roots("proc.1");
    g_now_ns += 1'000'000'000ull;
    g_kernel.reading = 1;
  }

  LUID OnlyAdapter() {
    const auto adapters = DxgiAdapters();
    // Not an ASSERT, because the function returns a value. Without an adapter it goes on with a
    // zero LUID, and the open below then fails as well.
    EXPECT_EQ(adapters.size(), 1u);
    luid_ = adapters.empty() ? LUID{} : adapters[0].AdapterLuid;
    D3DKMT_OPENADAPTERFROMLUID open{};
    open.AdapterLuid = luid_;
    EXPECT_EQ(open_luid_(&open), 0);
    handle_ = open.hAdapter;
    return luid_;
  }

  NTSTATUS Statistics(D3DKMT_QUERYSTATISTICS_TYPE type, ULONG id, D3DKMT_QUERYSTATISTICS& q, HANDLE process = nullptr) {
    return zelktest::QueryStatistics(statistics_, type, luid_, id, q, process);
  }
  std::uint64_t NodeTime(int node) {
    D3DKMT_QUERYSTATISTICS q;
    EXPECT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_NODE, static_cast<ULONG>(node), q), 0);
    return static_cast<std::uint64_t>(q.QueryResult.NodeInformation.GlobalInformation.RunningTime.QuadPart);
  }
  std::int64_t ProcessNodeTime(HANDLE process, int node) {
    D3DKMT_QUERYSTATISTICS q;
    EXPECT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, static_cast<ULONG>(node), q, process), 0);
    return q.QueryResult.ProcessNodeInformation.RunningTime.QuadPart;
  }
  std::uint64_t LocalCommitted() {
    D3DKMT_QUERYSTATISTICS q;
    EXPECT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, 0, q), 0);
    EXPECT_EQ(q.QueryResult.SegmentInformation.Aperture, 0u);
    return q.QueryResult.SegmentInformation.BytesCommitted;
  }
  std::uint32_t SegmentCount() {
    D3DKMT_QUERYSTATISTICS q;
    EXPECT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_ADAPTER, 0, q), 0);
    return q.QueryResult.AdapterInformation.NbSegments;
  }
  int Node(const char16_t* name, UINT* engine_type = nullptr) {
    const int node = zelktest::NodeNamed(statistics_, adapter_info_, handle_, luid_, name, engine_type);
    if (node < 0) ADD_FAILURE() << "no node of that name";
    return node;
  }
  ULONG TemperatureTenths(NTSTATUS expected = 0) {
    D3DKMT_ADAPTER_PERFDATA perf{};
    D3DKMT_QUERYADAPTERINFO info{handle_, KMTQAITYPE_ADAPTERPERFDATA, &perf, kAdapterPerfDataSize};
    EXPECT_EQ(adapter_info_(&info) == 0, expected == 0);
    return perf.Temperature;
  }

  zelktest::TempDir dir_;
  std::string machine_;
  zelkplat::LayerNoteSink previous_sink_ = nullptr;
  LUID luid_{};
  D3DKMT_HANDLE handle_ = 0;
  PFND3DKMT_OPENADAPTERFROMLUID open_luid_ = nullptr;
  PFND3DKMT_QUERYADAPTERINFO adapter_info_ = nullptr;
  PFND3DKMT_QUERYSTATISTICS statistics_ = nullptr;
};

// amdgpu, RX 7900 XTX with VCN 4.0: see amdgpu_vcn4/README.md.
TEST_F(DriverFixture, AmdgpuVcn4) {
  Use("amdgpu_vcn4");
  UseLayerClock();
  const LUID luid = OnlyAdapter();
  const auto adapters = DxgiAdapters();
  EXPECT_EQ(std::u16string(adapters[0].Description), u"AMD 0x744C");
  EXPECT_EQ(adapters[0].DedicatedVideoMemory, 24 * kGiB);
  ASSERT_NE(luid.LowPart, 0u);
  UINT enc_type = 99, dec_type = 99;
  const int gfx = Node(u"gfx");
  const int dec = Node(u"dec", &dec_type);
  const int enc = Node(u"enc", &enc_type);
  EXPECT_EQ(dec_type, DXGK_ENGINE_TYPE_VIDEO_DECODE);
  EXPECT_EQ(enc_type, DXGK_ENGINE_TYPE_VIDEO_DECODE);  // VCN 4: the shared queue counts as decode
  EXPECT_GT(enc, dec);                                 // so the collector's decode figure is the enc node's
  HANDLE game = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 1300);
  HANDLE mpv = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 1400);
  ASSERT_TRUE(game && mpv);
  EXPECT_EQ(NodeTime(gfx), 0u);

  Write("devices/pci0000:00/0000:0c:00.0/gpu_busy_percent", "45\n");
  Advance();
  // 3D from gpu_busy_percent: 45 % of one second, although the readable
  // clients add up to 350 ms only (gamescope's file cannot be read).
  EXPECT_EQ(NodeTime(gfx), 4'500'000u);
  EXPECT_EQ(NodeTime(dec), 0u);
  EXPECT_EQ(NodeTime(enc), 2'000'000u);              // mpv's enc line appeared in this reading: from 0
  EXPECT_EQ(ProcessNodeTime(game, gfx), 3'000'000);  // one client on two fds, once
  EXPECT_EQ(ProcessNodeTime(mpv, gfx), 500'000);
  EXPECT_EQ(ProcessNodeTime(mpv, enc), 2'000'000);
  // Memory from mem_info_vram_used, not the clients' 1.5 GiB.
  EXPECT_EQ(LocalCommitted(), 3 * kGiB);
  EXPECT_EQ(TemperatureTenths(), 450u);  // "edge", not "junction" or "mem"
  ASSERT_EQ(g_notes.size(), 1u);
  EXPECT_NE(g_notes[0].find("DRM files not readable: 1,"), std::string::npos) << g_notes[0];
  for (HANDLE h : {game, mpv}) CloseHandle(h);
}

// Without gpu_busy_percent the 3D node is the clients' sum again, and
// without ip_discovery "enc" is video encode again.
TEST_F(DriverFixture, AmdgpuWithoutDeviceCountersKeepsTheClientSum) {
  Use("amdgpu_vcn4");
  fs::remove(machine_ + "/sys/devices/pci0000:00/0000:0c:00.0/gpu_busy_percent");
  fs::remove_all(machine_ + "/sys/devices/pci0000:00/0000:0c:00.0/ip_discovery");
  UseLayerClock();
  OnlyAdapter();
  UINT enc_type = 99;
  const int gfx = Node(u"gfx");
  const int enc = Node(u"enc", &enc_type);
  EXPECT_EQ(enc_type, DXGK_ENGINE_TYPE_VIDEO_ENCODE);
  EXPECT_EQ(NodeTime(gfx), 0u);
  Advance();
  EXPECT_EQ(NodeTime(gfx), 3'500'000u);
  EXPECT_EQ(NodeTime(enc), 2'000'000u);
}

// amdgpu on an MI300X, which has no "edge" sensor: see amdgpu_mi300/README.md.
TEST_F(DriverFixture, AmdgpuMi300TakesTheJunctionSensorNeverTheMemorys) {
  Use("amdgpu_mi300");
  UseLayerClock();
  OnlyAdapter();
  EXPECT_EQ(TemperatureTenths(), 420u);  // temp2 "junction"
  // Without the junction sensor only "mem" is left, which is not the GPU's.
  const std::string hwmon = machine_ + "/sys/devices/pci0000:00/0000:05:00.0/hwmon/hwmon4";
  fs::remove(hwmon + "/temp2_input");
  fs::remove(hwmon + "/temp2_label");
  lg::ResetGraphicsForTesting();
  OnlyAdapter();
  EXPECT_EQ(TemperatureTenths(static_cast<NTSTATUS>(0xC00000BB)), 0u);
}

// amdgpu on Ubuntu 22.04's kernel 5.15, whose fdinfo predates drm-usage-stats:
// see amdgpu_5_15/README.md. Without the device's own files, so that the
// clients' figures show at the adapter too.
TEST_F(DriverFixture, AmdgpuOnKernel515ReadsTheRingPercentages) {
  Use("amdgpu_5_15");
  const std::string device = machine_ + "/sys/devices/pci0000:00/0000:0b:00.0";
  fs::remove(device + "/gpu_busy_percent");
  fs::remove(device + "/mem_info_vram_used");
  UseLayerClock();
  OnlyAdapter();
  const int gfx = Node(u"gfx");
  const int compute = Node(u"compute");
  const int dma = Node(u"dma");
  const int dec = Node(u"dec");
  HANDLE blender = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 1500);
  HANDLE mpv = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 1600);
  ASSERT_TRUE(blender && mpv);
  EXPECT_EQ(NodeTime(gfx), 0u);  // the first reading only primes
  Advance();
  EXPECT_EQ(NodeTime(gfx), 7'399'000u);
  EXPECT_EQ(NodeTime(dec), 2'000'000u);
  EXPECT_EQ(ProcessNodeTime(blender, gfx), 7'059'000);    // one open on fds 5 and 9, once
  EXPECT_EQ(ProcessNodeTime(blender, compute), 500'000);  // the busier of two rings
  EXPECT_EQ(ProcessNodeTime(blender, dma), 107'000);      // "1.7%" is 1.07 percent
  EXPECT_EQ(ProcessNodeTime(mpv, gfx), 340'000);
  EXPECT_EQ(ProcessNodeTime(mpv, dec), 2'000'000);
  EXPECT_EQ(LocalCommitted(), 1280 * kMiB);  // "vram mem:" of the two opens
  for (HANDLE h : {blender, mpv}) CloseHandle(h);
}

// The note reaches the base library's debug-output log, once.
std::vector<std::u16string> g_debug_messages;
void CaptureDebug(void*, std::uint32_t, const WCHAR* text) { g_debug_messages.emplace_back(text); }

TEST_F(DriverFixture, UnreadableClientsAreSaidOnceInTheDebugOutputLog) {
  zelkplat::SetLayerNoteSink(previous_sink_);  // the base library's own
  g_debug_messages.clear();
  zelkbase::utils::DebugLog& log = zelkbase::utils::GetDebugLog();
  const zelkbase::utils::DebugLogSink sink{CaptureDebug, nullptr};
  const std::uint32_t level = log.GetMaxLevel();
  log.SetMaxLevel(zelkbase::utils::kDebugLogInfo);
  log.SetSink(&sink);
  Use("i915_igpu");  // Xorg's file cannot be read, and the PMU is refused
  UseLayerClock();
  OnlyAdapter();
  const int render = Node(u"render");
  EXPECT_EQ(NodeTime(render), 0u);
  Advance();
  EXPECT_EQ(NodeTime(render), 2'000'000u);
  log.SetSink(nullptr);
  log.SetMaxLevel(level);
  ASSERT_EQ(g_debug_messages.size(), 1u);
  EXPECT_EQ(g_debug_messages[0],
            u"GPU: DRM files not readable: 1, other users' processes whose files could not be listed: 0; "
            u"adapters whose engine load counts the readable clients only: 1");
}

// Other users' processes whose fds cannot be listed are counted, kernel
// threads aside. Root lists every process, so the first look runs in a child
// that has dropped to an ordinary user.
TEST_F(DriverFixture, ProcessesThatCannotBeListedAreCounted) {
  // An ordinary user owns the fixture copy and can list it all.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to drop to another user";
  Use("i915_igpu");
  const std::string proc = machine_ + "/proc.0";
  auto add = [&](int pid, int ppid, const char* name) {
    fs::create_directories(proc + "/" + std::to_string(pid) + "/fd");
    std::ofstream(proc + "/" + std::to_string(pid) + "/stat")
        << pid << " (" << name << ") S " << ppid << " " << pid << " " << pid
        << " 0 -1 4194560 100 0 0 0 50 20 0 0 20 0 4 0 2000 104857600 2000\n";
    fs::permissions(proc + "/" + std::to_string(pid) + "/fd", fs::perms::owner_all);
  };
  add(2400, 1, "sshd");                                      // another user's: may hold DRM files
  add(2500, 1, "pipewire");                                  // the same
  add(2600, 2, "kworker/0:1");                               // a kernel thread: holds none
  fs::permissions(proc + "/2300/fd", fs::perms::owner_all);  // Xorg's listing refused too
  // Everything else stays readable for the ordinary user.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(100);
    std::vector<lg::GpuDevice> devices;
    lg::DiscoverDevices(devices);
    lg::DrmFiles files;
    files.Start(devices, 1);
    _exit(static_cast<int>(files.UnlistedProcessCount() * 10 + files.UnreadableFileCount()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3 * 10 + 0);  // sshd, pipewire, Xorg; none of its files seen
}

// i915 on an Alder Lake iGPU: see i915_igpu/README.md.
TEST_F(DriverFixture, I915IntegratedFromClientsAndFromThePmu) {
  for (bool permitted : {false, true}) {
    SCOPED_TRACE(permitted ? "PMU permitted" : "PMU refused");
    g_kernel = FakeKernel{};
    g_notes.clear();
    zelktest::TempDir fresh;
    std::swap(dir_, fresh);
    g_kernel.perf_permitted = permitted;
    g_kernel.perf_type = 24;
    g_kernel.counters = {{0x0, {5'000'000'000, 5'350'000'000}},  // rcs0-busy
                         {0x1000, {700'000'000, 700'000'000}},   // bcs0
                         {0x2000, {1'000'000'000, 1'200'000'000}},
                         {0x2010, {300'000'000, 400'000'000}},
                         {0x3000, {0, 0}}};
    Use("i915_igpu");
    UseLayerClock();
    const auto adapters = DxgiAdapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].DedicatedVideoMemory, 0u);  // integrated: no device-class region
    OnlyAdapter();
    EXPECT_EQ(SegmentCount(), 1u);
    const int render = Node(u"render");
    const int video = Node(u"video");
    const int copy = Node(u"copy");
    HANDLE shell = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 2100);
    HANDLE firefox = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 2200);
    ASSERT_TRUE(shell && firefox);
    EXPECT_EQ(NodeTime(render), 0u);
    Advance();
    EXPECT_EQ(NodeTime(render), permitted ? 3'500'000u : 2'000'000u);
    EXPECT_EQ(NodeTime(video), 1'500'000u);  // 300 ms over two engines either way
    EXPECT_EQ(NodeTime(copy), 0u);
    EXPECT_EQ(ProcessNodeTime(shell, render), 800'000);
    EXPECT_EQ(ProcessNodeTime(firefox, render), 1'200'000);
    EXPECT_EQ(ProcessNodeTime(firefox, video), 1'500'000);
    EXPECT_EQ(TemperatureTenths(static_cast<NTSTATUS>(0xC00000BB)), 0u);  // no hwmon on an iGPU
    // Xorg's file cannot be read: said once while its adapter has no counter of its own.
    EXPECT_EQ(g_notes.size(), permitted ? 0u : 1u);
    for (HANDLE h : {shell, firefox}) CloseHandle(h);
    lg::ResetGraphicsForTesting();
    EXPECT_EQ(g_kernel.open_counters, 0);  // every PMU counter closed again
  }
}

// i915 on an Arc A770: see i915_dgpu/README.md.
TEST_F(DriverFixture, I915DiscreteMemoryFromTheRegionQuery) {
  g_kernel.regions = {{0, 0, 32 * kGiB, 0}, {1, 0, 16 * kGiB, 4 * kGiB}};
  for (bool account : {false, true}) {
    SCOPED_TRACE(account ? "CAP_PERFMON" : "no privilege");
    g_kernel.can_account = account;
    zelktest::TempDir fresh;
    std::swap(dir_, fresh);
    Use("i915_dgpu");
    UseLayerClock();
    const auto adapters = DxgiAdapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(std::u16string(adapters[0].Description), u"Intel 0x56A0");
    EXPECT_EQ(adapters[0].DedicatedVideoMemory, 16 * kGiB);
    OnlyAdapter();
    const int render = Node(u"render");
    HANDLE blender = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 3100);
    ASSERT_NE(blender, nullptr);
    EXPECT_EQ(NodeTime(render), 0u);
    Advance();
    EXPECT_EQ(NodeTime(render), 7'000'000u);
    EXPECT_EQ(ProcessNodeTime(blender, render), 6'000'000);
    // The query's used figure with the privilege; else the clients', the
    // 256 MiB both hold counted once.
    EXPECT_EQ(LocalCommitted(), account ? 4 * kGiB : 3328 * kMiB);
    EXPECT_EQ(TemperatureTenths(static_cast<NTSTATUS>(0xC00000BB)), 0u);  // i915's hwmon has no sensor
    CloseHandle(blender);
    lg::ResetGraphicsForTesting();
  }
}

// xe on a Battlemage card, laid out as upstream does: see xe/README.md. Its
// PMU's engine events would hold the GT awake while open, so the clients'
// cycles serve even where perf is permitted, and no event is opened.
TEST_F(DriverFixture, XeSizeThroughTheQueryAndCyclesThroughTheClientsEvenWithPerf) {
  g_kernel.xe = true;
  g_kernel.regions = {{0, 0, 32 * kGiB, 0}, {1, 1, 12 * kGiB, 3 * kGiB}};
  g_kernel.perf_type = 27;
  g_kernel.counters = {
      {XeConfig(0, 0, 0, 2), {4'000'000, 4'700'000}},   // rcs0 active ticks
      {XeConfig(0, 0, 0, 3), {9'000'000, 10'000'000}},  // rcs0 total ticks
      {XeConfig(1, 2, 0, 2), {100, 900'100}},           // vcs0 on the media GT
      {XeConfig(1, 2, 0, 3), {2'000'000, 3'000'000}},  {XeConfig(1, 2, 1, 2), {0, 500'000}},
      {XeConfig(1, 2, 1, 3), {2'000'000, 3'000'000}},
  };
  for (bool permitted : {false, true}) {
    SCOPED_TRACE(permitted ? "PMU permitted" : "PMU refused");
    g_kernel.perf_permitted = permitted;
    g_kernel.reading = 0;
    g_kernel.open_configs.clear();
    zelktest::TempDir fresh;
    std::swap(dir_, fresh);
    Use("xe");
    EXPECT_FALSE(fs::exists(machine_ + "/sys/devices/pci0000:00/0000:03:00.0/tile0/physical_vram_size_bytes"));
    UseLayerClock();
    const auto adapters = DxgiAdapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].DedicatedVideoMemory, 12 * kGiB);  // from the region query alone
    EXPECT_GT(g_kernel.queries, 0);
    OnlyAdapter();
    const int rcs = Node(u"rcs");
    const int vcs = Node(u"vcs");
    HANDLE encoder = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 700);
    HANDLE compositor = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 710);
    ASSERT_TRUE(encoder && compositor);
    EXPECT_EQ(NodeTime(rcs), 0u);
    Advance();
    EXPECT_EQ(NodeTime(rcs), 6'000'000u);
    EXPECT_EQ(NodeTime(vcs), 8'000'000u);
    EXPECT_TRUE(g_kernel.open_configs.empty());
    EXPECT_EQ(ProcessNodeTime(encoder, rcs), 5'000'000);
    EXPECT_EQ(ProcessNodeTime(compositor, rcs), 1'000'000);
    EXPECT_EQ(ProcessNodeTime(encoder, vcs), 8'000'000);
    // Without CAP_PERFMON xe's used figure is 0: the clients' memory serves,
    // the 64 MiB both hold counted once.
    EXPECT_EQ(LocalCommitted(), 2240 * kMiB);
    EXPECT_EQ(TemperatureTenths(), 480u);  // temp2 "pkg"; xe has no temp1
    for (HANDLE h : {encoder, compositor}) CloseHandle(h);
    lg::ResetGraphicsForTesting();
  }
  // With the privilege the query's used figure is the device's own.
  g_kernel.can_account = true;
  g_kernel.perf_permitted = false;
  zelktest::TempDir fresh;
  std::swap(dir_, fresh);
  Use("xe");
  UseLayerClock();
  OnlyAdapter();
  EXPECT_EQ(LocalCommitted(), 3 * kGiB);
}

// With the engines from the clients' sums, a client whose fdinfo cannot be
// read is left out, and the debug-output log says so once, PMU or not.
TEST_F(DriverFixture, XeSaysOnceThatUnreadableClientsAreNotCounted) {
  g_kernel.xe = true;
  g_kernel.regions = {{0, 0, 32 * kGiB, 0}, {1, 1, 12 * kGiB, 3 * kGiB}};
  g_kernel.perf_permitted = true;
  g_kernel.perf_type = 27;
  g_kernel.counters = {{XeConfig(0, 0, 0, 2), {4'000'000, 4'700'000}}, {XeConfig(0, 0, 0, 3), {9'000'000, 10'000'000}}};
  Use("xe");
  // Another user's compositor: its file's fdinfo cannot be read (a directory
  // here, as root reads every file).
  const std::string proc = machine_ + "/proc.0/720";
  fs::create_directories(proc + "/fd");
  fs::create_directories(proc + "/fdinfo/6");
  fs::copy_file(machine_ + "/proc.0/710/stat", proc + "/stat");
  fs::create_symlink("/dev/dri/renderD128", proc + "/fd/6");
  UseLayerClock();
  OnlyAdapter();
  const int rcs = Node(u"rcs");
  EXPECT_EQ(NodeTime(rcs), 0u);
  Advance();
  EXPECT_EQ(NodeTime(rcs), 6'000'000u);
  EXPECT_TRUE(g_kernel.open_configs.empty());
  ASSERT_EQ(g_notes.size(), 1u);
  EXPECT_NE(g_notes[0].find("DRM files not readable: 1,"), std::string::npos) << g_notes[0];
}

// amdgpu's gpu_busy_percent is not read while the device is runtime-suspended
// (older kernels would resume it for the read): the interval counts as idle.
// A refused read counts nothing for its interval either.
TEST_F(DriverFixture, AmdgpuBusyPercentIsNotReadWhileTheDeviceSleeps) {
  Use("amdgpu_vcn4");
  const std::string device = "devices/pci0000:00/0000:0c:00.0";
  fs::create_directories(machine_ + "/sys/" + device + "/power");
  Write(device + "/power/runtime_status", "active\n");
  UseLayerClock();
  OnlyAdapter();
  const int gfx = Node(u"gfx");
  EXPECT_EQ(NodeTime(gfx), 0u);
  Write(device + "/gpu_busy_percent", "45\n");
  Advance();
  EXPECT_EQ(NodeTime(gfx), 4'500'000u);
  // Suspended: the file (made unreadable here, as a read could wake the
  // device) is not asked, and the second counts as idle.
  Write(device + "/power/runtime_status", "suspended\n");
  fs::remove(machine_ + "/sys/" + device + "/gpu_busy_percent");
  g_now_ns += 1'000'000'000ull;
  EXPECT_EQ(NodeTime(gfx), 4'500'000u);
  // Awake again, the read refused: nothing for that second.
  Write(device + "/power/runtime_status", "active\n");
  g_now_ns += 1'000'000'000ull;
  EXPECT_EQ(NodeTime(gfx), 4'500'000u);
  // The next reading covers only the second since the refused one.
  Write(device + "/gpu_busy_percent", "50\n");
  g_now_ns += 1'000'000'000ull;
  EXPECT_EQ(NodeTime(gfx), 9'500'000u);
}

// ---- the collector over the layer, on the manual clock ----

class CollectorOnDriver : public DriverFixture {
 protected:
  struct Figures {
    zelkperf::AdapterSample adapter;
    std::map<std::uint32_t, zelkperf::ProcessGpuSample> processes;
  };

  // Init's steps and two ticks one second apart; the second tick's figures.
  Figures Run(const std::string& machine, const std::vector<std::uint32_t>& pids,
              const std::string& busy_file = std::string(), const std::string& busy_second = std::string()) {
    Use(machine);
    zelkplat::linux_layer::StartManualClockForTesting(133'000'000'000'000'000ull);
    lg::ResetGraphicsForTesting();
    zelkperf::LoadKernelGraphicsThunks();
    Figures out;
    zelkperf::NativeAdapterCollect collector;
    EXPECT_TRUE(collector.Initialize());
    const LUID preferred = zelkperf::SelectPreferredAdapter(collector);  // primes the adapter's counters
    for (std::uint32_t pid : pids) collector.AddProcess(pid, preferred);
    for (std::uint32_t pid : pids) {
      zelkperf::ProcessGpuSample sample;
      EXPECT_TRUE(collector.CollectProcessUsage(pid, preferred, sample));  // primes the process's
    }
    zelkplat::linux_layer::AdvanceManualClockForTesting(1'000'000'000ull);
    if (!busy_file.empty()) Write(busy_file, busy_second);
    Roots("proc.1");
    g_kernel.reading = 1;
    zelkperf::AdapterSampleMap map;
    EXPECT_TRUE(collector.CollectAdapters(map));
    EXPECT_EQ(map.size(), 1u);
    if (!map.empty()) out.adapter = map.begin()->second;
    for (std::uint32_t pid : pids) {
      zelkperf::ProcessGpuSample sample;
      EXPECT_TRUE(collector.CollectProcessUsage(pid, preferred, sample));
      out.processes[pid] = sample;
    }
    collector.Uninitialize();
    return out;
  }
};

TEST_F(CollectorOnDriver, AmdgpuFigures) {
  const Figures f = Run("amdgpu_vcn4", {1300, 1400}, "devices/pci0000:00/0000:0c:00.0/gpu_busy_percent", "45\n");
  EXPECT_EQ(f.adapter.engine_load[zelkperf::k3D], 45u);
  // The 200 ms of the shared enc node, which is typed as decode on this card.
  EXPECT_EQ(f.adapter.engine_load[zelkperf::kVideoDecode], 20u);
  EXPECT_EQ(f.adapter.dedicated_total_mb, 24576u);
  // 24576 MiB less the 3072 MiB that the device reports as used.
  EXPECT_EQ(f.adapter.dedicated_free_mb, 21504u);
  EXPECT_EQ(f.adapter.temperature_c, 45u);
  EXPECT_EQ(f.adapter.frequency_mhz, 1800u);
  EXPECT_EQ(f.adapter.max_frequency_mhz, 2482u);
  // 1800 / 2482 is 72.5 percent, and the fraction is dropped.
  EXPECT_EQ(f.adapter.frequency_percent, 72u);
  EXPECT_EQ(f.processes.at(1300).engine_load[zelkperf::k3D], 30u);
  EXPECT_EQ(f.processes.at(1400).engine_load[zelkperf::k3D], 5u);
  EXPECT_EQ(f.processes.at(1400).engine_load[zelkperf::kVideoEncode], 0u);  // its video work is decode
}

TEST_F(CollectorOnDriver, AmdgpuMi300Figures) {
  const Figures f = Run("amdgpu_mi300", {});
  EXPECT_EQ(f.adapter.dedicated_total_mb, 196608u);
  EXPECT_EQ(f.adapter.dedicated_free_mb, 196608u - 2048u);
  EXPECT_EQ(f.adapter.temperature_c, 42u);
  // In deep sleep: the "S:" line is the current clock, level 1 the highest.
  EXPECT_EQ(f.adapter.frequency_mhz, 35u);
  EXPECT_EQ(f.adapter.max_frequency_mhz, 2100u);
  EXPECT_EQ(f.adapter.frequency_percent, 1u);
}

TEST_F(CollectorOnDriver, AmdgpuOnKernel515Figures) {
  const Figures f = Run("amdgpu_5_15", {1500, 1600});
  EXPECT_EQ(f.adapter.engine_load[zelkperf::k3D], 74u);  // gpu_busy_percent
  EXPECT_EQ(f.adapter.engine_load[zelkperf::kVideoDecode], 20u);
  EXPECT_EQ(f.adapter.dedicated_total_mb, 16368u);
  EXPECT_EQ(f.adapter.dedicated_free_mb, 16368u - 2048u);
  EXPECT_EQ(f.adapter.temperature_c, 51u);
  EXPECT_EQ(f.processes.at(1500).engine_load[zelkperf::k3D], 70u);
  EXPECT_EQ(f.processes.at(1600).engine_load[zelkperf::k3D], 3u);
}

TEST_F(CollectorOnDriver, I915IntegratedFigures) {
  const Figures f = Run("i915_igpu", {2100, 2200});
  // The sum of both processes, 8 and 12 percent, as the PMU is refused here.
  EXPECT_EQ(f.adapter.engine_load[zelkperf::k3D], 20u);
  EXPECT_EQ(f.adapter.engine_load[zelkperf::kVideoDecode], 15u);
  // An integrated GPU has no memory of its own, so both the total and the free figure are 0.
  EXPECT_EQ(f.adapter.dedicated_total_mb, 0u);
  EXPECT_EQ(f.adapter.dedicated_free_mb, 0u);
  EXPECT_EQ(f.adapter.temperature_c, 0u);
  EXPECT_EQ(f.adapter.frequency_mhz, 350u);
  EXPECT_EQ(f.adapter.max_frequency_mhz, 1400u);
  EXPECT_EQ(f.adapter.frequency_percent, 25u);
  EXPECT_EQ(f.processes.at(2100).engine_load[zelkperf::k3D], 8u);
  EXPECT_EQ(f.processes.at(2200).engine_load[zelkperf::k3D], 12u);
}

TEST_F(CollectorOnDriver, I915DiscreteFigures) {
  g_kernel.regions = {{0, 0, 32 * kGiB, 0}, {1, 0, 16 * kGiB, 4 * kGiB}};
  // The privilege is off by default, so although the region has 4 GiB used, the free figure below
  // comes from the clients' 3328 MiB.
  const Figures f = Run("i915_dgpu", {3100, 3200});
  EXPECT_EQ(f.adapter.engine_load[zelkperf::k3D], 70u);
  EXPECT_EQ(f.adapter.engine_load[zelkperf::kVideoDecode], 0u);
  EXPECT_EQ(f.adapter.dedicated_total_mb, 16384u);
  EXPECT_EQ(f.adapter.dedicated_free_mb, 16384u - 3328u);
  EXPECT_EQ(f.adapter.frequency_mhz, 2000u);
  EXPECT_EQ(f.adapter.max_frequency_mhz, 2400u);
  EXPECT_EQ(f.adapter.frequency_percent, 83u);
  EXPECT_EQ(f.processes.at(3100).engine_load[zelkperf::k3D], 60u);
  EXPECT_EQ(f.processes.at(3200).engine_load[zelkperf::k3D], 10u);
}

TEST_F(CollectorOnDriver, XeFigures) {
  // Has to be set before Run, because without a region answer in xe's form the card's memory size
  // is not known.
  g_kernel.xe = true;
  g_kernel.regions = {{0, 0, 32 * kGiB, 0}, {1, 1, 12 * kGiB, 3 * kGiB}};
  const Figures f = Run("xe", {700, 710});
  // 50 and 10 percent of the two clients. The video figure of 80 is the encoder's alone, averaged
  // over the engines.
  EXPECT_EQ(f.adapter.engine_load[zelkperf::k3D], 60u);
  EXPECT_EQ(f.adapter.engine_load[zelkperf::kVideoDecode], 80u);
  EXPECT_EQ(f.adapter.dedicated_total_mb, 12288u);
  EXPECT_EQ(f.adapter.dedicated_free_mb, 12288u - 2240u);
  EXPECT_EQ(f.adapter.temperature_c, 48u);
  EXPECT_EQ(f.adapter.frequency_mhz, 1000u);
  EXPECT_EQ(f.adapter.max_frequency_mhz, 2000u);
  EXPECT_EQ(f.adapter.frequency_percent, 50u);
  EXPECT_EQ(f.processes.at(700).engine_load[zelkperf::k3D], 50u);
  EXPECT_EQ(f.processes.at(710).engine_load[zelkperf::k3D], 10u);
}

// ---- the pieces on their own ----

TEST(FdinfoMemory, SharedBuffersCountOnceOverClients) {
  lg::NodeLayout layout;
  layout.Add("rcs", 3);
  lg::DrmUsage usage;
  usage.SetLayouts(&layout, 1);
  const char a[] =
      "drm-driver:\txe\ndrm-client-id:\t1\ndrm-total-vram0:\t2048 MiB\ndrm-shared-vram0:\t64 MiB\n"
      "drm-total-gtt:\t8 MiB\ndrm-shared-gtt:\t2 MiB\n";
  const char b[] =
      "drm-driver:\txe\ndrm-client-id:\t2\ndrm-total-vram0:\t256 MiB\ndrm-shared-vram0:\t64 MiB\n"
      "drm-total-gtt:\t4 MiB\n";
  // A resident-only figure has no shared part to take away.
  const char c[] = "drm-driver:\txe\ndrm-client-id:\t3\ndrm-resident-vram0:\t16 MiB\ndrm-shared-vram0:\t8 MiB\n";
  lg::Fdinfo info;
  usage.BeginPass(0);
  lg::ParseFdinfo(a, sizeof(a) - 1, info);
  EXPECT_EQ(info.local_shared_bytes, 64 * kMiB);
  usage.AddFile(1, 1, 3, 0, info);
  lg::ParseFdinfo(b, sizeof(b) - 1, info);
  usage.AddFile(2, 1, 3, 0, info);
  lg::ParseFdinfo(c, sizeof(c) - 1, info);
  EXPECT_EQ(info.local_memory_bytes, 16 * kMiB);
  EXPECT_EQ(info.local_shared_bytes, 0u);
  usage.AddFile(3, 1, 3, 0, info);
  usage.EndPass();
  bool has_local = false;
  std::uint64_t local = 0, gtt = 0;
  usage.Memory(0, has_local, local, gtt);
  EXPECT_TRUE(has_local);
  EXPECT_EQ(local, (2048 - 64 + 256 - 64 + 16 + 64) * kMiB);
  EXPECT_EQ(gtt, (8 - 2 + 4 + 2) * kMiB);
}

TEST(DrmUsageEngines, AnEngineThatAppearsForAKnownClientStartsFromZero) {
  lg::NodeLayout layout;
  layout.Add("gfx", 3);
  layout.Add("enc", 3);
  lg::DrmUsage usage;
  usage.SetLayouts(&layout, 1);
  const char* readings[] = {
      "drm-driver:\tamdgpu\ndrm-client-id:\t5\ndrm-engine-gfx:\t100 ns\n",
      "drm-driver:\tamdgpu\ndrm-client-id:\t5\ndrm-engine-gfx:\t150 ns\ndrm-engine-enc:\t70 ns\n",
      "drm-driver:\tamdgpu\ndrm-client-id:\t6\ndrm-engine-enc:\t1000 ns\n",  // a new client only primes
  };
  // The second text adds its full 70 ns, as client 5 was known and its engine is new. In the
  // third, client 6 is new itself, so its 1000 ns happened before it was seen and add nothing. The
  // total also does not fall when client 5 goes away.
  const std::uint64_t enc[] = {0, 70, 70};
  lg::Fdinfo info;
  for (std::size_t i = 0; i < 3; ++i) {
    usage.BeginPass(i);
    lg::ParseFdinfo(readings[i], std::strlen(readings[i]), info);
    // The integer division gives 10, 10 and 11, so the third text comes under another number than
    // the first two.
    usage.AddFile(static_cast<std::uint32_t>(10 + i / 2), 1, 3, 0, info);
    usage.EndPass();
    // Nodes are numbered in the order they were added to the layout, so 1 is enc.
    EXPECT_EQ(usage.NodeBusyNs(0, 1), enc[i]) << i;
  }
}

TEST(DeviceFiles, TemperatureNamesAndPmuTexts) {
  const struct {
    const char* name;
    bool ok;
    std::uint32_t index;
    const char* kind;
  } names[] = {{"temp2_input", true, 2, "input"}, {"temp10_label", true, 10, "label"}, {"temp_input", false, 0, ""},
               {"temp1", false, 0, ""},           {"in0_input", false, 0, ""},         {"temp1_", false, 0, ""}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    std::uint32_t index = 0;
    const char* kind = nullptr;
    ASSERT_EQ(lg::ParseTemperatureName(c.name, index, kind), c.ok);
    if (c.ok) {
      EXPECT_EQ(index, c.index);
      EXPECT_STREQ(kind, c.kind);
    }
  }
  const struct {
    const char* text;
    const char* term;
    bool ok;
    std::uint64_t value;
  } terms[] = {{"config=0x2010\n", "config", true, 0x2010}, {"event=0x02\n", "event", true, 2},
               {"event=0x01,umask=3\n", "umask", true, 3},  {"config=\n", "config", false, 0},
               {"config=0xzz\n", "config", false, 0},       {"configx=1\n", "config", false, 0}};
  for (const auto& c : terms) {
    SCOPED_TRACE(c.text);
    std::uint64_t value = 0;
    ASSERT_EQ(lg::PmuEventTerm(c.text, std::strlen(c.text), c.term, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(RegionAnswers, TruncatedOrWithoutDeviceMemory) {
  std::vector<unsigned char> answer(sizeof(lg::XeQueryMemRegions) + 2 * sizeof(lg::XeMemRegion));
  lg::XeQueryMemRegions head{2, 0};
  std::memcpy(answer.data(), &head, sizeof(head));
  lg::XeMemRegion r{};
  r.mem_class = 0;
  r.total_size = 8 * kGiB;
  std::memcpy(answer.data() + sizeof(head), &r, sizeof(r));
  r.mem_class = lg::kXeMemClassVram;
  r.total_size = 4 * kGiB;
  r.used = kGiB;
  std::memcpy(answer.data() + sizeof(head) + sizeof(r), &r, sizeof(r));
  std::uint64_t total = 0, used = 0;
  ASSERT_TRUE(lg::XeLocalMemory(answer.data(), answer.size(), total, used));
  EXPECT_EQ(total, 4 * kGiB);
  EXPECT_EQ(used, kGiB);
  EXPECT_FALSE(lg::XeLocalMemory(answer.data(), answer.size() - 1, total, used));  // the count says two
  head.num_mem_regions = 1;                                                        // the system region only
  std::memcpy(answer.data(), &head, sizeof(head));
  EXPECT_FALSE(lg::XeLocalMemory(answer.data(), answer.size(), total, used));
  EXPECT_FALSE(lg::I915LocalMemory(answer.data(), 3, total, used));
}

}  // namespace
