// The graphics calls on Linux: the five D3DKMT entry points of a built-in
// "win32u.dll", DXGI's factory and adapters, and the configuration manager's
// display interfaces, all answering for the PCI GPUs of /sys/class/drm, with
// running times and memory from DRM fdinfo (drm_files.h). A machine without
// such a device has no interface, no DXGI adapter, and pays nothing per tick.
//
// One adapter per PCI device. Its LUID is {0x10000 | bus:device.function,
// domain}: stable across runs and ordered as PCI addresses. Its nodes are the
// engine classes of its driver; its segments are the local memory (when the
// driver tells of any) and one aperture segment for GPU-mapped system memory.
#include "platform/linux/graphics.h"

#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/nt_records.h"
#include "platform/d3dkmt_records.h"
#include "platform/linux/clock.h"
#include "platform/linux/drm_devices.h"
#include "platform/linux/drm_files.h"
#include "platform/linux/proc_sys.h"
#include "platform/linux/handles.h"
#include "platform/linux/lasting.h"
#include "platform/linux/memory_info.h"
#include "platform/linux/pid_stat.h"
#include "platform/linux/text_scan.h"
#include "platform/linux/tick_sequence.h"
#include "platform/win32_api.h"

namespace zelkplat::linux_layer::internal {
namespace {

using namespace zelkplat::d3dkmt;
using zelkplat::nt::LoadAt;
using zelkplat::nt::StoreAt;
using WString = std::basic_string<WCHAR>;

// Returned both for query types that have no case here and for clocks or a temperature that could
// not be read.
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BBu);

// Set by tests while no sampler runs; atomic so that a worker reading it is
// never a data race.
std::atomic<std::uint64_t (*)()> g_clock{MonotonicNs};

// Relaxed order is enough, since the function pointer is the only thing shared and no other data
// is published with it.
std::uint64_t Now() { return g_clock.load(std::memory_order_relaxed)(); }

WString Widen(const std::string& text) {
  WString out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(static_cast<WCHAR>(c < 0x80 ? c : '?'));
  return out;
}

// Filled once by Discover. The interface path and the instance id are also the keys by which later
// calls find the adapter again, so their format must stay the same between listing and lookup.
struct Adapter {
  GpuDevice device;
  WString interface_path;  // \\?\PCI#VEN_10DE&DEV_2684#0000:01:00.0#{display interface class}
  WString instance_id;     // PCI\VEN_10DE&DEV_2684&SUBSYS_...&REV_A1\0000:01:00.0
  WString location;        // PCI bus 1, device 0, function 0
  WString description;
};

// The index into State::adapters stays valid because that vector is only rebuilt after a test
// reset, which empties the open list too.
struct OpenAdapter {
  D3DKMT_HANDLE handle;
  std::size_t adapter;
};

// Everything the entry points share, guarded by lock. The pattern is to take the lock, call
// Discover and then read; calls that start from an adapter handle skip Discover, since a handle
// can only come from an open that ran it.
struct State {
  std::mutex lock;
  bool discovered = false;
  std::vector<GpuDevice> devices;
  std::vector<Adapter> adapters;
  DrmFiles files;
  // Which calls share one reading of the DRM files: the collector's calls of
  // one tick, in their order (adapters in turn, each its nodes then its
  // segments; then the monitored processes, each its nodes). A call that does
  // not follow the one before opens a tick and reads afresh, so a reading never
  // serves two ticks however close they come.
  TickSequence adapter_calls;
  // Kept apart from the adapter sequence, so that process queries arriving between adapter queries
  // do not break that one's order.
  TickSequence process_calls;
  // The last tick number each sequence returned; a different number from Enter means a new tick
  // has begun.
  std::uint64_t adapter_tick = 0;
  std::uint64_t process_tick = 0;
  bool tick_from_adapter_calls = false;
  std::vector<OpenAdapter> open;
  // Not rewound by the test reset, so a handle from before it is not handed out again right after
  // and simply fails its lookup.
  D3DKMT_HANDLE next_handle = 0x40000000u;
  std::uint64_t shared_system_bytes = 0;

  // The caller must hold lock. Runs its body once per process or test reset, and leaves behind the
  // device list, the names derived from it and the shared memory limit.
  void Discover() {
    if (discovered) return;
    // Set before the work, so a machine without a GPU keeps its empty list and is not scanned
    // again on each call.
    discovered = true;
    DiscoverDevices(devices);
    // Must come before the loop below: each Adapter takes a copy of its device, and a copy made
    // earlier would lack the node layout.
    files.Start(devices, Now());  // also completes the devices' node layouts
    adapters.clear();
    for (const GpuDevice& d : devices) {
      Adapter a;
      a.device = d;
      char slot[32], text[256];
      // This slot text ends both the interface path and the instance id, which keeps two identical
      // cards in one machine distinct.
      std::snprintf(slot, sizeof(slot), "%04x:%02x:%02x.%x", d.pci.domain, d.pci.bus, d.pci.device, d.pci.function);
      std::snprintf(text, sizeof(text), "\\\\?\\PCI#VEN_%04X&DEV_%04X#%s#{1ca05180-a699-450a-9a0c-de4fbe3ddd89}",
                    d.vendor_id, d.device_id, slot);
      a.interface_path = Widen(text);
      std::snprintf(text, sizeof(text), "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X\\%s", d.vendor_id, d.device_id,
                    d.subsystem_id, d.revision & 0xFFu, slot);
      a.instance_id = Widen(text);
      std::snprintf(text, sizeof(text), "PCI bus %u, device %u, function %u", d.pci.bus, d.pci.device, d.pci.function);
      a.location = Widen(text);
      a.description = Widen(d.description);
      adapters.push_back(std::move(a));
    }
    // Windows offers half of the memory to the GPUs as shared system memory.
    char meminfo[8192];
    PathBuffer path;
    // When the path does not fit or the file cannot be read, got is -1 and shared_system_bytes
    // stays 0; the adapters are still usable.
    const long got = BuildPath(path, Root::kProc, "/meminfo") ? ReadSmallFile(path, meminfo, sizeof(meminfo)) : -1;
    MeminfoFigures m;
    if (got > 0 && ParseMeminfo(meminfo, static_cast<std::size_t>(got), m)) {
      // For a total of 16384000 kB this gives 16384000 * 1024 / 2 = 8388608000 bytes.
      shared_system_bytes = m.total_kb * 1024u / 2;
    }
  }

  // A node (kind 0) or segment (kind 1) query of adapter a.
  void EnterAdapterCall(int a, std::uint32_t kind, std::uint32_t id) {
    const std::uint64_t before = adapter_tick;
    // Adapter and kind fold into one rising key that matches the collector's order: adapter 0
    // gives 0 for nodes and 1 for segments, adapter 1 gives 2 and 3.
    adapter_tick = adapter_calls.Enter(static_cast<std::uint32_t>(a) * 2 + kind, id);
    // The flag matters for the very first adapter call: without it, a tick number equal to the
    // initial 0 would skip the refresh and answer from files not yet read for this tick.
    if (adapter_tick == before && tick_from_adapter_calls) return;
    files.Refresh(Now());
    tick_from_adapter_calls = true;
  }

  // A process-node query: after the adapters' calls it belongs to their tick,
  // in whatever order the processes come; a caller that asks for processes
  // alone gets a tick per pass over them in their own order.
  void EnterProcessCall(std::uint32_t pid, std::uint32_t node) {
    // Once an adapter call has been seen the flag stays set until a test reset, so from then on
    // process queries only read what the last adapter tick fetched and never refresh by
    // themselves.
    if (tick_from_adapter_calls) return;
    const std::uint64_t before = process_tick;
    // Here the pid takes the place of the adapter key, so a pass runs over each process and its
    // nodes in turn.
    process_tick = process_calls.Enter(pid, node);
    if (process_tick == before) return;
    files.Refresh(Now());
  }

  // Both halves must match, as the low part holds only bus, device and function and repeats across
  // PCI domains. Returns -1 for an unknown LUID.
  int AdapterOfLuid(const LUID& luid) const {
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      const GpuDevice& d = adapters[i].device;
      if (luid.LowPart == d.luid_low && luid.HighPart == d.luid_high) return static_cast<int>(i);
    }
    return -1;
  }

  // Returns -1 for a handle that was never opened or has been closed.
  int AdapterOfHandle(D3DKMT_HANDLE handle) const {
    for (const OpenAdapter& o : open) {
      if (o.handle == handle) return static_cast<int>(o.adapter);
    }
    return -1;
  }

  // The comparison ignores case, so a path that a caller has upper- or lowercased still finds its
  // adapter. A null path counts as unknown.
  int AdapterOfInterface(LPCWSTR path) const {
    if (path == nullptr) return -1;
    const std::size_t length = WideLength(path);
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      const WString& p = adapters[i].interface_path;
      if (WideEqualsIgnoreCase(p.data(), p.size(), path, length)) return static_cast<int>(i);
    }
    return -1;
  }

  // Each call makes a new handle, even for an adapter that is already open, so two opens need two
  // closes. The caller holds lock and passes a valid index.
  D3DKMT_HANDLE Open(std::size_t adapter) {
    D3DKMT_HANDLE h = next_handle;
    next_handle += 0x40;
    // Handles run 0x40000000, 0x40000040 and so on. After 0xFFFFFFC0 the 32-bit sum wraps to 0,
    // and this puts it back to the start, so 0 is never handed out.
    if (next_handle < 0x40000000u) next_handle = 0x40000000u;
    open.push_back(OpenAdapter{h, adapter});
    return h;
  }

  // Segment 0 is local memory when the driver tells of any; the last is the aperture.
  std::uint32_t SegmentCount(std::size_t adapter) const {
    // In both cases the aperture is number count - 1: segment 1 beside local memory, segment 0
    // without it. QueryStatistics relies on this.
    return adapters[adapter].device.vram_total_bytes > 0 ? 2u : 1u;
  }
};

// The D3DKMT, DXGI and configuration manager calls below all work on this one state, so a LUID or
// path obtained from one of them names the same device in the others.
Lasting<State> g_state;

// --- D3DKMT -------------------------------------------------------------------

NTSTATUS WINAPI CloseAdapter(const D3DKMT_CLOSEADAPTER* args) {
  if (args == nullptr) return nt::kStatusInvalidParameter;
  const auto handle = LoadAt<D3DKMT_HANDLE>(args, offsetof(D3DKMT_CLOSEADAPTER, hAdapter));
  State& s = g_state.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  // Only the entry in the open list goes; the adapter itself stays. Closing the same handle a
  // second time finds nothing and reports an invalid parameter.
  for (auto it = s.open.begin(); it != s.open.end(); ++it) {
    if (it->handle == handle) {
      s.open.erase(it);
      return nt::kStatusSuccess;
    }
  }
  return nt::kStatusInvalidParameter;
}

NTSTATUS WINAPI OpenAdapterFromDeviceName(D3DKMT_OPENADAPTERFROMDEVICENAME* args) {
  if (args == nullptr) return nt::kStatusInvalidParameter;
  const auto name = LoadAt<const WCHAR*>(args, offsetof(D3DKMT_OPENADAPTERFROMDEVICENAME, pDeviceName));
  State& s = g_state.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Discover();
  // A null name also ends up here as -1. The caller's structure is written only after the lookup
  // has succeeded.
  const int a = s.AdapterOfInterface(name);
  if (a < 0) return nt::kStatusInvalidParameter;
  const GpuDevice& d = s.adapters[a].device;
  StoreAt<D3DKMT_HANDLE>(args, offsetof(D3DKMT_OPENADAPTERFROMDEVICENAME, hAdapter), s.Open(a));
  // The LUID goes back with the handle because QueryStatistics finds adapters by LUID, while
  // QueryAdapterInfo needs the handle.
  StoreAt<LUID>(args, offsetof(D3DKMT_OPENADAPTERFROMDEVICENAME, AdapterLuid), LUID{d.luid_low, d.luid_high});
  return nt::kStatusSuccess;
}

NTSTATUS WINAPI OpenAdapterFromLuid(D3DKMT_OPENADAPTERFROMLUID* args) {
  if (args == nullptr) return nt::kStatusInvalidParameter;
  const auto luid = LoadAt<LUID>(args, offsetof(D3DKMT_OPENADAPTERFROMLUID, AdapterLuid));
  State& s = g_state.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Discover();
  // Takes the LUID as DXGI or OpenAdapterFromDeviceName reported it; since Discover has just run,
  // no earlier call is required.
  const int a = s.AdapterOfLuid(luid);
  if (a < 0) return nt::kStatusInvalidParameter;
  StoreAt<D3DKMT_HANDLE>(args, offsetof(D3DKMT_OPENADAPTERFROMLUID, hAdapter), s.Open(a));
  return nt::kStatusSuccess;
}

void CopyName(const char* name, void* data, std::size_t offset) {
  // The local array starts zeroed and is copied whole, so the caller's field is fully overwritten.
  // The loop stops one unit short of the end, which leaves a terminator even after a name that is
  // too long.
  WCHAR wide[kMaxMetadataNameLength] = {};
  for (std::size_t i = 0; i + 1 < kMaxMetadataNameLength && name[i] != '\0'; ++i) {
    wide[i] = static_cast<WCHAR>(static_cast<unsigned char>(name[i]));
  }
  std::memcpy(static_cast<unsigned char*>(data) + offset, wide, sizeof(wide));
}

// The argument block is only read; answers go into the buffer that pPrivateDriverData points to.
// For node queries that buffer also carries the node number in, so its size is checked before
// anything is read from it.
NTSTATUS WINAPI QueryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* args) {
  if (args == nullptr) return nt::kStatusInvalidParameter;
  const auto handle = LoadAt<D3DKMT_HANDLE>(args, offsetof(D3DKMT_QUERYADAPTERINFO, hAdapter));
  const auto type = LoadAt<UINT>(args, offsetof(D3DKMT_QUERYADAPTERINFO, Type));
  void* data = LoadAt<void*>(args, offsetof(D3DKMT_QUERYADAPTERINFO, pPrivateDriverData));
  const auto size = LoadAt<UINT>(args, offsetof(D3DKMT_QUERYADAPTERINFO, PrivateDriverDataSize));
  if (data == nullptr) return nt::kStatusInvalidParameter;
  State& s = g_state.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  // No Discover is needed: before discovery the open list is empty and every handle fails here.
  const int a = s.AdapterOfHandle(handle);
  if (a < 0) return nt::kStatusInvalidParameter;
  const GpuDevice& d = s.adapters[a].device;
  switch (type) {
    case KMTQAITYPE_NODEMETADATA: {
      if (size < kNodeMetadataSize) return nt::kStatusBufferTooSmall;
      // The low 16 bits hold the node and the high 16 the adapter index, which is dropped:
      // 0x00010002 asks for node 2.
      const UINT node = LoadAt<UINT>(data, offsetof(D3DKMT_NODEMETADATA, NodeOrdinalAndAdapterIndex)) & 0xFFFFu;
      if (node >= d.nodes.count) return nt::kStatusInvalidParameter;
      const std::size_t base = offsetof(D3DKMT_NODEMETADATA, NodeData);
      StoreAt<UINT>(data, base + offsetof(DXGK_NODEMETADATA, EngineType), d.nodes.types[node]);
      CopyName(d.nodes.names[node], data, base + offsetof(DXGK_NODEMETADATA, FriendlyName));
      StoreAt<UINT>(data, base + offsetof(DXGK_NODEMETADATA, Flags), 0u);
      return nt::kStatusSuccess;
    }
    case KMTQAITYPE_NODEPERFDATA: {
      if (size < kNodePerfDataSize) return nt::kStatusBufferTooSmall;
      // Unlike the metadata query, the whole field is the node number here, so no mask is applied.
      // The number is only checked against the count, as the clocks are read for the device as a
      // whole.
      const UINT node = LoadAt<UINT>(data, offsetof(D3DKMT_NODE_PERFDATA, NodeOrdinal));
      if (node >= d.nodes.count) return nt::kStatusInvalidParameter;
      std::uint32_t current_mhz = 0, max_mhz = 0;
      if (!ReadClocksMhz(d, current_mhz, max_mhz)) return kStatusNotSupported;
      // The ull factor makes this a 64-bit product: 2520 MHz becomes 2520000000 Hz, and a 32-bit
      // product would already wrap at 4295 MHz.
      StoreAt<ULONGLONG>(data, offsetof(D3DKMT_NODE_PERFDATA, Frequency), current_mhz * 1000000ull);
      StoreAt<ULONGLONG>(data, offsetof(D3DKMT_NODE_PERFDATA, MaxFrequency), max_mhz * 1000000ull);
      return nt::kStatusSuccess;
    }
    case KMTQAITYPE_ADAPTERPERFDATA: {
      if (size < kAdapterPerfDataSize) return nt::kStatusBufferTooSmall;
      std::uint32_t tenths = 0;
      // The field counts tenths of a degree Celsius, so 65.3 degrees is stored as 653. A failed
      // read leaves the caller's buffer untouched.
      if (!ReadTemperatureTenths(d, tenths)) return kStatusNotSupported;
      StoreAt<ULONG>(data, offsetof(D3DKMT_ADAPTER_PERFDATA, Temperature), tenths);
      return nt::kStatusSuccess;
    }
    default:
      return kStatusNotSupported;
  }
}

// Start time of the process behind a handle, as the layer's handles bind it.
bool ProcessOfHandle(HANDLE process, std::uint32_t& pid, std::uint64_t& start_ticks) {
  // The pseudo handle stands for the caller itself, so its pid is asked for directly and the start
  // time is read from its stat record.
  if (process == CurrentProcessPseudoHandle()) {
    PidStat stat;
    pid = GetCurrentProcessId();
    if (!ReadPidStat(pid, stat)) return false;
    start_ticks = stat.start_ticks;
    return true;
  }
  // Both values are copied out inside the callback, so nothing of the handle object is used after
  // it returns. They belong together: Linux reuses pids, and only the start time tells a new
  // process from an earlier one with the same number.
  return WithHandle(process, HandleKind::kProcess, [&](HandleObject& o) {
    pid = o.process.pid;
    start_ticks = o.process.start_ticks;
  });
}

// Answers by LUID, without an open handle. The order is process lookup, lock, discovery, adapter
// lookup, id check, tick entry and then the figures; results are stored in the caller's own
// structure, and only on success.
NTSTATUS WINAPI QueryStatistics(D3DKMT_QUERYSTATISTICS* args) {
  if (args == nullptr) return nt::kStatusInvalidParameter;
  const auto type = LoadAt<UINT>(args, offsetof(D3DKMT_QUERYSTATISTICS, Type));
  const auto luid = LoadAt<LUID>(args, offsetof(D3DKMT_QUERYSTATISTICS, AdapterLuid));
  // This one number is a node or a segment depending on type, and is not used for the adapter
  // query.
  const auto id = LoadAt<ULONG>(args, offsetof(D3DKMT_QUERYSTATISTICS, QueryNode));
  const std::size_t result = offsetof(D3DKMT_QUERYSTATISTICS, QueryResult);

  // The process is looked up before the layer's lock: the handle table has its own.
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  if (type == D3DKMT_QUERYSTATISTICS_PROCESS_NODE) {
    const auto process = LoadAt<HANDLE>(args, offsetof(D3DKMT_QUERYSTATISTICS, hProcess));
    // Because this comes first, a bad process handle is reported even when the LUID is unknown as
    // well.
    if (!ProcessOfHandle(process, pid, start_ticks)) return nt::kStatusInvalidHandle;
  }

  State& s = g_state.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Discover();
  const int a = s.AdapterOfLuid(luid);
  if (a < 0) return nt::kStatusInvalidParameter;
  const GpuDevice& d = s.adapters[a].device;
  switch (type) {
    case D3DKMT_QUERYSTATISTICS_ADAPTER:
      // These two counts bound the ids accepted by the cases below. They come from discovery
      // alone, so this query neither opens a tick nor reads the DRM files.
      StoreAt<ULONG>(args, result + offsetof(D3DKMT_QUERYSTATISTICS_ADAPTER_INFORMATION, NbSegments),
                     s.SegmentCount(a));
      StoreAt<ULONG>(args, result + offsetof(D3DKMT_QUERYSTATISTICS_ADAPTER_INFORMATION, NodeCount),
                     static_cast<ULONG>(d.nodes.count));
      return nt::kStatusSuccess;
    case D3DKMT_QUERYSTATISTICS_SEGMENT: {
      const std::uint32_t count = s.SegmentCount(a);
      // Checked before the tick is entered, so an id that does not exist cannot disturb the call
      // sequence.
      if (id >= count) return nt::kStatusInvalidParameter;
      s.EnterAdapterCall(a, 1, id);
      bool has_local = false;
      std::uint64_t local = 0, gtt = 0;
      s.files.usage().Memory(static_cast<std::size_t>(a), has_local, local, gtt);
      // With two segments, id 1 is the aperture; with one segment, id 0 is.
      const bool aperture = id + 1 == count;
      // Starts out with the aperture's figures, shared system memory as the limit and GPU-mapped
      // memory as the use; the local segment replaces both.
      std::uint64_t limit = s.shared_system_bytes, committed = gtt;
      if (!aperture) {
        limit = d.vram_total_bytes;
        // The driver's own figure where it has one; else what the clients hold.
        if (!ReadVramUsedBytes(d, committed)) committed = local;
      }
      using SI = D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION;
      StoreAt<ULONGLONG>(args, result + offsetof(SI, CommitLimit), limit);
      StoreAt<ULONGLONG>(args, result + offsetof(SI, BytesCommitted), committed);
      // There is a single usage figure, so committed and resident are the same number.
      StoreAt<ULONGLONG>(args, result + offsetof(SI, BytesResident), committed);
      StoreAt<ULONG>(args, result + offsetof(SI, Aperture), aperture ? 1u : 0u);
      return nt::kStatusSuccess;
    }
    case D3DKMT_QUERYSTATISTICS_NODE: {
      if (id >= d.nodes.count) return nt::kStatusInvalidParameter;
      // May refresh the files, so it has to run before the usage figures are read.
      s.EnterAdapterCall(a, 0, id);
      const std::uint64_t ns = s.files.usage().NodeBusyNs(static_cast<std::size_t>(a), id);
      // Running times are reported in units of 100 ns, so 1500000 ns becomes 15000.
      StoreAt<LONGLONG>(args, result + offsetof(D3DKMT_QUERYSTATISTICS_NODE_INFORMATION, GlobalInformation),
                        static_cast<LONGLONG>(ns / 100));
      return nt::kStatusSuccess;
    }
    case D3DKMT_QUERYSTATISTICS_PROCESS_NODE: {
      if (id >= d.nodes.count) return nt::kStatusInvalidParameter;
      // Comes before the lookup for the same reason as in the node case, but refreshes only while
      // no adapter query has been seen.
      s.EnterProcessCall(pid, id);
      std::uint64_t ns = 0;
      // A process that never held a file of a GPU has no figures, as on
      // Windows, where it has no context on the adapter.
      if (!s.files.usage().ProcessNodeBusyNs(pid, start_ticks, static_cast<std::size_t>(a), id, ns)) {
        // The call fails instead of storing 0, so the caller can tell a process without figures
        // from an idle one. The pid is still handed to Watch first.
        s.files.Watch(pid, Now());
        return nt::kStatusInvalidParameter;
      }
      StoreAt<LONGLONG>(args, result + offsetof(D3DKMT_QUERYSTATISTICS_PROCESS_NODE_INFORMATION, RunningTime),
                        static_cast<LONGLONG>(ns / 100));
      return nt::kStatusSuccess;
    }
    default:
      return kStatusNotSupported;
  }
}

// --- DXGI ---------------------------------------------------------------------------

// The reference count of an object handed out as `Interface`; the last
// Release deletes it as the `Object` it is.
template <class Object, class Interface, ULONG kFirstCount>
class Counted : public Interface {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // Kept in a local because the object, and refs_ with it, may be gone when the value is
    // returned.
    const ULONG left = --refs_;
    if (left == 0) delete static_cast<Object*>(this);
    return left;
  }

 private:
  // An object that starts at 1 already belongs to whoever receives the pointer; one that starts at
  // 0 must pass through QueryInterface before it is handed out.
  ULONG refs_ = kFirstCount;
};

// Handed out with its one reference.
class DxgiAdapter final : public Counted<DxgiAdapter, IDXGIAdapter1, 1> {
 public:
  explicit DxgiAdapter(const DXGI_ADAPTER_DESC1& desc) : desc_(desc) {}
  // Accepts no interface id at all, so the pointer from EnumAdapters1 is the one to keep. The
  // output is still cleared when there is one.
  HRESULT QueryInterface(REFIID, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    if (desc == nullptr) return E_INVALIDARG;
    // Copies the snapshot taken at enumeration, which needs no lock.
    std::memcpy(desc, &desc_, sizeof(desc_));
    return S_OK;
  }

 private:
  // Counted deletes the object through its private destructor and needs this friendship to
  // compile.
  friend class Counted<DxgiAdapter, IDXGIAdapter1, 1>;
  ~DxgiAdapter() = default;
  DXGI_ADAPTER_DESC1 desc_;
};

// Its first reference is taken by the QueryInterface that hands it out.
class DxgiFactory final : public Counted<DxgiFactory, IDXGIFactory1, 0> {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == zelkplat::kIidIDXGIFactory1) {
      // The reference is counted before the pointer goes out; for a new factory this is the step
      // from 0 to 1.
      AddRef();
      *object = static_cast<IDXGIFactory1*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    if (adapter == nullptr) return E_INVALIDARG;
    *adapter = nullptr;
    DXGI_ADAPTER_DESC1 desc;
    // Clears the fields not set below as well as the tail of Description, so no stack contents
    // reach the caller.
    std::memset(&desc, 0, sizeof(desc));
    {
      State& s = g_state.Get();
      std::lock_guard<std::mutex> guard(s.lock);
      // DXGI may be the first interface a program uses, so discovery can start from here too.
      s.Discover();
      if (index >= s.adapters.size()) return DXGI_ERROR_NOT_FOUND;
      const Adapter& a = s.adapters[index];
      // At most 127 of the 128 units are filled, which leaves the last one as the terminator.
      const std::size_t n = std::min<std::size_t>(a.description.size(), 127);
      std::memcpy(desc.Description, a.description.data(), n * sizeof(WCHAR));
      desc.VendorId = a.device.vendor_id;
      desc.DeviceId = a.device.device_id;
      desc.SubSysId = a.device.subsystem_id;
      desc.Revision = a.device.revision;
      desc.DedicatedVideoMemory = static_cast<SIZE_T>(a.device.vram_total_bytes);
      desc.DedicatedSystemMemory = 0;
      desc.SharedSystemMemory = static_cast<SIZE_T>(s.shared_system_bytes);
      desc.AdapterLuid = LUID{a.device.luid_low, a.device.luid_high};
      desc.Flags = DXGI_ADAPTER_FLAG_NONE;
    }
    *adapter = new DxgiAdapter(desc);
    return S_OK;
  }

 private:
  friend class Counted<DxgiFactory, IDXGIFactory1, 0>;
  ~DxgiFactory() = default;
};

// --- Configuration manager -----------------------------------------------------

bool IsDisplayClass(const GUID* interface_class) {
  return interface_class != nullptr && *interface_class == zelkplat::kGuidDisplayDeviceArrival;
}

bool SameKey(const DEVPROPKEY* a, const DEVPROPKEY& b) {
  // A property key is a GUID plus a number, and both must match, since many properties share one
  // GUID.
  return a != nullptr && a->fmtid == b.fmtid && a->pid == b.pid;
}

// Writes a property value in the configuration manager's way: the size
// needed comes back in *size, CR_BUFFER_SMALL when the buffer cannot hold it.
CONFIGRET PutProperty(DEVPROPTYPE kind, const void* value, ULONG value_size, DEVPROPTYPE* type, PBYTE buffer,
                      PULONG size) {
  if (size == nullptr || type == nullptr) return CR_INVALID_POINTER;
  // A null buffer is allowed only with a size of 0, which is how a caller asks for the length it
  // needs.
  if (buffer == nullptr && *size != 0) return CR_INVALID_POINTER;
  *type = kind;
  // The length question ends here too: 0 is smaller than any value passed in, as strings carry at
  // least their NUL and the NUMA node is 4 bytes. The memcpy below therefore never sees a null
  // buffer.
  if (*size < value_size) {
    *size = value_size;
    return CR_BUFFER_SMALL;
  }
  std::memcpy(buffer, value, value_size);
  *size = value_size;
  return CR_SUCCESS;
}

CONFIGRET PutString(const WString& text, DEVPROPTYPE* type, PBYTE buffer, PULONG size) {
  WString with_nul = text;
  with_nul.push_back(0);
  // The size is in bytes and includes the NUL: a text of 12 units needs 26 bytes.
  return PutProperty(DEVPROP_TYPE_STRING, with_nul.data(), static_cast<ULONG>(with_nul.size() * sizeof(WCHAR)), type,
                     buffer, size);
}

// The interfaces listed for an optional device-instance filter.
std::vector<const Adapter*> ListedAdapters(const State& s, DEVINSTID_W filter) {
  // The pointers lead into s.adapters, so the result may only be used while the caller still holds
  // the lock.
  std::vector<const Adapter*> out;
  for (const Adapter& a : s.adapters) {
    // A null filter and an empty one both mean no filter, and every adapter is listed.
    if (filter != nullptr && *filter != 0 &&
        !WideEqualsIgnoreCase(a.instance_id.data(), a.instance_id.size(), filter, WideLength(filter))) {
      continue;
    }
    out.push_back(&a);
  }
  return out;
}

ULONG ListLength(const std::vector<const Adapter*>& listed) {
  ULONG units = 1;  // the empty string that ends the list
  // Counts WCHAR units, not bytes. One path of 60 units gives 1 + 61 = 62, and no adapter gives 1.
  for (const Adapter* a : listed) units += static_cast<ULONG>(a->interface_path.size() + 1);
  return units;
}

// --- ntdll: a small image whose export table holds RtlGetVersion -------------------

NTSTATUS WINAPI RtlGetVersion(OSVERSIONINFOEXW* info) {
  if (info == nullptr) return nt::kStatusInvalidParameter;
  const auto size = LoadAt<DWORD>(info, offsetof(OSVERSIONINFOEXW, dwOSVersionInfoSize));
  constexpr DWORD kBaseSize = offsetof(OSVERSIONINFOEXW, wServicePackMajor);  // OSVERSIONINFOW
  // The caller states which of the two structure layouts it passes; any other size is refused
  // before a field is written.
  if (size != kBaseSize && size != sizeof(OSVERSIONINFOEXW)) return nt::kStatusInvalidParameter;
  StoreAt<DWORD>(info, offsetof(OSVERSIONINFOEXW, dwMajorVersion), 10u);
  StoreAt<DWORD>(info, offsetof(OSVERSIONINFOEXW, dwMinorVersion), 0u);
  StoreAt<DWORD>(info, offsetof(OSVERSIONINFOEXW, dwBuildNumber), 19045u);
  StoreAt<DWORD>(info, offsetof(OSVERSIONINFOEXW, dwPlatformId), 2u);  // VER_PLATFORM_WIN32_NT
  std::memset(reinterpret_cast<unsigned char*>(info) + offsetof(OSVERSIONINFOEXW, szCSDVersion), 0,
              sizeof(info->szCSDVersion));
  // The short layout ends before these fields, so writing them for such a caller would run past
  // its structure.
  if (size == sizeof(OSVERSIONINFOEXW)) {
    StoreAt<WORD>(info, offsetof(OSVERSIONINFOEXW, wServicePackMajor), 0);
    StoreAt<WORD>(info, offsetof(OSVERSIONINFOEXW, wServicePackMinor), 0);
    StoreAt<WORD>(info, offsetof(OSVERSIONINFOEXW, wSuiteMask), 0x0100);  // VER_SUITE_SINGLEUSERTS
    StoreAt<BYTE>(info, offsetof(OSVERSIONINFOEXW, wProductType), 1);     // VER_NT_WORKSTATION
  }
  return nt::kStatusSuccess;
}


// The image lies below RtlGetVersion, within 4 GiB, since an export holds a
// 32-bit offset from the image base. Placed once, never freed.
struct NtdllImage {
  unsigned char* base = nullptr;
};

// One page holds everything, which lets mmap and mprotect work on the same single unit.
constexpr std::size_t kImageSize = 4096;
constexpr std::uint32_t kNtHeaders = 0x80;
constexpr std::uint32_t kExportDirectory = 0x200;
// The end of the range declared for the export directory, which also covers its tables and
// strings; the last string ends at 0x27A.
constexpr std::uint32_t kExportEnd = 0x280;

unsigned char* PlaceBelow(std::uintptr_t target) {
  const std::uintptr_t page = 4096;
  // Tries distances from 16 MiB up to 3 GiB below the function, and finally 0, which leaves the
  // choice of address to the kernel.
  const std::uintptr_t steps[] = {16ull << 20, 256ull << 20, 1ull << 30, 2ull << 30, 3ull << 30, 0};
  for (std::uintptr_t step : steps) {
    void* hint = nullptr;
    if (step != 0) {
      // Skips a distance that would take the unsigned subtraction below zero.
      if (target < step + page) continue;
      // Rounds down to a page. For a target of 0x7f0012345678 and 16 MiB the hint is
      // 0x7f0011345000, which gives an export offset of 0x1000678.
      hint = reinterpret_cast<void*>((target - step) & ~(page - 1));
    }
    void* p = ::mmap(hint, kImageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) continue;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    // Without MAP_FIXED the address is only a hint and the kernel may choose another, so the
    // result is checked: the whole page must lie below the function, and the distance must fit in
    // 32 bits. A page that fails is unmapped before the next try.
    if (at + kImageSize <= target && target - at < 0xFFFFF000ull) return static_cast<unsigned char*>(p);
    ::munmap(p, kImageSize);
  }
  return nullptr;
}

// A PE32+ image with no sections: DOS header, NT headers, and an export
// directory of one name, "RtlGetVersion", in the layout a loader maps.
unsigned char* BuildNtdllImage() {
  // The address of the real function decides where the image can go, so it is taken before the
  // page is placed.
  const auto function = reinterpret_cast<std::uintptr_t>(&RtlGetVersion);
  unsigned char* image = PlaceBelow(function);
  if (image == nullptr) return nullptr;
  std::memset(image, 0, kImageSize);
  StoreAt<WORD>(image, 0, 0x5A4D);                  // "MZ"
  // A reader finds the NT headers through this field at 0x3C of the DOS header.
  StoreAt<LONG>(image, 0x3C, static_cast<LONG>(kNtHeaders));
  StoreAt<DWORD>(image, kNtHeaders, 0x00004550);   // "PE\0\0"
  const std::uint32_t file_header = kNtHeaders + 4;
  StoreAt<WORD>(image, file_header + 0, 0x8664);   // Machine: x64
  // The PE32+ optional header has 112 bytes of fixed fields followed by 16 directories of 8 bytes:
  // 112 + 128 = 240.
  StoreAt<WORD>(image, file_header + 16, 240);     // SizeOfOptionalHeader
  StoreAt<WORD>(image, file_header + 18, 0x2022);  // executable, large-address aware, DLL
  // This is 0x80 + 4 + 20 = 0x98, so the optional header ends at 0x188, clear of the export
  // directory at 0x200.
  const std::uint32_t optional = file_header + 20;
  StoreAt<WORD>(image, optional + 0, 0x020B);      // PE32+
  StoreAt<DWORD>(image, optional + 56, static_cast<DWORD>(kImageSize));  // SizeOfImage
  StoreAt<DWORD>(image, optional + 60, kExportDirectory);              // SizeOfHeaders
  StoreAt<DWORD>(image, optional + 108, 16);       // NumberOfRvaAndSizes
  // The export entry is the first of the 16 directories, hence offset 112, with its size right
  // after it.
  StoreAt<DWORD>(image, optional + 112, kExportDirectory);             // export directory
  StoreAt<DWORD>(image, optional + 116, kExportEnd - kExportDirectory);

  // Offsets from the image base. "RtlGetVersion" with its NUL takes 14 bytes from 0x260 and ends
  // before the DLL name at 0x270; a longer name would need the layout moved.
  const std::uint32_t functions = 0x240, names = 0x248, ordinals = 0x250, name = 0x260, dll = 0x270;
  StoreAt<DWORD>(image, kExportDirectory + 12, dll);        // Name
  StoreAt<DWORD>(image, kExportDirectory + 16, 1);          // Base
  StoreAt<DWORD>(image, kExportDirectory + 20, 1);          // NumberOfFunctions
  StoreAt<DWORD>(image, kExportDirectory + 24, 1);          // NumberOfNames
  StoreAt<DWORD>(image, kExportDirectory + 28, functions);  // AddressOfFunctions
  StoreAt<DWORD>(image, kExportDirectory + 32, names);      // AddressOfNames
  StoreAt<DWORD>(image, kExportDirectory + 36, ordinals);   // AddressOfNameOrdinals
  // Points outside the page to the compiled function, which works because readers just add it to
  // the base. PlaceBelow makes it at least 4096, so it cannot fall inside the export directory's
  // range, where it would be read as a forwarder string.
  StoreAt<DWORD>(image, functions, static_cast<DWORD>(function - reinterpret_cast<std::uintptr_t>(image)));
  StoreAt<DWORD>(image, names, name);
  // An index into the function table, without the ordinal base of 1 added.
  StoreAt<WORD>(image, ordinals, 0);
  std::memcpy(image + name, "RtlGetVersion", sizeof("RtlGetVersion"));
  std::memcpy(image + dll, "ntdll.dll", sizeof("ntdll.dll"));
  ::mprotect(image, kImageSize, PROT_READ);
  return image;
}

// GetProcAddress hands out every entry point as the one generic type.
template <class F>
FARPROC AsFarproc(F* function) {
  // The caller must cast the pointer back to the function's real signature before calling it.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

unsigned char* NtdllBase() {
  // The static is initialised once even when threads race to the first call. A failed placement is
  // remembered too and not tried again.
  static unsigned char* const base = BuildNtdllImage();
  return base;
}

// The built-in "win32u.dll": a module handle that is no image, only a name
// for GetProcAddress.
unsigned char g_win32u_module;

// The address of this byte is the whole handle; it is compared with and never read as a module
// image.
HMODULE Win32uModule() { return static_cast<HMODULE>(&g_win32u_module); }

// Compares without regard to case, as Windows does for module names. A null name matches nothing.
bool NameIs(LPCWSTR name, const char16_t* wanted) {
  if (name == nullptr) return false;
  return WideEqualsIgnoreCase(name, WideLength(name), wanted, WideLength(wanted));
}

}  // namespace

// Puts the state back to before discovery, so the next call scans again under the current roots.
// Handles opened earlier stop working, while the clock set for testing stays.
void ResetGraphicsForTesting() {
  State& s = g_state.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  s.discovered = false;
  s.devices.clear();
  s.adapters.clear();
  s.files = DrmFiles();
  // The sequences and their tick numbers must be reset together, or a number left from the old run
  // could equal a new one and suppress a refresh.
  s.adapter_calls = TickSequence();
  s.process_calls = TickSequence();
  s.adapter_tick = 0;
  s.process_tick = 0;
  s.tick_from_adapter_calls = false;
  s.open.clear();
  s.shared_system_bytes = 0;
}

void SetGraphicsClockForTesting(std::uint64_t (*now_ns)()) {
  // Null restores the monotonic clock. Discover passes a time to the DRM files as it starts them,
  // so a test clock should be set before the first query.
  g_clock.store(now_ns != nullptr ? now_ns : MonotonicNs, std::memory_order_relaxed);
}

}  // namespace zelkplat::linux_layer::internal

using namespace zelkplat::linux_layer::internal;

extern "C" {

HRESULT CreateDXGIFactory1(REFIID riid, void** factory) {
  if (factory == nullptr) return E_POINTER;
  *factory = nullptr;
  // Refusing the id before the allocation ensures that the QueryInterface at the end succeeds and
  // the new object gets an owner.
  if (riid != zelkplat::kIidIDXGIFactory1) return E_NOINTERFACE;
  auto* f = new (std::nothrow) DxgiFactory();
  if (f == nullptr) return E_FAIL;
  // Takes the first reference on the caller's behalf; the caller's matching Release deletes the
  // factory.
  return f->QueryInterface(riid, factory);
}

CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interface_class, DEVINSTID_W device_id,
                                             ULONG flags) {
  if (length == nullptr || interface_class == nullptr) return CR_INVALID_POINTER;
  // The all-devices flag is accepted but changes nothing; any other bit is an error.
  if ((flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0) return CR_INVALID_FLAG;
  *length = 1;
  // For another class the answer is success with a length of 1, the lone terminator of an empty
  // list.
  if (!IsDisplayClass(interface_class)) return CR_SUCCESS;
  State& s = g_state.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  // The length is in WCHAR units and follows the same filter as the list call, so a buffer of this
  // size fits as long as the adapters stay the same.
  s.Discover();
  *length = ListLength(ListedAdapters(s, device_id));
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(LPGUID interface_class, DEVINSTID_W device_id, PZZWSTR buffer,
                                        ULONG buffer_length, ULONG flags) {
  if (buffer == nullptr || interface_class == nullptr) return CR_INVALID_POINTER;
  if ((flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0) return CR_INVALID_FLAG;
  if (buffer_length < 1) return CR_BUFFER_SMALL;
  if (!IsDisplayClass(interface_class)) {
    // An empty list is a single NUL; buffer_length was checked above to have room for it.
    buffer[0] = 0;
    return CR_SUCCESS;
  }
  State& s = g_state.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Discover();
  const auto listed = ListedAdapters(s, device_id);
  // The length is computed again here instead of trusting the caller's earlier size query, and
  // nothing is written when the buffer is too small.
  if (buffer_length < ListLength(listed)) return CR_BUFFER_SMALL;
  std::size_t at = 0;
  // Paths "AB" and "C" come out as A, B, 0, C, 0, 0: six units, the same as ListLength's 1 + 3 +
  // 2.
  for (const Adapter* a : listed) {
    std::memcpy(buffer + at, a->interface_path.data(), a->interface_path.size() * sizeof(WCHAR));
    at += a->interface_path.size();
    buffer[at++] = 0;
  }
  buffer[at] = 0;
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR device_interface, const DEVPROPKEY* property_key,
                                            DEVPROPTYPE* property_type, PBYTE buffer, PULONG buffer_size,
                                            ULONG flags) {
  if (device_interface == nullptr || property_key == nullptr) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  State& s = g_state.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Discover();
  const int a = s.AdapterOfInterface(device_interface);
  if (a < 0) return CR_NO_SUCH_DEVICE_INTERFACE;
  // The instance id is the only property offered for an interface; it leads on to
  // CM_Locate_DevNodeW and from there to the device's other properties.
  if (SameKey(property_key, zelkplat::kDevpkeyDeviceInstanceId)) {
    return PutString(s.adapters[a].instance_id, property_type, buffer, buffer_size);
  }
  return CR_NO_SUCH_VALUE;
}

CONFIGRET CM_Locate_DevNodeW(PDEVINST device, DEVINSTID_W device_id, ULONG flags) {
  if (device == nullptr) return CR_INVALID_POINTER;
  *device = 0;
  // The phantom flag is tolerated, but the lookup is the same with it or without it.
  if ((flags & ~CM_LOCATE_DEVNODE_PHANTOM) != 0) return CR_INVALID_FLAG;
  if (device_id == nullptr || *device_id == 0) return CR_NO_SUCH_DEVNODE;  // the root is not ours to give
  State& s = g_state.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Discover();
  const std::size_t length = WideLength(device_id);
  for (std::size_t i = 0; i < s.adapters.size(); ++i) {
    const WString& id = s.adapters[i].instance_id;
    // The device node is the adapter's index plus 1, so 0 stays free to mean no node.
    if (WideEqualsIgnoreCase(id.data(), id.size(), device_id, length)) {
      *device = static_cast<DEVINST>(i + 1);
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Get_DevNode_PropertyW(DEVINST device, const DEVPROPKEY* property_key, DEVPROPTYPE* property_type,
                                   PBYTE buffer, PULONG buffer_size, ULONG flags) {
  if (property_key == nullptr) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  State& s = g_state.Get();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Discover();
  // Valid nodes run from 1 to the number of adapters; checking for 0 keeps device - 1 from
  // wrapping.
  if (device == 0 || device > s.adapters.size()) return CR_INVALID_DEVNODE;
  const Adapter& a = s.adapters[device - 1];
  if (SameKey(property_key, zelkplat::kDevpkeyDeviceLocationInfo)) {
    return PutString(a.location, property_type, buffer, buffer_size);
  }
  if (SameKey(property_key, zelkplat::kDevpkeyDeviceNumaNode)) {
    // A device without a known NUMA node reports a missing value, so that node 0 is not claimed
    // for it.
    if (!a.device.has_numa_node) return CR_NO_SUCH_VALUE;
    // A ULONG local fixes the value at the 4 bytes that the property type promises.
    const ULONG node = a.device.numa_node;
    return PutProperty(DEVPROP_TYPE_UINT32, &node, sizeof(node), property_type, buffer, buffer_size);
  }
  if (SameKey(property_key, zelkplat::kDevpkeyDeviceInstanceId)) {
    return PutString(a.instance_id, property_type, buffer, buffer_size);
  }
  return CR_NO_SUCH_VALUE;
}

HMODULE LoadLibraryW(LPCWSTR name) {
  // Nothing is loaded and no count is kept. "ntdll" is not accepted here; it is reached through
  // GetModuleHandleW.
  if (NameIs(name, u"win32u.dll") || NameIs(name, u"win32u")) return Win32uModule();
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  if (module == Win32uModule()) return TRUE;  // built in: never unloaded
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (NameIs(name, u"ntdll.dll") || NameIs(name, u"ntdll")) {
    // When the image could not be placed, control falls through to the not-found error below.
    if (unsigned char* base = NtdllBase()) return static_cast<HMODULE>(base);
  } else if (NameIs(name, u"win32u.dll") || NameIs(name, u"win32u")) {
    return Win32uModule();
  }
  // A null name, which on Windows means the program itself, also ends here.
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // Names only: a value below 64 Ki is an ordinal.
  if (name != nullptr && reinterpret_cast<std::uintptr_t>(name) >= 0x10000) {
    if (module == Win32uModule()) {
      using namespace zelkplat::d3dkmt;
      // Function names are compared with their case, unlike module names.
      if (std::strcmp(name, kCloseAdapterName) == 0) return AsFarproc(&CloseAdapter);
      if (std::strcmp(name, kOpenAdapterFromDeviceNameName) == 0) {
        return AsFarproc(&OpenAdapterFromDeviceName);
      }
      if (std::strcmp(name, kOpenAdapterFromLuidName) == 0) return AsFarproc(&OpenAdapterFromLuid);
      if (std::strcmp(name, kQueryAdapterInfoName) == 0) return AsFarproc(&QueryAdapterInfo);
      if (std::strcmp(name, kQueryStatisticsName) == 0) return AsFarproc(&QueryStatistics);
    } else if (module != nullptr && module == static_cast<HMODULE>(NtdllBase())) {
      // The null check on module before this matters: if the image could not be placed its base is
      // null, and a null module would otherwise match it.
      if (std::strcmp(name, "RtlGetVersion") == 0) return AsFarproc(&RtlGetVersion);
    }
  }
  // Shared end for a null name, an ordinal, an unknown module and an unknown function.
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

}  // extern "C"
