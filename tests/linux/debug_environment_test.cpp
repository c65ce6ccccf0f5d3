// ZELKPERF_COLLECT_DEBUG at Init: the debug-output log's messages reach the
// collector's log with the usual prefix; unset, they stay invisible.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/debug_log.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "fake_graphics.h"
#include "message_capture.h"

namespace zelkperf {
namespace {

using zelktest::MessageCapture;

std::vector<std::string> InitWithGpu(const char* level) {
  if (level != nullptr) {
    setenv(kDebugEnvironmentVariable, level, 1);
  } else {
    unsetenv(kDebugEnvironmentVariable);
  }
  zelktest::FakeGraphics fake;  // no display interface: discovery reports its failure
  MessageCapture::Get().Clear();
  {
    PerfCollector collector;
    EXPECT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, true));
    collector.Uninit();
  }
  unsetenv(kDebugEnvironmentVariable);
  auto messages = MessageCapture::Get().Messages();
  MessageCapture::Get().Clear();
  return messages;
}

TEST(DebugEnvironment, ALevelWritesTheGpuDiagnosticsIntoTheLog) {
  const auto messages = InitWithGpu("1");
  const auto bodies = zelktest::Bodies(messages);
  const auto diagnostic = std::find(bodies.begin(), bodies.end(), "failed to GetAdapterInformation");
  ASSERT_NE(diagnostic, bodies.end());
  const auto result = std::find(bodies.begin(), bodies.end(), "GPU monitoring enabled: failed");
  ASSERT_NE(result, bodies.end());
  EXPECT_LT(diagnostic, result);
  EXPECT_EQ(messages[static_cast<std::size_t>(diagnostic - bodies.begin())].rfind("[", 0), 0u);
  // Uninit removed the sink again.
  EXPECT_EQ(zelkbase::utils::GetDebugLog().GetSink(), nullptr);
  EXPECT_EQ(zelkbase::utils::GetDebugLog().GetMaxLevel(), zelkbase::utils::DebugLog::kInitialMaxLevel);
}

TEST(DebugEnvironment, UnsetOrNotALevelChangesNothing) {
  for (const char* level : {static_cast<const char*>(nullptr), "", "0", "9", "yes"}) {
    const auto bodies = zelktest::Bodies(InitWithGpu(level));
    EXPECT_EQ(std::find(bodies.begin(), bodies.end(), "failed to GetAdapterInformation"), bodies.end())
        << (level ? level : "unset");
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "GPU monitoring enabled: failed"), bodies.end());
  }
}

}  // namespace
}  // namespace zelkperf
