// Two host threads in Start at once, through the DLL as a Windows host loads
// it: the host lives, one Start runs, the other is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "collector_dll.h"
#include "message_capture.h"

namespace {

using zelktest::MessageCapture;
using zelkwintest::CollectorDll;

TEST(ConcurrentStart, TheSecondStartIsRefused) {
  CollectorDll dll;
  ASSERT_NE(dll.init, nullptr) << "cannot load the collector DLL";
  MessageCapture::Get().Clear();
  ASSERT_EQ(dll.init(nullptr, &MessageCapture::Callback, 0), 0);
  const CollectConfig quick{1, 100};
  dll.configure(&quick);
  const uint32_t pid = GetCurrentProcessId();
  const char* name = "self";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    MessageCapture::Get().Clear();
    std::atomic<int> waiting{2};
    auto host = [&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      dll.start(&pid, &name, 1);
    };
    std::thread a(host), b(host);
    a.join();
    b.join();
    dll.stop();
    const auto bodies = zelktest::Bodies(MessageCapture::Get().Messages());
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "PerfCollector Start"), 1);
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "PerfCollector Stop"), 1);
  }
  dll.uninit();
}

}  // namespace
