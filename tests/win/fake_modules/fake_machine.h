// The machine the stand-in system modules answer for: three display adapters
// as the configuration manager, DXGI and the graphics kernel see them, and
// the graphics work of the host's processes. Plain data, shared by the three
// stand-ins and by the test that checks the collector's figures against it
// (README.md derives every printed figure from this table).
//
// Running times grow at a fixed rate of wall time, in tenths of a percent
// (per mille): every load is then the rate whatever the tick length. Rates
// sit half-way between two whole percents, so that the collector's
// truncation gives the lower one even when its clock reading lags the stand-in's
// by a little.
#pragma once

namespace zelkfake {

// DXGK_ENGINE_TYPE values (Microsoft's documentation; README.md).
enum EngineType : unsigned {
  kEngineOther = 0,
  kEngine3D = 1,
  kEngineVideoDecode = 2,
  kEngineVideoEncode = 3,
  kEngineCopy = 6,
};

struct NodeSpec {
  unsigned engine_type;
  const wchar_t* friendly_name;  // for kEngineOther
  unsigned running_permille;     // adapter-wide running time per wall time
};

struct SegmentSpec {
  unsigned long long committed;  // bytes
  unsigned aperture;             // non-zero: system memory mapped for the GPU
};

constexpr unsigned long long kMiB = 1ull << 20;

struct AdapterSpec {
  const wchar_t* description;
  unsigned vendor;
  unsigned luid_low;  // LUID HighPart 0
  const wchar_t* interface_path;
  const wchar_t* instance_id;
  const wchar_t* location;  // DEVPKEY_Device_LocationInfo
  unsigned numa_node;
  unsigned long long dedicated, shared;
  bool opens_by_luid;  // false: OpenAdapterFromLuid fails
  NodeSpec nodes[5];
  SegmentSpec segments[3];
  unsigned segment_count;
  unsigned temperature_tenths;
  unsigned long long frequency_hz, max_frequency_hz;  // of the first 3D node
};

// In DXGI's order. The software renderer has no device interface; the AMD
// adapter is listed but cannot be opened by its LUID.
inline const AdapterSpec kAdapters[] = {
    {L"Intel(R) UHD Graphics 770",
     0x8086,
     0x1001,
     L"\\\\?\\PCI#VEN_8086&DEV_4680&SUBSYS_00000000&REV_0C#3&11583659&0&10#{1ca05180-a699-450a-9a0c-de4fbe3ddd89}",
     L"PCI\\VEN_8086&DEV_4680&SUBSYS_00000000&REV_0C\\3&11583659&0&10",
     L"PCI bus 0, device 2, function 0",
     0,
     128 * kMiB,
     8192 * kMiB,
     true,
     {{kEngine3D, L"", 405},
      {kEngineVideoDecode, L"", 105},
      {kEngineVideoEncode, L"", 305},
      {kEngineCopy, L"", 505},
      {kEngineOther, L"GSC", 0}},
     {{32 * kMiB, 0}, {512 * kMiB, 1}, {0, 0}},
     2,
     485,
     1450000000ull,
     1650000000ull},
    {L"Microsoft Basic Render Driver",
     0x1414,
     0x1002,
     nullptr,
     nullptr,
     nullptr,
     0,
     0,
     4096 * kMiB,
     true,
     {},
     {},
     0,
     0,
     0,
     0},
    {L"NVIDIA GeForce RTX 4070",
     0x10DE,
     0x2002,
     L"\\\\?\\PCI#VEN_10DE&DEV_2786&SUBSYS_00000000&REV_A1#4&2f8a3b1c&0&0008#{1ca05180-a699-450a-9a0c-de4fbe3ddd89}",
     L"PCI\\VEN_10DE&DEV_2786&SUBSYS_00000000&REV_A1\\4&2f8a3b1c&0&0008",
     L"PCI bus 3, device 0, function 0",
     1,
     12288 * kMiB,
     16384 * kMiB,
     true,
     {{kEngine3D, L"", 505},
      {kEngineCopy, L"", 705},
      {kEngineVideoDecode, L"", 205},
      {kEngineVideoEncode, L"", 155},
      {kEngineOther, L"Compute_0", 905}},
     {{3072 * kMiB, 0}, {1024 * kMiB, 0}, {2048 * kMiB, 1}},
     3,
     615,
     2475000000ull,
     2610000000ull},
    {L"AMD Radeon RX 7600",
     0x1002,
     0x3003,
     L"\\\\?\\PCI#VEN_1002&DEV_7480&SUBSYS_00000000&REV_C7#4&1b7e4c2d&0&0010#{1ca05180-a699-450a-9a0c-de4fbe3ddd89}",
     L"PCI\\VEN_1002&DEV_7480&SUBSYS_00000000&REV_C7\\4&1b7e4c2d&0&0010",
     L"PCI bus 5, device 0, function 0",
     0,
     8192 * kMiB,
     16384 * kMiB,
     false,
     {{kEngine3D, L"", 995}},
     {{1024 * kMiB, 0}},
     1,
     700,
     1000000000ull,
     2000000000ull},
};
constexpr unsigned kAdapterCount = sizeof(kAdapters) / sizeof(kAdapters[0]);
constexpr unsigned kNodesPerAdapter = 5;

// The host's processes, as the test tells the stand-in win32u which PID is
// which, and their work on the NVIDIA adapter (index 2), which the collector
// prefers. Per node of that adapter: running per mille, or kRefused for a
// query that fails for that process.
constexpr unsigned kRefused = ~0u;
enum ProcessRole : unsigned { kRoleHost = 0, kRoleSleeper = 1, kRoleEnding = 2, kRoleCount = 3 };
inline const unsigned kProcessPermille[kRoleCount][kNodesPerAdapter] = {
    {205, 0, 0, 105, 0},       // the test program: 3D and encode
    {105, 0, 0, kRefused, 0},  // a child that lives on; its encode query fails
    {55, 0, 0, 0, 0},          // a child the test ends half-way
};
constexpr unsigned kProcessAdapter = 2;

// What the test may change in the stand-in win32u through its one extra
// export, ZelkFakeControl: the adapter-information record sizes it accepts
// (0: any documented size) and the PID of each process role.
struct Control {
  unsigned node_metadata_size;
  unsigned node_perf_data_size;
  unsigned long pid[kRoleCount];
};
using ControlFn = void (*)(const Control*);
inline constexpr const char kControlName[] = "ZelkFakeControl";

}  // namespace zelkfake
