// The samplers' wiring through the collector's lifecycle, seen from the
// layer's handle table: a process registered at Start holds handles (the
// processor sampler's and, with GPU monitoring, the adapter collector's) until
// the collector lets it go.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "zelkperf_collect/core/perf_collector.h"
#include "platform/linux/toolkit/handles.h"
#include "fake_graphics.h"
#include "message_capture.h"

namespace zelkperf {
namespace {

using zelktest::FakeAdapter;
using zelktest::FakeGraphics;
using zelktest::MessageCapture;
namespace d3dkmt = zelkplat::d3dkmt;

std::thread RefuseThread(PerfCollector*, void (*)(PerfCollector*)) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

bool HandleHeldFor(std::uint32_t pid) {
  zelkplat::linux_layer::internal::ProcessObject process;
  std::uint8_t seen = 0;
  return zelkplat::linux_layer::internal::FindHeldProcess(pid, process, seen);
}

// One NVIDIA adapter with a 3D node, so that GPU monitoring comes up and this
// process is registered with the adapter collector too.
void OneAdapter(FakeGraphics& fake) {
  FakeAdapter& adapter = fake.AddAdapter(1, 0, 22);
  zelktest::FakeNode node;
  node.engine_type = d3dkmt::DXGK_ENGINE_TYPE_3D;
  adapter.nodes = {node};
  zelktest::FakeInterface display;
  display.path = zelktest::Wide("nvidia");
  display.luid = adapter.luid;
  display.instance_id = display.path;
  display.location = zelktest::Wide("PCI bus 1, device 0, function 0");
  fake.interfaces.push_back(display);
  fake.descriptions = {FakeGraphics::Description("NVIDIA RTX", 0x10DE, adapter.luid, 4096ull << 20)};
}

// A sleeping child to monitor (this process's own handle is the
// pseudo-handle, which the table does not hold).
class Sleeper {
 public:
  Sleeper() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Sleeper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

TEST(SamplerWiringLifecycleMachine, StartWhoseWorkerCannotBeCreatedLetsEveryProcessGo) {
  for (const bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "GPU monitoring on" : "GPU monitoring off");
    FakeGraphics fake;
    OneAdapter(fake);
    MessageCapture::Get().Clear();
    Sleeper sleeper;
    ASSERT_GT(sleeper.pid(), 0u);
    const std::uint32_t self = sleeper.pid();
    const char* const names[] = {"sleeper"};
    {
      PerfCollector collector;
      const CollectConfig quick{2, 20};
      collector.Configure(&quick);
      ASSERT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, gpu));
      EXPECT_FALSE(HandleHeldFor(self));

      PerfCollector::SetWorkerThreadCreatorForTesting(&RefuseThread);
      collector.Start(&self, names, 1);
      PerfCollector::SetWorkerThreadCreatorForTesting(nullptr);
      EXPECT_FALSE(collector.collecting_for_test());
      EXPECT_FALSE(HandleHeldFor(self));

      // A Start that works holds them until Stop.
      collector.Start(&self, names, 1);
      EXPECT_TRUE(collector.collecting_for_test());
      EXPECT_TRUE(HandleHeldFor(self));
      collector.Stop();
      EXPECT_FALSE(HandleHeldFor(self));
      collector.Uninit();
    }
    MessageCapture::Get().Clear();
  }
}

}  // namespace
}  // namespace zelkperf
