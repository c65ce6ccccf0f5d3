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

TEST(DebugEnvironmentMachine, ALevelWritesTheGpuDiagnosticsIntoTheLog) {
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

TEST(DebugEnvironmentMachine, UnsetOrNotALevelChangesNothing) {
  for (const char* level : {static_cast<const char*>(nullptr), "", "0", "9", "yes"}) {
    const auto bodies = zelktest::Bodies(InitWithGpu(level));
    EXPECT_EQ(std::find(bodies.begin(), bodies.end(), "failed to GetAdapterInformation"), bodies.end())
        << (level ? level : "unset");
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "GPU monitoring enabled: failed"), bodies.end());
  }
}

// The layer's GetEnvironmentVariableA, through which Init reads the level,
// answers as Windows does.
TEST(DebugEnvironment, TheLayerAnswersGetEnvironmentVariableAsWindowsDoes) {
  constexpr const char* kName = "ZELK_TEST_ENVIRONMENT_VALUE";
  const struct {
    const char* value;  // null: not set
    DWORD size;
    DWORD result;
    const char* buffer;  // what the buffer holds afterwards
  } cases[] = {
      {nullptr, 8, 0, "xxxxxxx"},    {"4", 8, 1, "4"}, {"", 8, 0, ""}, {"1234567", 8, 7, "1234567"},
      {"12345678", 8, 9, "xxxxxxx"},  // no room for the NUL: the room needed, buffer untouched
      {"123", 0, 4, "xxxxxxx"},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      setenv(kName, c.value, 1);
    } else {
      unsetenv(kName);
    }
    char buffer[8] = "xxxxxxx";
    SetLastError(7);
    EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, c.size), c.result) << (c.value ? c.value : "unset");
    EXPECT_STREQ(buffer, c.buffer) << (c.value ? c.value : "unset");
    if (c.value == nullptr) EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  }
  unsetenv(kName);
  EXPECT_EQ(GetEnvironmentVariableA(nullptr, nullptr, 0), 0u);
}

}  // namespace
}  // namespace zelkperf
