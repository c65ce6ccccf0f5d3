// GPU monitoring through the collector's lifecycle, on fake graphics: Init's
// result line, the preferred adapter's process registration, the report's GPU
// segment and process part, and the tear-down.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "zelkperf_collect/core/perf_collector.h"
#include "fake_graphics.h"
#include "message_capture.h"

namespace zelkperf {
namespace {

using zelktest::FakeAdapter;
using zelktest::FakeGraphics;
using zelktest::MessageCapture;
namespace d3dkmt = zelkplat::d3dkmt;

bool IsReport(const std::string& message) { return zelktest::Body(message).rfind("\n", 0) == 0; }

// Runs one short collection over this process and returns every body.
std::vector<std::string> RunOnce(bool enable_gpu, std::vector<std::string>& reports) {
  MessageCapture::Get().Clear();
  {
    PerfCollector collector;
    const CollectConfig quick{2, 100};
    collector.Configure(&quick);
    EXPECT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, enable_gpu));
    const std::uint32_t pid = GetCurrentProcessId();
    const char* name = "self";
    collector.Start(&pid, &name, 1);
    EXPECT_GE(MessageCapture::Get().WaitFor(IsReport, 0, std::chrono::seconds(30)), 0);
    collector.Uninit();
  }
  const auto messages = MessageCapture::Get().Messages();
  MessageCapture::Get().Clear();
  for (const auto& m : messages) {
    if (IsReport(m)) reports.push_back(zelktest::Body(m));
  }
  return zelktest::Bodies(messages);
}

bool Has(const std::vector<std::string>& bodies, const std::string& text) {
  return std::find(bodies.begin(), bodies.end(), text) != bodies.end();
}

TEST(GpuLifecycleMachine, NoAdapterMeansFailedAndNoGpuSegment) {
  FakeGraphics fake;  // an empty display-interface list
  std::vector<std::string> reports;
  const auto bodies = RunOnce(true, reports);
  EXPECT_TRUE(Has(bodies, "GPU monitoring enabled: failed"));
  ASSERT_FALSE(reports.empty());
  for (const auto& report : reports) {
    EXPECT_FALSE(std::regex_search(report, std::regex(R"( (NV|AMD|IA|GPU)\[\d+,\d+,\d+M\])"))) << report;
    EXPECT_TRUE(std::regex_search(report, std::regex(R"( self\[ *[0-9]+\.[0-9]%\])"))) << report;
  }
}

TEST(GpuLifecycleMachine, ThePreferredAdapterIsSampledAndReported) {
  FakeGraphics fake;
  FakeAdapter& intel = fake.AddAdapter(2, 0, 21);
  FakeAdapter& nvidia = fake.AddAdapter(1, 0, 22);
  for (FakeAdapter* a : {&intel, &nvidia}) {
    zelktest::FakeNode node;
    node.engine_type = d3dkmt::DXGK_ENGINE_TYPE_3D;
    a->nodes = {node};
    a->segments = {zelktest::FakeSegment{1024ull << 20, 0, 0}};
    zelktest::FakeInterface i;
    i.path = zelktest::Wide(a == &intel ? "intel" : "nvidia");
    i.luid = a->luid;
    i.instance_id = i.path;
    i.location = zelktest::Wide("PCI bus 1, device 0, function 0");
    fake.interfaces.push_back(i);
  }
  fake.descriptions = {FakeGraphics::Description("Intel UHD", 0x8086, intel.luid, 2048ull << 20),
                       FakeGraphics::Description("NVIDIA RTX", 0x10DE, nvidia.luid, 4096ull << 20)};
  std::vector<std::string> reports;
  const auto bodies = RunOnce(true, reports);
  EXPECT_TRUE(Has(bodies, "GPU monitoring enabled: success"));
  ASSERT_FALSE(reports.empty());
  for (const auto& report : reports) {
    // Adapters in key order; this process's 3D share on the NVIDIA adapter.
    EXPECT_NE(report.find(" NV[00,00,3072M] IA[00,00,1024M] self["), std::string::npos) << report;
    EXPECT_TRUE(std::regex_search(report, std::regex(R"( self\[ *[0-9]+\.[0-9]%, 0\.0%\])"))) << report;
  }
  // Only the preferred adapter's nodes are asked about the process.
  for (HANDLE handle : fake.process_handles_seen) EXPECT_NE(handle, nullptr);
  EXPECT_FALSE(fake.process_handles_seen.empty());
  EXPECT_EQ(fake.closed.size(), 2u + 2u);  // discovery's opens, then Uninit's two adapters
  EXPECT_FALSE(fake.dirty_query_seen);
}

}  // namespace
}  // namespace zelkperf
