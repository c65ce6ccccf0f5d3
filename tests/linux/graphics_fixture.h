// The graphics calls of the Linux layer on fixture machines (tests/fixtures/gpu):
// two GPUs of two vendors read twice, one second apart (each driver's own
// machine is in drm_drivers_test.cpp). The fixture points the layer's roots and clock at a machine and
// resolves win32u's five entry points.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/d3dkmt_records.h"
#include "platform/linux/api/graphics_test_hooks.h"
#include "platform/linux/sources/nvml.h"
#include "platform/linux/toolkit/proc_sys.h"
#include "platform/win32_api.h"
#include "graphics_queries.h"

namespace zelktest {

namespace lg = zelkplat::linux_layer::internal;
using namespace zelkplat::d3dkmt;

inline const char* const kNoNvml[1] = {nullptr};

inline const std::string kFixtures = std::string(ZELK_FIXTURE_DIR) + "/gpu";

inline std::uint64_t g_now_ns = 0;
inline std::uint64_t FixtureClock() { return g_now_ns; }

struct Entry {
  PFND3DKMT_CLOSEADAPTER close = nullptr;
  PFND3DKMT_OPENADAPTERFROMDEVICENAME open_name = nullptr;
  PFND3DKMT_OPENADAPTERFROMLUID open_luid = nullptr;
  PFND3DKMT_QUERYADAPTERINFO adapter_info = nullptr;
  PFND3DKMT_QUERYSTATISTICS statistics = nullptr;
};

class GraphicsFixture : public ::testing::Test {
 protected:
  void Use(const std::string& machine, const char* proc = "proc.0") {
    machine_ = machine.find('/') == std::string::npos ? kFixtures + "/" + machine : machine;
    zelkplat::linux_layer::SetRootsForTesting((machine_ + "/" + proc).c_str(), (machine_ + "/sys").c_str());
    lg::SetGraphicsClockForTesting(FixtureClock);
    // No NVML unless a test brings the fake: this machine's must not show.
    if (!keep_nvml_) lg::SetNvmlLibraryNamesForTesting(kNoNvml, 0);
    lg::ResetGraphicsForTesting();
    g_now_ns = 1'000'000'000'000ull;
    HMODULE m = LoadLibraryW(ZW("win32u.dll"));
    ASSERT_NE(m, nullptr);
    e_.close = Resolve<PFND3DKMT_CLOSEADAPTER>(m, kCloseAdapterName);
    e_.open_name = Resolve<PFND3DKMT_OPENADAPTERFROMDEVICENAME>(m, kOpenAdapterFromDeviceNameName);
    e_.open_luid = Resolve<PFND3DKMT_OPENADAPTERFROMLUID>(m, kOpenAdapterFromLuidName);
    e_.adapter_info = Resolve<PFND3DKMT_QUERYADAPTERINFO>(m, kQueryAdapterInfoName);
    e_.statistics = Resolve<PFND3DKMT_QUERYSTATISTICS>(m, kQueryStatisticsName);
    ASSERT_TRUE(e_.close && e_.open_name && e_.open_luid && e_.adapter_info && e_.statistics);
  }
  // The next reading, one second on.
  void Advance(const char* proc) {
    zelkplat::linux_layer::SetRootsForTesting((machine_ + "/" + proc).c_str(), (machine_ + "/sys").c_str());
    g_now_ns += 1'000'000'000ull;
  }
  void TearDown() override {
    lg::ResetGraphicsForTesting();
    lg::SetGraphicsClockForTesting(nullptr);
    if (!keep_nvml_) lg::SetNvmlLibraryNamesForTesting(nullptr, 0);
    zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
  }

  std::vector<std::u16string> Interfaces() {
    GUID display = zelkplat::kGuidDisplayDeviceArrival;
    ULONG length = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &display, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    std::vector<WCHAR> buffer(length + 1, 0xFFFF);
    EXPECT_EQ(
        CM_Get_Device_Interface_ListW(&display, nullptr, buffer.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
        CR_SUCCESS);
    EXPECT_EQ(buffer[length - 1], 0);
    EXPECT_EQ(buffer[length], 0xFFFF);  // nothing written past the length given
    std::vector<std::u16string> out;
    for (const WCHAR* p = buffer.data(); *p != 0; p += std::char_traits<char16_t>::length(p) + 1) out.emplace_back(p);
    return out;
  }

  D3DKMT_HANDLE OpenLuid(const LUID& luid) {
    D3DKMT_OPENADAPTERFROMLUID open{};
    open.AdapterLuid = luid;
    EXPECT_EQ(e_.open_luid(&open), 0);
    return open.hAdapter;
  }

  NTSTATUS Statistics(D3DKMT_QUERYSTATISTICS_TYPE type, const LUID& luid, ULONG id, D3DKMT_QUERYSTATISTICS& q,
                      HANDLE process = nullptr) {
    return QueryStatistics(e_.statistics, type, luid, id, q, process);
  }

  std::uint64_t NodeTime(const LUID& luid, ULONG node) {
    D3DKMT_QUERYSTATISTICS q;
    EXPECT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_NODE, luid, node, q), 0);
    return static_cast<std::uint64_t>(q.QueryResult.NodeInformation.GlobalInformation.RunningTime.QuadPart);
  }

  // Node index of the engine named so, from the node metadata.
  int NodeNamed(D3DKMT_HANDLE adapter, const LUID& luid, const char16_t* name, UINT* engine_type = nullptr) {
    return zelktest::NodeNamed(e_.statistics, e_.adapter_info, adapter, luid, name, engine_type);
  }

  std::string machine_;
  Entry e_;
  bool keep_nvml_ = false;  // a test that set the NVML names itself
};

constexpr LUID kIntelLuid{0x10010, 0};   // 0000:00:02.0
constexpr LUID kNvidiaLuid{0x10100, 0};  // 0000:01:00.0

}  // namespace zelktest
