// A stand-in win32u.dll: the five graphics-kernel entry points the collector
// resolves, answering for fake_machine.h. Records come from Wine's
// d3dkmthk.h; those neither Wine nor mingw-w64 declares (the
// adapter-information query and its three records) are declared here from
// Microsoft's documentation (README.md names each page).
#include <windows.h>
#include <winternl.h>

#include <d3dkmthk.h>

#include <cstddef>
#include <cstring>

#include "fake_machine.h"

namespace {

using namespace zelkfake;

// --- Declared from Microsoft's documentation ----------------------------------

enum KMTQUERYADAPTERINFOTYPE_VALUES : UINT {
  kQaiNodeMetadata = 25,    // KMTQAITYPE_NODEMETADATA
  kQaiNodePerfData = 61,    // KMTQAITYPE_NODEPERFDATA
  kQaiAdapterPerfData = 62  // KMTQAITYPE_ADAPTERPERFDATA
};

struct D3DKMT_QUERYADAPTERINFO {
  D3DKMT_HANDLE hAdapter;
  UINT Type;  // KMTQUERYADAPTERINFOTYPE
  VOID* pPrivateDriverData;
  UINT PrivateDriverDataSize;
};

// DXGK_NODEMETADATA as currently documented, with its Reserved word; the
// record is 82 bytes packed, 84 with natural alignment. Older declarations
// lack Reserved (78 bytes packed). Engine type and name are at the same
// offsets in all of them.
#pragma pack(push, 1)
struct DXGK_NODEMETADATA {
  UINT EngineType;         // DXGK_ENGINE_TYPE
  WCHAR FriendlyName[32];  // DXGK_MAX_METADATA_NAME_LENGTH
  UINT Flags;              // DXGK_NODEMETADATA_FLAGS
  UINT32 Reserved;
  BOOLEAN GpuMmuSupported;
  BOOLEAN IoMmuSupported;
};
struct D3DKMT_NODEMETADATA {
  UINT NodeOrdinalAndAdapterIndex;
  DXGK_NODEMETADATA NodeData;
};
#pragma pack(pop)
static_assert(sizeof(D3DKMT_NODEMETADATA) == 82, "packed");

struct D3DKMT_NODE_PERFDATA {
  UINT32 NodeOrdinal;
  UINT32 PhysicalAdapterIndex;
  ULONGLONG Frequency;
  ULONGLONG MaxFrequency;
  ULONGLONG MaxFrequencyOC;
  ULONG Voltage;
  ULONG VoltageMax;
  ULONG VoltageMaxOC;
  ULONGLONG MaxTransitionLatency;
  ULONGLONG Reserved;
};
static_assert(sizeof(D3DKMT_NODE_PERFDATA) == 64, "documented");
constexpr UINT kOlderNodePerfDataSize = offsetof(D3DKMT_NODE_PERFDATA, Reserved);  // 56

struct D3DKMT_ADAPTER_PERFDATA {
  UINT32 PhysicalAdapterIndex;
  ULONGLONG MemoryFrequency;
  ULONGLONG MaxMemoryFrequency;
  ULONGLONG MaxMemoryFrequencyOC;
  ULONGLONG MemoryBandwidth;
  ULONGLONG PCIEBandwidth;
  ULONG FanRPM;
  ULONG Power;
  ULONG Temperature;  // tenths of a degree Celsius
  UCHAR PowerStateOverride;
};
static_assert(sizeof(D3DKMT_ADAPTER_PERFDATA) == 64, "documented");

constexpr UINT kNodeMetadataSizes[] = {78, sizeof(D3DKMT_NODEMETADATA), 84};

// --- The machine ----------------------------------------------------------------

constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(0xC0000225u);

Control g_control = {0, 0, {0, 0, 0}};
// What each process role had run when last asked, for one that has exited.
ULONGLONG g_last_process_time[kRoleCount][kNodesPerAdapter] = {};

D3DKMT_HANDLE HandleOf(unsigned adapter) { return 0x40000000u + adapter; }

int AdapterOfLuid(const LUID& luid) {
  for (unsigned a = 0; a < kAdapterCount; ++a) {
    if (kAdapters[a].interface_path != nullptr && luid.HighPart == 0 && luid.LowPart == kAdapters[a].luid_low) {
      return static_cast<int>(a);
    }
  }
  return -1;
}

int AdapterOfHandle(D3DKMT_HANDLE handle) {
  const unsigned a = handle - HandleOf(0);
  return a < kAdapterCount && kAdapters[a].opens_by_luid ? static_cast<int>(a) : -1;
}

// Wall time in 100 ns units, from the counter the collector also reads.
ULONGLONG Now100ns() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<ULONGLONG>(static_cast<long double>(count.QuadPart) * 10000000.0L /
                                static_cast<long double>(frequency.QuadPart));
}

ULONGLONG Running(unsigned permille) { return Now100ns() * permille / 1000; }

// Windows 8 (6.2) brought the 64-bit segment record; before it the record has
// 32-bit byte counts. Answered as the version this process is told.
bool OlderSegmentRecord() {
  using RtlGetVersionFn = NTSTATUS(WINAPI*)(RTL_OSVERSIONINFOW*);
  const auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  RTL_OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  if (get == nullptr || get(&v) != 0) return false;
  return v.dwMajorVersion < 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion < 2);
}

int RoleOf(HANDLE process) {
  const DWORD pid = GetProcessId(process);
  for (unsigned r = 0; r < kRoleCount; ++r) {
    if (pid != 0 && g_control.pid[r] == pid) return static_cast<int>(r);
  }
  return -1;
}

bool Accepted(UINT size, const UINT* documented, unsigned count, unsigned only) {
  if (only != 0) return size == only;
  for (unsigned i = 0; i < count; ++i) {
    if (documented[i] == size) return true;
  }
  return false;
}

NTSTATUS ProcessNode(D3DKMT_QUERYSTATISTICS* args, int adapter) {
  const int role = RoleOf(args->hProcess);
  const ULONG node = args->QueryProcessNode.NodeId;
  if (role < 0 || adapter != static_cast<int>(kProcessAdapter) || node >= kNodesPerAdapter) return kInvalidParameter;
  const unsigned permille = kProcessPermille[role][node];
  if (permille == kRefused) return kAccessDenied;
  // An exited process ran no more: its time stands where it ended. (The
  // caller's handle has query rights only, no SYNCHRONIZE to wait on.)
  ULONGLONG& last = g_last_process_time[role][node];
  DWORD exit_code = 0;
  if (GetExitCodeProcess(args->hProcess, &exit_code) && exit_code == STILL_ACTIVE) last = Running(permille);
  args->QueryResult.ProcessNodeInformation.RunningTime.QuadPart = static_cast<LONGLONG>(last);
  return kSuccess;
}

}  // namespace

extern "C" {

__declspec(dllexport) void ZelkFakeControl(const Control* control) { g_control = *control; }

__declspec(dllexport) NTSTATUS WINAPI NtGdiDdDDIOpenAdapterFromDeviceName(D3DKMT_OPENADAPTERFROMDEVICENAME* args) {
  if (args == nullptr || args->pDeviceName == nullptr) return kInvalidParameter;
  for (unsigned a = 0; a < kAdapterCount; ++a) {
    if (kAdapters[a].interface_path == nullptr || wcscmp(kAdapters[a].interface_path, args->pDeviceName) != 0) {
      continue;
    }
    args->hAdapter = HandleOf(a) | 0x1000u;  // a handle of its own, closed at once
    args->AdapterLuid.LowPart = kAdapters[a].luid_low;
    args->AdapterLuid.HighPart = 0;
    return kSuccess;
  }
  return kNotFound;
}

__declspec(dllexport) NTSTATUS WINAPI NtGdiDdDDIOpenAdapterFromLuid(D3DKMT_OPENADAPTERFROMLUID* args) {
  const int a = AdapterOfLuid(args->AdapterLuid);
  if (a < 0) return kInvalidParameter;
  if (!kAdapters[a].opens_by_luid) return kUnsuccessful;
  args->hAdapter = HandleOf(static_cast<unsigned>(a));
  return kSuccess;
}

__declspec(dllexport) NTSTATUS WINAPI NtGdiDdDDICloseAdapter(const D3DKMT_CLOSEADAPTER* args) {
  return args != nullptr && args->hAdapter != 0 ? kSuccess : kInvalidParameter;
}

__declspec(dllexport) NTSTATUS WINAPI NtGdiDdDDIQueryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* args) {
  const int a = AdapterOfHandle(args->hAdapter);
  if (a < 0 || args->pPrivateDriverData == nullptr) return kInvalidParameter;
  const AdapterSpec& scripted = kAdapters[a];
  switch (args->Type) {
    case kQaiNodeMetadata: {
      if (!Accepted(args->PrivateDriverDataSize, kNodeMetadataSizes, 3, g_control.node_metadata_size)) {
        return kInvalidParameter;
      }
      D3DKMT_NODEMETADATA m;
      std::memcpy(&m, args->pPrivateDriverData, 4);
      const UINT ordinal = m.NodeOrdinalAndAdapterIndex & 0xFFFFu;
      if (ordinal >= kNodesPerAdapter) return kInvalidParameter;
      std::memset(&m.NodeData, 0, sizeof(m.NodeData));
      m.NodeData.EngineType = scripted.nodes[ordinal].engine_type;
      const wchar_t* name = scripted.nodes[ordinal].friendly_name;
      for (unsigned i = 0; name != nullptr && name[i] != 0 && i < 31; ++i) m.NodeData.FriendlyName[i] = name[i];
      // Only the bytes the caller's size covers: the fields it reads come
      // first in every layout.
      std::memcpy(args->pPrivateDriverData, &m,
                  args->PrivateDriverDataSize < sizeof(m) ? args->PrivateDriverDataSize : sizeof(m));
      return kSuccess;
    }
    case kQaiNodePerfData: {
      const UINT sizes[] = {kOlderNodePerfDataSize, sizeof(D3DKMT_NODE_PERFDATA)};
      if (!Accepted(args->PrivateDriverDataSize, sizes, 2, g_control.node_perf_data_size)) return kInvalidParameter;
      D3DKMT_NODE_PERFDATA p;
      std::memcpy(&p, args->pPrivateDriverData, 8);
      if (p.NodeOrdinal >= kNodesPerAdapter || scripted.nodes[p.NodeOrdinal].engine_type != kEngine3D) {
        return kInvalidParameter;  // a clock only for the 3D node the collector should ask about
      }
      p.Frequency = scripted.frequency_hz;
      p.MaxFrequency = scripted.max_frequency_hz;
      std::memcpy(args->pPrivateDriverData, &p, args->PrivateDriverDataSize);
      return kSuccess;
    }
    case kQaiAdapterPerfData: {
      if (args->PrivateDriverDataSize != sizeof(D3DKMT_ADAPTER_PERFDATA)) return kInvalidParameter;
      auto* p = static_cast<D3DKMT_ADAPTER_PERFDATA*>(args->pPrivateDriverData);
      p->Temperature = scripted.temperature_tenths;
      return kSuccess;
    }
  }
  return static_cast<NTSTATUS>(0xC00000BBu);  // not supported
}

__declspec(dllexport) NTSTATUS WINAPI NtGdiDdDDIQueryStatistics(D3DKMT_QUERYSTATISTICS* args) {
  if (args == nullptr) return kInvalidParameter;
  const int a = AdapterOfLuid(args->AdapterLuid);
  if (a < 0) return kInvalidParameter;
  const AdapterSpec& scripted = kAdapters[a];
  switch (args->Type) {
    case D3DKMT_QUERYSTATISTICS_ADAPTER:
      args->QueryResult.AdapterInformation.NbSegments = scripted.segment_count;
      args->QueryResult.AdapterInformation.NodeCount = kNodesPerAdapter;
      return kSuccess;
    case D3DKMT_QUERYSTATISTICS_SEGMENT: {
      const ULONG s = args->QuerySegment.SegmentId;
      if (s >= scripted.segment_count) return kInvalidParameter;
      if (OlderSegmentRecord()) {
        auto& r = args->QueryResult.SegmentInformationV1;
        r.CommitLimit = static_cast<ULONG>(scripted.dedicated);
        r.BytesCommitted = static_cast<ULONG>(scripted.segments[s].committed);
        r.BytesResident = r.BytesCommitted;
        r.Aperture = scripted.segments[s].aperture;
      } else {
        auto& r = args->QueryResult.SegmentInformation;
        r.CommitLimit = scripted.dedicated;
        r.BytesCommitted = scripted.segments[s].committed;
        r.BytesResident = r.BytesCommitted;
        r.Aperture = scripted.segments[s].aperture;
      }
      return kSuccess;
    }
    case D3DKMT_QUERYSTATISTICS_NODE: {
      const ULONG n = args->QueryNode.NodeId;
      if (n >= kNodesPerAdapter) return kInvalidParameter;
      args->QueryResult.NodeInformation.GlobalInformation.RunningTime.QuadPart =
          static_cast<LONGLONG>(Running(scripted.nodes[n].running_permille));
      return kSuccess;
    }
    case D3DKMT_QUERYSTATISTICS_PROCESS_NODE: return ProcessNode(args, a);
    default: return kInvalidParameter;
  }
}

}  // extern "C"
