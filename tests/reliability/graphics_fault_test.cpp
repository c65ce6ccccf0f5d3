// Fault injection through the five graphics slots, over a fake NVIDIA adapter:
// each entry point in turn fails from Init on, fails only once collection
// runs, or (for the two queries) answers with garbage. The collector keeps
// ticking and reporting, and Stop and Uninit end it as usual.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include "zelkperf_collect/core/perf_collector.h"
#include "fake_graphics.h"
#include "zelkperf_collect/gpu/kernel_graphics.h"
#include "message_capture.h"
#include "reliability.h"

namespace zelkperf {
namespace {

namespace d3dkmt = zelkplat::d3dkmt;
using zelktest::MessageCapture;

// Each wrapper below compares the chosen value with its own, so kNone matches none of them and all
// calls pass straight through to the fake.
enum class Entry { kClose, kOpenByName, kOpenByLuid, kQueryInfo, kQueryStatistics, kNone };
// Read by the two query wrappers alone; closing and opening can fail but have no garbage answer.
enum class Fault { kFail, kGarbage };

constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001u);

// Atomic because the test switches the fault while the collector's worker may be inside a wrapper.
std::atomic<Entry> g_entry{Entry::kNone};
std::atomic<Fault> g_fault{Fault::kFail};
// Taken and raised by one on every Scribble, so two garbage answers in a row differ while the
// sequence still follows from the starting seed.
std::atomic<std::uint64_t> g_garbage_seed{1};
// Must be filled before the wrappers are installed, since each of them calls through it.
KernelGraphicsThunks g_real;  // the fake's own entry points

void Scribble(void* data, std::size_t size) {
  if (data == nullptr) return;
  std::mt19937_64 random(g_garbage_seed.fetch_add(1));
  auto* bytes = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(random());
}

bool Hit(Entry e) { return g_entry.load() == e; }

NTSTATUS WINAPI Close(const d3dkmt::D3DKMT_CLOSEADAPTER* args) {
  const NTSTATUS status = g_real.close_adapter(args);  // the handle is released all the same
  return Hit(Entry::kClose) ? kUnsuccessful : status;
}
// When it fails, the fake is not called at all, so the caller's argument structure comes back as
// it was passed in.
NTSTATUS WINAPI OpenByName(d3dkmt::D3DKMT_OPENADAPTERFROMDEVICENAME* args) {
  return Hit(Entry::kOpenByName) ? kUnsuccessful : g_real.open_adapter_from_device_name(args);
}
NTSTATUS WINAPI OpenByLuid(d3dkmt::D3DKMT_OPENADAPTERFROMLUID* args) {
  return Hit(Entry::kOpenByLuid) ? kUnsuccessful : g_real.open_adapter_from_luid(args);
}
// Garbage keeps the status of the fake's answer: the caller is told of success and finds random
// bytes over the full size it asked for.
NTSTATUS WINAPI QueryInfo(const d3dkmt::D3DKMT_QUERYADAPTERINFO* args) {
  if (!Hit(Entry::kQueryInfo)) return g_real.query_adapter_info(args);
  if (g_fault.load() == Fault::kFail) return kUnsuccessful;
  const NTSTATUS status = g_real.query_adapter_info(args);
  Scribble(args->pPrivateDriverData, args->PrivateDriverDataSize);
  return status;
}
// Garbage covers the result part only; the fields that say what was asked stay intact.
NTSTATUS WINAPI QueryStatistics(d3dkmt::D3DKMT_QUERYSTATISTICS* args) {
  if (!Hit(Entry::kQueryStatistics)) return g_real.query_statistics(args);
  if (g_fault.load() == Fault::kFail) return kUnsuccessful;
  const NTSTATUS status = g_real.query_statistics(args);
  Scribble(&args->QueryResult, sizeof(args->QueryResult));
  return status;
}

bool IsReport(const std::string& message) { return zelktest::Body(message).rfind("\n", 0) == 0; }

// Counts from the messages present at the call, so an earlier report never satisfies it. Returns
// the message's index, or a negative number when none came within 30 seconds.
int NextReport() {
  return MessageCapture::Get().WaitFor(IsReport, MessageCapture::Get().Messages().size(), std::chrono::seconds(30));
}

TEST(GraphicsFaultsMachine, EveryEntryPointFailingInTurn) {
  auto random = zelktest::SeededRandom("GraphicsFaultsMachine");
  g_garbage_seed.store(random());
  zelktest::FakeGraphics fake;
  zelktest::FakeAdapter& nvidia = fake.AddAdapter(1, 0, 22);
  zelktest::FakeNode node;
  node.engine_type = d3dkmt::DXGK_ENGINE_TYPE_3D;
  nvidia.nodes = {node};
  nvidia.segments = {zelktest::FakeSegment{1024ull << 20, 0, 0}};
  zelktest::FakeInterface interface;
  interface.path = zelktest::Wide("nvidia");
  // The interface and the description below both carry this adapter's LUID, so all three stand for
  // one device.
  interface.luid = nvidia.luid;
  interface.instance_id = interface.path;
  interface.location = zelktest::Wide("PCI bus 1, device 0, function 0");
  fake.interfaces.push_back(interface);
  fake.descriptions = {zelktest::FakeGraphics::Description("NVIDIA RTX", 0x10DE, nvidia.luid, 4096ull << 20)};

  KernelGraphicsThunks& slots = GetKernelGraphicsThunks();
  // The copy has to come before the assignments below: taken after them, g_real would hold the
  // wrappers and each would call itself without end.
  g_real = slots;
  slots.close_adapter = &Close;
  slots.open_adapter_from_device_name = &OpenByName;
  slots.open_adapter_from_luid = &OpenByLuid;
  slots.query_adapter_info = &QueryInfo;
  slots.query_statistics = &QueryStatistics;

  const struct {
    Entry entry;
    Fault fault;
    const char* name;
  } cases[] = {
      {Entry::kClose, Fault::kFail, "close"},
      {Entry::kOpenByName, Fault::kFail, "open by device name"},
      {Entry::kOpenByLuid, Fault::kFail, "open by LUID"},
      {Entry::kQueryInfo, Fault::kFail, "adapter info"},
      {Entry::kQueryInfo, Fault::kGarbage, "adapter info, garbage"},
      {Entry::kQueryStatistics, Fault::kFail, "statistics"},
      {Entry::kQueryStatistics, Fault::kGarbage, "statistics, garbage"},
  };
  for (const auto& c : cases) {
    // Seven cases at two moments make 14 runs, each with a collector of its own.
    for (const bool from_init : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (from_init ? ", from Init on" : ", while collecting"));
      MessageCapture::Get().Clear();
      // Stored before the entry, so a wrapper that finds itself chosen also finds the right kind
      // of fault.
      g_fault.store(c.fault);
      g_entry.store(from_init ? c.entry : Entry::kNone);
      {
        PerfCollector collector;
        const CollectConfig quick{2, 10};
        collector.Configure(&quick);
        ASSERT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, true));
        const std::uint32_t pid = GetCurrentProcessId();
        const char* name = "self";
        collector.Start(&pid, &name, 1);
        ASSERT_TRUE(collector.collecting_for_test());
        EXPECT_GE(NextReport(), 0);
        // Changes nothing in a run that had the fault from Init on; in the other, collection has
        // already given one report with every call working.
        g_entry.store(c.entry);
        EXPECT_GE(NextReport(), 0);
        // The first report after the switch may include work done before it, so a second one is
        // awaited.
        EXPECT_GE(NextReport(), 0);
        collector.Stop();
        collector.Uninit();
        EXPECT_FALSE(collector.initialized_for_test());
      }
      // Lifted only after Uninit, so the shutdown too runs with the fault in force.
      g_entry.store(Entry::kNone);
      const auto bodies = zelktest::Bodies(MessageCapture::Get().Messages());
      // Expected even when the fault was there during Init: one failing entry point must not keep
      // GPU monitoring from being enabled.
      EXPECT_EQ(std::count_if(bodies.begin(), bodies.end(),
                              [](const std::string& b) { return b.rfind("GPU monitoring enabled: ", 0) == 0; }),
                1);
      // Whole bodies are compared here, and the Uninit that follows Stop must not log a second
      // one.
      EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "PerfCollector Stop"), 1);
    }
  }
  slots = g_real;  // the fake restores its own on the way out
  MessageCapture::Get().Clear();
}

}  // namespace
}  // namespace zelkperf
