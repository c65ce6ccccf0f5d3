// The D3DKMT entry points over the layer's adapters (graphics_adapters.h):
// each query type is answered by one function, the entry points only check
// the arguments, take the lock and pick the function.
#include "platform/linux/api/d3dkmt.h"

#include <cstring>
#include <mutex>

#include "platform/linux/api/graphics_adapters.h"
#include "platform/linux/toolkit/handles.h"
#include "platform/linux/sources/pid_stat.h"
#include "platform/nt_records.h"

namespace zelkplat::linux_layer::internal {
namespace {

using namespace zelkplat::d3dkmt;
using zelkplat::nt::LoadAt;
using zelkplat::nt::StoreAt;

constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BBu);

void CopyName(const char* name, void* data, std::size_t offset) {
  WCHAR wide[kMaxMetadataNameLength] = {};
  for (std::size_t i = 0; i + 1 < kMaxMetadataNameLength && name[i] != '\0'; ++i) {
    wide[i] = static_cast<WCHAR>(static_cast<unsigned char>(name[i]));
  }
  std::memcpy(static_cast<unsigned char*>(data) + offset, wide, sizeof(wide));
}

// --- QueryAdapterInfo, per type: data is the caller's block of size bytes ---

NTSTATUS NodeMetadata(const GpuDevice& d, void* data, UINT size) {
  if (size < kNodeMetadataSize) return nt::kStatusBufferTooSmall;
  const UINT node = LoadAt<UINT>(data, offsetof(D3DKMT_NODEMETADATA, NodeOrdinalAndAdapterIndex)) & 0xFFFFu;
  if (node >= d.nodes.count) return nt::kStatusInvalidParameter;
  const std::size_t base = offsetof(D3DKMT_NODEMETADATA, NodeData);
  StoreAt<UINT>(data, base + offsetof(DXGK_NODEMETADATA, EngineType), d.nodes.types[node]);
  CopyName(d.nodes.names[node], data, base + offsetof(DXGK_NODEMETADATA, FriendlyName));
  StoreAt<UINT>(data, base + offsetof(DXGK_NODEMETADATA, Flags), 0u);
  return nt::kStatusSuccess;
}

NTSTATUS NodePerfData(const GraphicsState& s, int a, void* data, UINT size) {
  if (size < kNodePerfDataSize) return nt::kStatusBufferTooSmall;
  const UINT node = LoadAt<UINT>(data, offsetof(D3DKMT_NODE_PERFDATA, NodeOrdinal));
  if (node >= s.adapter(a).device.nodes.count) return nt::kStatusInvalidParameter;
  std::uint32_t current_mhz = 0, max_mhz = 0;
  if (!s.ClocksMhz(a, current_mhz, max_mhz)) return kStatusNotSupported;
  StoreAt<ULONGLONG>(data, offsetof(D3DKMT_NODE_PERFDATA, Frequency), current_mhz * 1000000ull);
  StoreAt<ULONGLONG>(data, offsetof(D3DKMT_NODE_PERFDATA, MaxFrequency), max_mhz * 1000000ull);
  return nt::kStatusSuccess;
}

NTSTATUS AdapterPerfData(const GraphicsState& s, int a, void* data, UINT size) {
  if (size < kAdapterPerfDataSize) return nt::kStatusBufferTooSmall;
  std::uint32_t tenths = 0;
  if (!s.TemperatureTenths(a, tenths)) return kStatusNotSupported;
  StoreAt<ULONG>(data, offsetof(D3DKMT_ADAPTER_PERFDATA, Temperature), tenths);
  return nt::kStatusSuccess;
}

// --- QueryStatistics, per type: result is the offset of QueryResult in args ---

constexpr std::size_t kResult = offsetof(D3DKMT_QUERYSTATISTICS, QueryResult);

NTSTATUS AdapterStatistics(GraphicsState& s, int a, D3DKMT_QUERYSTATISTICS* args) {
  using AI = D3DKMT_QUERYSTATISTICS_ADAPTER_INFORMATION;
  StoreAt<ULONG>(args, kResult + offsetof(AI, NbSegments), s.SegmentCount(a));
  StoreAt<ULONG>(args, kResult + offsetof(AI, NodeCount), static_cast<ULONG>(s.adapter(a).device.nodes.count));
  return nt::kStatusSuccess;
}

NTSTATUS SegmentStatistics(GraphicsState& s, int a, ULONG id, D3DKMT_QUERYSTATISTICS* args) {
  const GpuDevice& d = s.adapter(a).device;
  const std::uint32_t count = s.SegmentCount(a);
  if (id >= count) return nt::kStatusInvalidParameter;
  s.EnterAdapterCall(a, GraphicsState::AdapterCall::kSegment, id);
  const bool aperture = id + 1 == count;
  const std::uint64_t limit = aperture ? s.shared_system_bytes() : d.vram_total_bytes;
  const std::uint64_t committed = aperture ? s.ApertureCommittedBytes(a) : s.LocalCommittedBytes(a);
  using SI = D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION;
  StoreAt<ULONGLONG>(args, kResult + offsetof(SI, CommitLimit), limit);
  StoreAt<ULONGLONG>(args, kResult + offsetof(SI, BytesCommitted), committed);
  StoreAt<ULONGLONG>(args, kResult + offsetof(SI, BytesResident), committed);
  StoreAt<ULONG>(args, kResult + offsetof(SI, Aperture), aperture ? 1u : 0u);
  return nt::kStatusSuccess;
}

NTSTATUS NodeStatistics(GraphicsState& s, int a, ULONG id, D3DKMT_QUERYSTATISTICS* args) {
  if (id >= s.adapter(a).device.nodes.count) return nt::kStatusInvalidParameter;
  s.EnterAdapterCall(a, GraphicsState::AdapterCall::kNode, id);
  const std::uint64_t ns = s.NodeBusyNs(a, id);
  StoreAt<LONGLONG>(args, kResult + offsetof(D3DKMT_QUERYSTATISTICS_NODE_INFORMATION, GlobalInformation),
                    static_cast<LONGLONG>(ns / 100));
  return nt::kStatusSuccess;
}

NTSTATUS ProcessNodeStatistics(GraphicsState& s, int a, ULONG id, std::uint32_t pid, std::uint64_t start_ticks,
                               D3DKMT_QUERYSTATISTICS* args) {
  if (id >= s.adapter(a).device.nodes.count) return nt::kStatusInvalidParameter;
  s.EnterProcessCall(pid, id);
  std::uint64_t ns = 0;
  // A process that never held a file of a GPU has no figures, as on
  // Windows, where it has no context on the adapter.
  if (!s.ProcessNodeBusyNs(pid, start_ticks, a, id, ns)) {
    s.WatchProcess(a, pid);
    return nt::kStatusInvalidParameter;
  }
  StoreAt<LONGLONG>(args, kResult + offsetof(D3DKMT_QUERYSTATISTICS_PROCESS_NODE_INFORMATION, RunningTime),
                    static_cast<LONGLONG>(ns / 100));
  return nt::kStatusSuccess;
}

// Start time of the process behind a handle, as the layer's handles bind it.
bool ProcessOfHandle(HANDLE process, std::uint32_t& pid, std::uint64_t& start_ticks) {
  if (process == CurrentProcessPseudoHandle()) {
    PidStat stat;
    pid = GetCurrentProcessId();
    if (!ReadPidStat(pid, stat)) return false;
    start_ticks = stat.start_ticks;
    return true;
  }
  return WithHandle(process, HandleKind::kProcess, [&](HandleObject& o) {
    pid = o.process.pid;
    start_ticks = o.process.start_ticks;
  });
}

}  // namespace

NTSTATUS WINAPI D3dkmtCloseAdapter(const D3DKMT_CLOSEADAPTER* args) {
  if (args == nullptr) return nt::kStatusInvalidParameter;
  const auto handle = LoadAt<D3DKMT_HANDLE>(args, offsetof(D3DKMT_CLOSEADAPTER, hAdapter));
  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock());
  return s.Close(handle) ? nt::kStatusSuccess : nt::kStatusInvalidParameter;
}

NTSTATUS WINAPI D3dkmtOpenAdapterFromDeviceName(D3DKMT_OPENADAPTERFROMDEVICENAME* args) {
  if (args == nullptr) return nt::kStatusInvalidParameter;
  const auto name = LoadAt<const WCHAR*>(args, offsetof(D3DKMT_OPENADAPTERFROMDEVICENAME, pDeviceName));
  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock());
  s.Discover();
  const int a = s.AdapterOfInterface(name);
  if (a < 0) return nt::kStatusInvalidParameter;
  const GpuDevice& d = s.adapter(a).device;
  StoreAt<D3DKMT_HANDLE>(args, offsetof(D3DKMT_OPENADAPTERFROMDEVICENAME, hAdapter), s.Open(a));
  StoreAt<LUID>(args, offsetof(D3DKMT_OPENADAPTERFROMDEVICENAME, AdapterLuid), LUID{d.luid_low, d.luid_high});
  return nt::kStatusSuccess;
}

NTSTATUS WINAPI D3dkmtOpenAdapterFromLuid(D3DKMT_OPENADAPTERFROMLUID* args) {
  if (args == nullptr) return nt::kStatusInvalidParameter;
  const auto luid = LoadAt<LUID>(args, offsetof(D3DKMT_OPENADAPTERFROMLUID, AdapterLuid));
  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock());
  s.Discover();
  const int a = s.AdapterOfLuid(luid);
  if (a < 0) return nt::kStatusInvalidParameter;
  StoreAt<D3DKMT_HANDLE>(args, offsetof(D3DKMT_OPENADAPTERFROMLUID, hAdapter), s.Open(a));
  return nt::kStatusSuccess;
}

NTSTATUS WINAPI D3dkmtQueryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* args) {
  if (args == nullptr) return nt::kStatusInvalidParameter;
  const auto handle = LoadAt<D3DKMT_HANDLE>(args, offsetof(D3DKMT_QUERYADAPTERINFO, hAdapter));
  const auto type = LoadAt<UINT>(args, offsetof(D3DKMT_QUERYADAPTERINFO, Type));
  void* data = LoadAt<void*>(args, offsetof(D3DKMT_QUERYADAPTERINFO, pPrivateDriverData));
  const auto size = LoadAt<UINT>(args, offsetof(D3DKMT_QUERYADAPTERINFO, PrivateDriverDataSize));
  if (data == nullptr) return nt::kStatusInvalidParameter;
  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock());
  const int a = s.AdapterOfHandle(handle);
  if (a < 0) return nt::kStatusInvalidParameter;
  const GpuDevice& d = s.adapter(a).device;
  switch (type) {
    case KMTQAITYPE_NODEMETADATA: return NodeMetadata(d, data, size);
    case KMTQAITYPE_NODEPERFDATA: return NodePerfData(s, a, data, size);
    case KMTQAITYPE_ADAPTERPERFDATA: return AdapterPerfData(s, a, data, size);
    default: return kStatusNotSupported;
  }
}

NTSTATUS WINAPI D3dkmtQueryStatistics(D3DKMT_QUERYSTATISTICS* args) {
  if (args == nullptr) return nt::kStatusInvalidParameter;
  const auto type = LoadAt<UINT>(args, offsetof(D3DKMT_QUERYSTATISTICS, Type));
  const auto luid = LoadAt<LUID>(args, offsetof(D3DKMT_QUERYSTATISTICS, AdapterLuid));
  const auto id = LoadAt<ULONG>(args, offsetof(D3DKMT_QUERYSTATISTICS, QueryNode));

  // The process is looked up before the layer's lock: the handle table has its own.
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  if (type == D3DKMT_QUERYSTATISTICS_PROCESS_NODE) {
    const auto process = LoadAt<HANDLE>(args, offsetof(D3DKMT_QUERYSTATISTICS, hProcess));
    if (!ProcessOfHandle(process, pid, start_ticks)) return nt::kStatusInvalidHandle;
  }

  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock());
  s.Discover();
  const int a = s.AdapterOfLuid(luid);
  if (a < 0) return nt::kStatusInvalidParameter;
  switch (type) {
    case D3DKMT_QUERYSTATISTICS_ADAPTER: return AdapterStatistics(s, a, args);
    case D3DKMT_QUERYSTATISTICS_SEGMENT: return SegmentStatistics(s, a, id, args);
    case D3DKMT_QUERYSTATISTICS_NODE: return NodeStatistics(s, a, id, args);
    case D3DKMT_QUERYSTATISTICS_PROCESS_NODE: return ProcessNodeStatistics(s, a, id, pid, start_ticks, args);
    default: return kStatusNotSupported;
  }
}

}  // namespace zelkplat::linux_layer::internal
