// What the graphics layer costs. Per tick: the statistics and adapter-
// information calls one tick of GPU sampling makes (3D and decode nodes,
// segments, temperature and clock per adapter, 3D and encode per monitored
// process), on the two-GPU fixture machine, where one pass reads the /proc
// listing and each known DRM file's fdinfo; and on the xe machine with the
// device's region query (its engines come from the clients' fdinfo: the
// layer does not open xe's PMU). The same tick when a rescan of
// every process's fds is due. The rescan of this machine's /proc, the part
// done at a slower pace. And a machine without a DRM device, which the
// collector never asks anything per tick: its layer answers at once.
// "allocs" counts operator new calls per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "counting_new.h"
#include "platform/d3dkmt_records.h"
#include "platform/linux/drm_devices.h"
#include "platform/linux/drm_files.h"
#include "platform/linux/drm_queries.h"
#include "platform/linux/proc_sys.h"
#include "platform/linux/graphics.h"
#include "platform/win32_api.h"

namespace {

namespace lg = zelkplat::linux_layer::internal;
using namespace zelkplat::d3dkmt;

const std::string kMachine = std::string(ZELK_FIXTURE_DIR) + "/gpu/two_gpus";

std::uint64_t g_now = 1'000'000'000'000ull;
std::uint64_t BenchClock() { return g_now; }

template <class F>
F Resolve(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

struct Tick {
  PFND3DKMT_OPENADAPTERFROMLUID open = nullptr;
  PFND3DKMT_QUERYADAPTERINFO info = nullptr;
  PFND3DKMT_QUERYSTATISTICS statistics = nullptr;
  std::vector<D3DKMT_HANDLE> adapters;
  std::vector<LUID> luids;
  std::vector<HANDLE> processes;

  void Open(const char* proc, const char* sys, std::vector<LUID> wanted = {LUID{0x10010, 0}, LUID{0x10100, 0}},
            std::vector<DWORD> pids = {100u, 200u, 201u}) {
    zelkplat::linux_layer::SetRootsForTesting(proc, sys);
    lg::SetGraphicsClockForTesting(BenchClock);
    lg::ResetGraphicsForTesting();
    HMODULE m = LoadLibraryW(ZW("win32u.dll"));
    open = Resolve<PFND3DKMT_OPENADAPTERFROMLUID>(m, kOpenAdapterFromLuidName);
    info = Resolve<PFND3DKMT_QUERYADAPTERINFO>(m, kQueryAdapterInfoName);
    statistics = Resolve<PFND3DKMT_QUERYSTATISTICS>(m, kQueryStatisticsName);
    for (LUID luid : wanted) {
      D3DKMT_OPENADAPTERFROMLUID o{};
      o.AdapterLuid = luid;
      if (open(&o) == 0) {
        adapters.push_back(o.hAdapter);
        luids.push_back(luid);
      }
    }
    for (DWORD pid : pids) {
      if (HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid)) processes.push_back(h);
    }
  }
  ~Tick() {
    for (HANDLE h : processes) CloseHandle(h);
    lg::ResetGraphicsForTesting();
    lg::SetGraphicsClockForTesting(nullptr);
    zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
  }

  std::int64_t Run() {
    std::int64_t sum = 0;
    D3DKMT_QUERYSTATISTICS q;
    for (std::size_t a = 0; a < adapters.size(); ++a) {
      for (ULONG node : {0u, 3u}) {
        std::memset(&q, 0, sizeof(q));
        q.Type = D3DKMT_QUERYSTATISTICS_NODE;
        q.AdapterLuid = luids[a];
        q.QueryNode.NodeId = node;
        statistics(&q);
        sum += q.QueryResult.NodeInformation.GlobalInformation.RunningTime.QuadPart;
      }
      for (ULONG segment : {0u, 1u}) {
        std::memset(&q, 0, sizeof(q));
        q.Type = D3DKMT_QUERYSTATISTICS_SEGMENT;
        q.AdapterLuid = luids[a];
        q.QuerySegment.SegmentId = segment;
        statistics(&q);
        sum += static_cast<std::int64_t>(q.QueryResult.SegmentInformation.BytesCommitted);
      }
      D3DKMT_ADAPTER_PERFDATA perf{};
      D3DKMT_QUERYADAPTERINFO i{adapters[a], KMTQAITYPE_ADAPTERPERFDATA, &perf, kAdapterPerfDataSize};
      info(&i);
      D3DKMT_NODE_PERFDATA node{};
      D3DKMT_QUERYADAPTERINFO j{adapters[a], KMTQAITYPE_NODEPERFDATA, &node, kNodePerfDataSize};
      info(&j);
      sum += perf.Temperature + static_cast<std::int64_t>(node.Frequency);
    }
    for (HANDLE p : processes) {
      for (ULONG node : {0u, 4u}) {
        std::memset(&q, 0, sizeof(q));
        q.Type = D3DKMT_QUERYSTATISTICS_PROCESS_NODE;
        q.AdapterLuid = luids.empty() ? LUID{} : luids.back();
        q.hProcess = p;
        q.QueryProcessNode.NodeId = node;
        statistics(&q);
        sum += q.QueryResult.ProcessNodeInformation.RunningTime.QuadPart;
      }
    }
    return sum;
  }
};

void Measure(benchmark::State& state, Tick& tick, std::uint64_t step_ns) {
  for (int i = 0; i < 3; ++i) {  // buffers are made here
    g_now += step_ns;
    tick.Run();
  }
  const std::uint64_t before = zelktest::g_new_calls.load();
  for (auto _ : state) {
    g_now += step_ns;
    benchmark::DoNotOptimize(tick.Run());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(zelktest::g_new_calls.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_GpuTickTwoGpus(benchmark::State& state) {
  Tick tick;
  tick.Open((kMachine + "/proc_first").c_str(), (kMachine + "/sys").c_str());
  Measure(state, tick, 1'000'000'000ull);
}
BENCHMARK(BM_GpuTickTwoGpus);

void BM_GpuTickTwoGpusWithRescan(benchmark::State& state) {
  Tick tick;
  tick.Open((kMachine + "/proc_first").c_str(), (kMachine + "/sys").c_str());
  Measure(state, tick, lg::kRescanNs);
}
BENCHMARK(BM_GpuTickTwoGpusWithRescan);

// An xe card whose memory comes from the device: its region query every
// tick (as for a process with CAP_PERFMON), answered by a stand-in for the
// kernel, besides the clients' fdinfo.
int XeOpen(const char*) { return 900; }
int XeIoctl(int, unsigned long request, void* arg) {
  if (request != lg::kXeIoctlDeviceQuery) return -1;
  auto* q = static_cast<lg::XeDeviceQuery*>(arg);
  constexpr std::uint32_t kSize = sizeof(lg::XeQueryMemRegions) + sizeof(lg::XeMemRegion);
  if (q->size == 0) {
    q->size = kSize;
    return 0;
  }
  const lg::XeQueryMemRegions head{1, 0};
  lg::XeMemRegion vram{};
  vram.mem_class = lg::kXeMemClassVram;
  vram.total_size = 12ull << 30;
  vram.used = 1ull << 30;
  auto* out = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(q->data));
  std::memcpy(out, &head, sizeof(head));
  std::memcpy(out + sizeof(head), &vram, sizeof(vram));
  return 0;
}
void XeClose(int) {}
bool XeCanAccount() { return true; }
const lg::DrmNodeCalls kXeNodeCalls{XeOpen, XeIoctl, XeClose, XeCanAccount};

void BM_GpuTickXeDeviceCounters(benchmark::State& state) {
  lg::SetDrmNodeCallsForTesting(&kXeNodeCalls);
  {
    Tick tick;
    const std::string xe = std::string(ZELK_FIXTURE_DIR) + "/gpu/xe";
    tick.Open((xe + "/proc_first").c_str(), (xe + "/sys").c_str(), {LUID{0x10300, 0}}, {700u, 710u});
    Measure(state, tick, 1'000'000'000ull);
  }
  lg::SetDrmNodeCallsForTesting(nullptr);
}
BENCHMARK(BM_GpuTickXeDeviceCounters);

// The same calls on a machine without a GPU: every one is refused at once
// (the collector itself makes none, since no adapter is registered).
void BM_GpuTickNoDevice(benchmark::State& state) {
  Tick tick;
  const std::string none = std::string(ZELK_FIXTURE_DIR) + "/gpu/none";
  tick.Open((none + "/proc_first").c_str(), (none + "/sys").c_str());
  tick.luids = {LUID{0x10010, 0}};
  tick.adapters = {0x40000000u};
  Measure(state, tick, 1'000'000'000ull);
}
BENCHMARK(BM_GpuTickNoDevice);

// This machine's /proc, with one device that no file belongs to (the file
// finder keeps pointing at the list, which must outlive it).
std::vector<lg::GpuDevice> OneUnusedDeviceOnThisMachine() {
  zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
  std::vector<lg::GpuDevice> devices(1);
  devices[0].minors = {"renderD999"};
  devices[0].nodes.Add("gfx", 3);
  return devices;
}

// The slow-paced part on this machine's /proc: every process's fd links,
// as one rescan reads them, with one device that no file belongs to.
void BM_RescanThisMachine(benchmark::State& state) {
  std::vector<lg::GpuDevice> devices = OneUnusedDeviceOnThisMachine();
  lg::DrmFiles files;
  std::uint64_t now = 0;
  files.Start(devices, now);
  for (auto _ : state) {
    now += lg::kRescanNs;
    files.Refresh(now);
  }
  state.counters["files"] = static_cast<double>(files.FileCountForTesting());
}
BENCHMARK(BM_RescanThisMachine)->Unit(benchmark::kMillisecond);

// A tick between rescans on this machine: the /proc listing only.
void BM_TickThisMachine(benchmark::State& state) {
  std::vector<lg::GpuDevice> devices = OneUnusedDeviceOnThisMachine();
  lg::DrmFiles files;
  std::uint64_t now = 0;
  files.Start(devices, now);
  for (int i = 0; i < 3; ++i) files.Refresh(now += 1'000'000);
  const std::uint64_t before = zelktest::g_new_calls.load();
  for (auto _ : state) files.Refresh(now += 1'000'000);
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(zelktest::g_new_calls.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TickThisMachine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
