// The graphics-kernel (D3DKMT) records the GPU code passes to and reads from
// the five win32u entry points, in their 64-bit Windows layout and under their
// public names: the contract between the collector and the platform. The
// toolchain has no declarations of them, and on Linux our graphics layer fills
// the same layouts. Only the members the collector sets or
// reads are named; the rest of each record is reserved space of the right size,
// so a call always gets a buffer as large as the system expects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32_api.h"

namespace zelkplat::d3dkmt {

typedef UINT D3DKMT_HANDLE;

// D3DKMT_QUERYSTATISTICS.Type values the collector asks for.
enum D3DKMT_QUERYSTATISTICS_TYPE : UINT {
  D3DKMT_QUERYSTATISTICS_ADAPTER = 0,
  D3DKMT_QUERYSTATISTICS_SEGMENT = 3,
  D3DKMT_QUERYSTATISTICS_NODE = 5,
  D3DKMT_QUERYSTATISTICS_PROCESS_NODE = 6,
};

// D3DKMT_QUERYADAPTERINFO.Type values the collector asks for.
enum KMTQUERYADAPTERINFOTYPE : UINT {
  KMTQAITYPE_NODEMETADATA = 25,
  KMTQAITYPE_NODEPERFDATA = 61,
  KMTQAITYPE_ADAPTERPERFDATA = 62,
};

enum DXGK_ENGINE_TYPE : UINT {
  DXGK_ENGINE_TYPE_OTHER = 0,
  DXGK_ENGINE_TYPE_3D = 1,
  DXGK_ENGINE_TYPE_VIDEO_DECODE = 2,
  DXGK_ENGINE_TYPE_VIDEO_ENCODE = 3,
  DXGK_ENGINE_TYPE_VIDEO_PROCESSING = 4,
  DXGK_ENGINE_TYPE_SCENE_ASSEMBLY = 5,
  DXGK_ENGINE_TYPE_COPY = 6,
  DXGK_ENGINE_TYPE_OVERLAY = 7,
  DXGK_ENGINE_TYPE_CRYPTO = 8,
};

// --- Opening and closing adapters -------------------------------------------

struct D3DKMT_OPENADAPTERFROMDEVICENAME {
  const WCHAR* pDeviceName;  // in: device interface path
  D3DKMT_HANDLE hAdapter;    // out
  LUID AdapterLuid;          // out
};
static_assert(sizeof(D3DKMT_OPENADAPTERFROMDEVICENAME) == 24);
static_assert(offsetof(D3DKMT_OPENADAPTERFROMDEVICENAME, hAdapter) == 8);
static_assert(offsetof(D3DKMT_OPENADAPTERFROMDEVICENAME, AdapterLuid) == 12);

struct D3DKMT_CLOSEADAPTER {
  D3DKMT_HANDLE hAdapter;  // in
};
static_assert(sizeof(D3DKMT_CLOSEADAPTER) == 4);

struct D3DKMT_OPENADAPTERFROMLUID {
  LUID AdapterLuid;        // in
  D3DKMT_HANDLE hAdapter;  // out
};
static_assert(sizeof(D3DKMT_OPENADAPTERFROMLUID) == 12);
static_assert(offsetof(D3DKMT_OPENADAPTERFROMLUID, hAdapter) == 8);

// --- Adapter information: a typed private data block ------------------------

struct D3DKMT_QUERYADAPTERINFO {
  D3DKMT_HANDLE hAdapter;
  KMTQUERYADAPTERINFOTYPE Type;
  void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
};
static_assert(sizeof(D3DKMT_QUERYADAPTERINFO) == 24);
static_assert(offsetof(D3DKMT_QUERYADAPTERINFO, Type) == 4);
static_assert(offsetof(D3DKMT_QUERYADAPTERINFO, pPrivateDriverData) == 8);
static_assert(offsetof(D3DKMT_QUERYADAPTERINFO, PrivateDriverDataSize) == 16);

constexpr std::size_t kMaxMetadataNameLength = 32;

// The engine description of one node. Its layouts differ after Flags: older
// public declarations end with the two one-byte MMU flags (the 4-byte ordinal
// word and 74 bytes of node data, 78 in all, packed), Microsoft's current
// documentation puts a 32-bit reserved word before them (82 bytes packed, 84
// aligned). The engine type and name, all the collector reads, sit at the
// same offsets in every layout; the tail is room for the largest.
struct DXGK_NODEMETADATA {
  DXGK_ENGINE_TYPE EngineType;
  WCHAR FriendlyName[kMaxMetadataNameLength];
  UINT Flags;           // DXGK_NODEMETADATA_FLAGS, a 32-bit word of flags
  UCHAR LayoutTail[8];  // the MMU flags, and the reserved word where there is one
};

struct D3DKMT_NODEMETADATA {
  UINT NodeOrdinalAndAdapterIndex;  // in: ordinal in the low 16 bits, adapter index above
  DXGK_NODEMETADATA NodeData;       // out
};
// The sizes a kernel may want, asked in this order.
inline constexpr UINT kNodeMetadataSizes[] = {78, 82, 84};
inline constexpr UINT kNodeMetadataSize = kNodeMetadataSizes[0];  // the smallest
static_assert(offsetof(D3DKMT_NODEMETADATA, NodeData) == 4);
static_assert(offsetof(D3DKMT_NODEMETADATA, NodeData) + offsetof(DXGK_NODEMETADATA, EngineType) == 4);
static_assert(offsetof(D3DKMT_NODEMETADATA, NodeData) + offsetof(DXGK_NODEMETADATA, FriendlyName) == 8);
static_assert(offsetof(D3DKMT_NODEMETADATA, NodeData) + offsetof(DXGK_NODEMETADATA, Flags) == 72);
static_assert(sizeof(D3DKMT_NODEMETADATA) == 84);

// Node performance data: 56 bytes in older declarations, 64 with the
// trailing reserved field of the current documentation.
struct D3DKMT_NODE_PERFDATA {
  UINT NodeOrdinal;           // in
  UINT PhysicalAdapterIndex;  // in
  ULONGLONG Frequency;        // out, Hz
  ULONGLONG MaxFrequency;     // out, Hz
  ULONGLONG MaxFrequencyOC;
  ULONG Voltage;
  ULONG VoltageMax;
  ULONG VoltageMaxOC;
  ULONGLONG MaxTransitionLatency;
  ULONGLONG Reserved;
};
inline constexpr UINT kNodePerfDataSizes[] = {56, 64};
inline constexpr UINT kNodePerfDataSize = kNodePerfDataSizes[0];  // the smallest
static_assert(sizeof(D3DKMT_NODE_PERFDATA) == 64);
static_assert(offsetof(D3DKMT_NODE_PERFDATA, PhysicalAdapterIndex) == 4);
static_assert(offsetof(D3DKMT_NODE_PERFDATA, Frequency) == 8);
static_assert(offsetof(D3DKMT_NODE_PERFDATA, MaxFrequency) == 16);
static_assert(offsetof(D3DKMT_NODE_PERFDATA, Reserved) == 56);

struct D3DKMT_ADAPTER_PERFDATA {
  UINT PhysicalAdapterIndex;  // in
  ULONGLONG MemoryFrequency;
  ULONGLONG MaxMemoryFrequency;
  ULONGLONG MaxMemoryFrequencyOC;
  ULONGLONG MemoryBandwidth;
  ULONGLONG PCIEBandwidth;
  ULONG FanRPM;
  ULONG Power;
  ULONG Temperature;  // out, tenths of a degree Celsius
  UCHAR PowerStateOverride;
};
constexpr UINT kAdapterPerfDataSize = 64;
static_assert(sizeof(D3DKMT_ADAPTER_PERFDATA) == kAdapterPerfDataSize);
static_assert(offsetof(D3DKMT_ADAPTER_PERFDATA, Temperature) == 56);

// --- Statistics ---------------------------------------------------------------

// AdapterInformation: counts of segments and engine nodes.
struct D3DKMT_QUERYSTATISTICS_ADAPTER_INFORMATION {
  ULONG NbSegments;
  ULONG NodeCount;
};
static_assert(offsetof(D3DKMT_QUERYSTATISTICS_ADAPTER_INFORMATION, NbSegments) == 0);
static_assert(offsetof(D3DKMT_QUERYSTATISTICS_ADAPTER_INFORMATION, NodeCount) == 4);

struct D3DKMT_QUERYSTATISTICS_MEMORY {
  ULONGLONG TotalBytesEvicted;
  ULONG AllocsCommitted;
  ULONG AllocsResident;
};
static_assert(sizeof(D3DKMT_QUERYSTATISTICS_MEMORY) == 16);

// Segment information from Windows 8 on: 64-bit byte counts.
struct D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION {
  ULONGLONG CommitLimit;
  ULONGLONG BytesCommitted;
  ULONGLONG BytesResident;
  D3DKMT_QUERYSTATISTICS_MEMORY Memory;
  ULONG Aperture;  // non-zero: an aperture segment (system memory mapped for the GPU)
};
static_assert(offsetof(D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION, BytesCommitted) == 8);
static_assert(offsetof(D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION, Memory) == 24);
static_assert(offsetof(D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION, Aperture) == 40);

// Segment information before Windows 8: 32-bit byte counts.
struct D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION_V1 {
  ULONG CommitLimit;
  ULONG BytesCommitted;
  ULONG BytesResident;
  D3DKMT_QUERYSTATISTICS_MEMORY Memory;
  ULONG Aperture;
};
static_assert(offsetof(D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION_V1, BytesCommitted) == 4);
static_assert(offsetof(D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION_V1, Memory) == 16);
static_assert(offsetof(D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION_V1, Aperture) == 32);

// Running time of one node, system-wide or for one process.
struct D3DKMT_QUERYSTATISTICS_PROCESS_NODE_INFORMATION {
  LARGE_INTEGER RunningTime;  // 100 ns units
  ULONG ContextSwitch;
};
static_assert(offsetof(D3DKMT_QUERYSTATISTICS_PROCESS_NODE_INFORMATION, RunningTime) == 0);

struct D3DKMT_QUERYSTATISTICS_NODE_INFORMATION {
  D3DKMT_QUERYSTATISTICS_PROCESS_NODE_INFORMATION GlobalInformation;
};
static_assert(offsetof(D3DKMT_QUERYSTATISTICS_NODE_INFORMATION, GlobalInformation) == 0);

constexpr std::size_t kQueryResultSize = 776;

union D3DKMT_QUERYSTATISTICS_RESULT {
  D3DKMT_QUERYSTATISTICS_ADAPTER_INFORMATION AdapterInformation;
  D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION SegmentInformation;
  D3DKMT_QUERYSTATISTICS_SEGMENT_INFORMATION_V1 SegmentInformationV1;
  D3DKMT_QUERYSTATISTICS_NODE_INFORMATION NodeInformation;
  D3DKMT_QUERYSTATISTICS_PROCESS_NODE_INFORMATION ProcessNodeInformation;
  ULONGLONG Reserved[kQueryResultSize / 8];  // the size of the system's largest result
};
static_assert(sizeof(D3DKMT_QUERYSTATISTICS_RESULT) == kQueryResultSize);

struct D3DKMT_QUERYSTATISTICS_QUERY_SEGMENT {
  ULONG SegmentId;
};

struct D3DKMT_QUERYSTATISTICS_QUERY_NODE {
  ULONG NodeId;
};

struct D3DKMT_QUERYSTATISTICS {
  D3DKMT_QUERYSTATISTICS_TYPE Type;
  LUID AdapterLuid;
  HANDLE hProcess;  // process queries only
  D3DKMT_QUERYSTATISTICS_RESULT QueryResult;
  union {
    D3DKMT_QUERYSTATISTICS_QUERY_SEGMENT QuerySegment;
    D3DKMT_QUERYSTATISTICS_QUERY_NODE QueryNode;
    D3DKMT_QUERYSTATISTICS_QUERY_NODE QueryProcessNode;
  };
};
static_assert(sizeof(D3DKMT_QUERYSTATISTICS) == 808);
static_assert(offsetof(D3DKMT_QUERYSTATISTICS, AdapterLuid) == 4);
static_assert(offsetof(D3DKMT_QUERYSTATISTICS, hProcess) == 16);
static_assert(offsetof(D3DKMT_QUERYSTATISTICS, QueryResult) == 24);
static_assert(offsetof(D3DKMT_QUERYSTATISTICS, QuerySegment) == 800);
static_assert(offsetof(D3DKMT_QUERYSTATISTICS, QueryNode) == 800);
static_assert(offsetof(D3DKMT_QUERYSTATISTICS, QueryProcessNode) == 800);

// --- The five entry points of win32u.dll ------------------------------------------
// Each takes its record and answers an NTSTATUS (negative on failure). The
// statistics and adapter-information calls write their results into the record
// or its private data block.

typedef NTSTATUS(WINAPI* PFND3DKMT_CLOSEADAPTER)(const D3DKMT_CLOSEADAPTER* args);
typedef NTSTATUS(WINAPI* PFND3DKMT_OPENADAPTERFROMDEVICENAME)(D3DKMT_OPENADAPTERFROMDEVICENAME* args);
typedef NTSTATUS(WINAPI* PFND3DKMT_OPENADAPTERFROMLUID)(D3DKMT_OPENADAPTERFROMLUID* args);
typedef NTSTATUS(WINAPI* PFND3DKMT_QUERYADAPTERINFO)(const D3DKMT_QUERYADAPTERINFO* args);
typedef NTSTATUS(WINAPI* PFND3DKMT_QUERYSTATISTICS)(D3DKMT_QUERYSTATISTICS* args);

// Export names, in the order the loader resolves them.
inline constexpr const char kCloseAdapterName[] = "NtGdiDdDDICloseAdapter";
inline constexpr const char kOpenAdapterFromDeviceNameName[] = "NtGdiDdDDIOpenAdapterFromDeviceName";
inline constexpr const char kOpenAdapterFromLuidName[] = "NtGdiDdDDIOpenAdapterFromLuid";
inline constexpr const char kQueryAdapterInfoName[] = "NtGdiDdDDIQueryAdapterInfo";
inline constexpr const char kQueryStatisticsName[] = "NtGdiDdDDIQueryStatistics";

}  // namespace zelkplat::d3dkmt
