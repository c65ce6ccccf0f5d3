// The GPU path of the real DLL under Wine, over the stand-in cfgmgr32, dxgi
// and win32u of this folder (loaded through Wine's DLL overrides by
// run-under-wine): the scripted machine of fake_machine.h, whose figures
// README.md derives by hand. Also the collector's adapter-information record
// sizes against a kernel that takes one size only.
//   zelk_fake_gpu_tests --expect-version MAJOR.MINOR [gtest flags]
//   zelk_fake_gpu_tests --child      (a child that sleeps until it is ended)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "collector_dll.h"
#include "fake_machine.h"
#include "message_capture.h"
#include "zelkperf_collect/gpu/kernel_graphics.h"
#include "zelkperf_collect/gpu/native_adapter_collect.h"

namespace {

using zelktest::MessageCapture;

unsigned g_expect_major = 0, g_expect_minor = 0;

zelkfake::ControlFn FakeControl() {
  const HMODULE win32u = LoadLibraryW(L"win32u.dll");
  return win32u == nullptr ? nullptr
                           : reinterpret_cast<zelkfake::ControlFn>(
                                 reinterpret_cast<void*>(GetProcAddress(win32u, zelkfake::kControlName)));
}

struct Child {
  PROCESS_INFORMATION info{};
  bool Start() {
    std::wstring command = L"\"" + zelkwintest::SelfPath() + L"\" --child";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    return CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info) != 0;
  }
  void End() {
    if (info.hProcess == nullptr) return;
    TerminateProcess(info.hProcess, 0);
    WaitForSingleObject(info.hProcess, 10000);
  }
  ~Child() {
    End();
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    if (info.hThread != nullptr) CloseHandle(info.hThread);
  }
};

TEST(FakeModules, TheStandInsAreTheOnesLoaded) {
  ASSERT_NE(FakeControl(), nullptr) << "win32u.dll is not the stand-in: run through run-under-wine";
  using RtlGetVersionFn = NTSTATUS(WINAPI*)(OSVERSIONINFOEXW*);
  const auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_EQ(get(&version), 0);
  EXPECT_EQ(version.dwMajorVersion, g_expect_major);
  EXPECT_EQ(version.dwMinorVersion, g_expect_minor);
}

// The two adapters' figures as README.md derives them, after two readings.
void ExpectMachineFigures(zelkperf::NativeAdapterCollect& collector) {
  zelkperf::AdapterSampleMap first, second;
  ASSERT_TRUE(collector.CollectAdapters(first));
  Sleep(250);
  ASSERT_TRUE(collector.CollectAdapters(second));
  ASSERT_EQ(second.size(), 2u) << "the Intel and NVIDIA adapters; AMD does not open";
  const zelkperf::AdapterSample& intel = second.at(0x1001);
  const zelkperf::AdapterSample& nvidia = second.at(0x2002);
  EXPECT_EQ(intel.engine_load[zelkperf::k3D], 40u);
  EXPECT_EQ(intel.engine_load[zelkperf::kVideoDecode], 10u);
  EXPECT_EQ(intel.dedicated_total_mb, 128u);
  EXPECT_EQ(intel.dedicated_free_mb, 96u);
  EXPECT_EQ(intel.temperature_c, 48u);
  EXPECT_EQ(intel.frequency_mhz, 1450u);
  EXPECT_EQ(intel.max_frequency_mhz, 1650u);
  EXPECT_EQ(intel.frequency_percent, 87u);
  EXPECT_EQ(intel.pci_location.values[1], 0u);
  EXPECT_EQ(intel.pci_location.values[2], 2u);
  EXPECT_EQ(nvidia.engine_load[zelkperf::k3D], 50u);
  EXPECT_EQ(nvidia.engine_load[zelkperf::kVideoDecode], 20u);
  EXPECT_EQ(nvidia.dedicated_free_mb, 12288u - 4096u);
  EXPECT_EQ(nvidia.temperature_c, 61u);
  EXPECT_EQ(nvidia.frequency_mhz, 2475u);
  EXPECT_EQ(nvidia.max_frequency_mhz, 2610u);
  EXPECT_EQ(nvidia.frequency_percent, 94u);
  EXPECT_EQ(nvidia.numa_node, 1u);
  EXPECT_EQ(nvidia.pci_location.values[1], 3u);
}

// A kernel that takes one size only of each record: every documented size
// gives the same figures.
TEST(FakeModules, EveryDocumentedRecordSizeGivesTheSameFigures) {
  const zelkfake::ControlFn control = FakeControl();
  ASSERT_NE(control, nullptr);
  ASSERT_NE(zelkperf::LoadKernelGraphicsThunks(), nullptr);
  const struct { unsigned metadata, perf_data; } cases[] = {{78, 56}, {82, 56}, {84, 64}, {78, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "node metadata " << c.metadata << ", node perf data " << c.perf_data);
    const zelkfake::Control only{c.metadata, c.perf_data, {0, 0, 0}};
    control(&only);
    zelkperf::NativeAdapterCollect collector;
    ASSERT_TRUE(collector.Initialize());
    ExpectMachineFigures(collector);
    collector.Uninitialize();
  }
  const zelkfake::Control any{0, 0, {0, 0, 0}};
  control(&any);
}

bool IsReport(const std::string& message) { return zelktest::Body(message).rfind("\n", 0) == 0; }

std::vector<std::string> Lines(const std::string& report) {
  std::vector<std::string> lines;
  std::size_t at = 1;
  while (at <= report.size()) {
    const std::size_t end = report.find('\n', at);
    lines.push_back(report.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The DLL as a host loads it, GPU monitoring on, over the host, a child that
// lives on and a child ended between two reports.
TEST(FakeModules, TheDllReportsTheScriptedMachine) {
  const zelkfake::ControlFn control = FakeControl();
  ASSERT_NE(control, nullptr);
  Child sleeper, ending;
  ASSERT_TRUE(sleeper.Start());
  ASSERT_TRUE(ending.Start());
  // A current kernel: the current documented sizes only.
  const zelkfake::Control machine{84, 64, {GetCurrentProcessId(), sleeper.info.dwProcessId, ending.info.dwProcessId}};
  control(&machine);

  MessageCapture& capture = MessageCapture::Get();
  capture.Clear();
  // The child is ended from the first report's callback, on the worker: it
  // has then run through every reading of that report, and the clean-up that
  // follows finds it gone.
  capture.SetHook([&ending](const std::string& message) {
    static bool ended = false;
    if (!ended && IsReport(message)) {
      ended = true;
      ending.End();
    }
  });
  SetEnvironmentVariableA("ZELKPERF_COLLECT_DEBUG", "3");
  zelkwintest::CollectorDll dll;
  ASSERT_NE(dll.init, nullptr);
  ASSERT_EQ(dll.init(nullptr, &MessageCapture::Callback, 1), 0);
  SetEnvironmentVariableA("ZELKPERF_COLLECT_DEBUG", nullptr);
  const CollectConfig config{3, 200};
  dll.configure(&config);
  const uint32_t pid = GetCurrentProcessId();
  const char* name = "gpuhost";
  dll.start(&pid, &name, 1);
  const int first = capture.WaitFor(IsReport, 0, std::chrono::seconds(60));
  ASSERT_GE(first, 0);
  const int second = capture.WaitFor(IsReport, static_cast<std::size_t>(first) + 1, std::chrono::seconds(60));
  ASSERT_GE(second, 0);
  dll.stop();
  dll.uninit();
  capture.SetHook(nullptr);

  const std::vector<std::string> messages = capture.Messages();
  const std::vector<std::string> bodies = zelktest::Bodies(messages);
  auto has = [&bodies](const std::string& line) {
    for (const std::string& b : bodies) {
      if (b == line) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("GPU monitoring enabled: success"));
  // Discovery as the stand-ins script it: DXGI index 0 and 2 registered (1 is
  // the software renderer), location "PCI bus 3, device 0, function 0" as
  // function:bus:device, the NVIDIA adapter on NUMA node 1.
  EXPECT_TRUE(has("gpu index: 0, local: 00:00:02, numa node: 0, luid: 0-  4097"));
  EXPECT_TRUE(has("gpu index: 2, local: 00:03:00, numa node: 1, luid: 0-  8194"));
  EXPECT_TRUE(has("ZBNtGdiDdDDIOpenAdapterFromLuid failed, status: 0xc0000001"));
  EXPECT_TRUE(has("ZBNtGdiDdDDIQueryStatistics node failed, status: 0xc0000022"));
  char gone[96];
  std::snprintf(gone, sizeof(gone), "Child process PID=%lu (", static_cast<unsigned long>(ending.info.dwProcessId));
  bool reported_gone = false;
  for (const std::string& b : bodies)
    reported_gone |= b.rfind(gone, 0) == 0 && b.find("no longer exists") != std::string::npos;
  EXPECT_TRUE(reported_gone);

  // Each tick: the Intel then the NVIDIA adapter (ascending LUID), and the
  // host's 3D share on the NVIDIA adapter, its children's included.
  const std::regex tick(
      "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} CPU\\[[0-9,]+ T:[ 0-9]{2,3}%\\] IA\\[40,10,96M\\] NV\\[50,20,8192M\\] "
      "gpuhost\\[ *[0-9]+\\.[0-9]%,([ 0-9]{1,3}\\.[0-9])%\\] MEM\\[.*\\] DISK\\[.*\\]");
  const char* shares[2][3] = {
      {" 0.0", "35.0", "35.0"},  // first readings of the processes, then 20 + 10 + 5
      {"30.0", "30.0", "30.0"},  // the ended child dropped: 20 + 10
  };
  const int reports[2] = {first, second};
  for (int r = 0; r < 2; ++r) {
    const std::vector<std::string> lines = Lines(zelktest::Body(messages[static_cast<std::size_t>(reports[r])]));
    ASSERT_EQ(lines.size(), 3u) << zelktest::Body(messages[static_cast<std::size_t>(reports[r])]);
    for (int t = 0; t < 3; ++t) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[t], m, tick)) << "report " << r + 1 << ", tick " << t + 1 << ": " << lines[t];
      EXPECT_EQ(m[1].str(), shares[r][t]) << "report " << r + 1 << ", tick " << t + 1 << ": " << lines[t];
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--child") == 0) {
    Sleep(120000);
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--expect-version") == 0) {
      std::sscanf(argv[i + 1], "%u.%u", &g_expect_major, &g_expect_minor);
    }
  }
  return RUN_ALL_TESTS();
}
