// Fault injection through the native-call seam: each call the collector makes
// fails, returns garbage, returns a cut record, or keeps asking for more room
// than it asked for before. The collector keeps ticking, reports on, shows the
// degraded figure its sampler gives for that failure, and recovers once the
// call answers again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "message_capture.h"
#include "reliability.h"

namespace zelkperf {
namespace {

using zelkbase::native::NativeCallSlots;
using zelkbase::native::PlatformSlots;
using zelkbase::native::Slots;
using zelktest::MessageCapture;
using namespace zelkplat::nt;

enum class Slot { kSystem, kSystemEx, kProcess, kPower };
enum class Mode { kNone, kFail, kGarbage, kTruncate, kGrowingMismatch, kEveryThirdCall };

constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001u);

// The fault in force; read by the fakes on whichever thread calls.
std::atomic<Mode> g_mode{Mode::kNone};
std::atomic<Slot> g_slot{Slot::kSystem};
std::atomic<ULONG> g_class{0};
std::atomic<ULONG> g_growth{0};
std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_garbage_seed{1};

bool Targeted(Slot slot, ULONG info_class) {
  const Mode mode = g_mode.load();
  if (mode == Mode::kNone) return false;
  if (mode == Mode::kEveryThirdCall) return g_calls.fetch_add(1) % 3 == 2;
  return g_slot.load() == slot && g_class.load() == info_class;
}

void Scribble(PVOID buffer, ULONG length) {
  if (buffer == nullptr) return;
  std::mt19937_64 random(g_garbage_seed.fetch_add(1));
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (ULONG i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(random());
}

// Applies the fault to one call, given how the real call went.
template <class Call>
NTSTATUS Apply(Slot slot, ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length, Call real) {
  if (!Targeted(slot, info_class)) return real(buffer, length, returned_length);
  switch (g_mode.load()) {
    case Mode::kFail:
    case Mode::kEveryThirdCall: return kStatusUnsuccessful;
    case Mode::kGarbage: {
      const NTSTATUS status = real(buffer, length, returned_length);
      if (NtSuccess(status))
        Scribble(buffer, returned_length != nullptr && *returned_length != 0 ? *returned_length : length);
      return status;
    }
    case Mode::kTruncate: {
      // The answer ends half-way, mid-record, the rest of the buffer left
      // as garbage, and the length says so.
      ULONG got = 0;
      const NTSTATUS status = real(buffer, length, &got);
      if (!NtSuccess(status)) return status;
      const ULONG kept = (got != 0 ? got : length) / 2 + 3;
      if (buffer != nullptr && kept < length) Scribble(static_cast<unsigned char*>(buffer) + kept, length - kept);
      if (returned_length != nullptr) *returned_length = kept;
      return status;
    }
    case Mode::kGrowingMismatch: {
      // Every answer wants more room than the one before.
      ULONG needed = 0;
      real(nullptr, 0, &needed);
      if (returned_length != nullptr)
        *returned_length = (needed != 0 ? needed : length) + g_growth.fetch_add(8192) + 8192;
      return kStatusInfoLengthMismatch;
    }
    case Mode::kNone: break;
  }
  return real(buffer, length, returned_length);
}

NTSTATUS FakeSystem(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length) {
  return Apply(Slot::kSystem, info_class, buffer, length, returned_length, [&](PVOID b, ULONG l, ULONG* r) {
    return PlatformSlots().query_system_information(info_class, b, l, r);
  });
}

NTSTATUS FakeSystemEx(ULONG info_class, PVOID input, ULONG input_length, PVOID buffer, ULONG length,
                      ULONG* returned_length) {
  return Apply(Slot::kSystemEx, info_class, buffer, length, returned_length, [&](PVOID b, ULONG l, ULONG* r) {
    return PlatformSlots().query_system_information_ex(info_class, input, input_length, b, l, r);
  });
}

NTSTATUS FakeProcess(HANDLE process, ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length) {
  return Apply(Slot::kProcess, info_class, buffer, length, returned_length, [&](PVOID b, ULONG l, ULONG* r) {
    return PlatformSlots().query_information_process(process, info_class, b, l, r);
  });
}

NTSTATUS FakePower(ULONG level, PVOID input, ULONG input_length, PVOID output, ULONG output_length) {
  ULONG unused = 0;
  return Apply(Slot::kPower, level, output, output_length, &unused, [&](PVOID b, ULONG l, ULONG*) {
    return PlatformSlots().power_information(level, input, input_length, b, l);
  });
}

bool IsReport(const std::string& message) { return zelktest::Body(message).rfind("\n", 0) == 0; }

class FaultInjectionMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageCapture::Get().Clear();
    g_mode.store(Mode::kNone);
    Slots() = NativeCallSlots{&FakeSystem, &FakeSystemEx, &FakeProcess, &FakePower};
  }
  void TearDown() override {
    collector->Uninit();
    g_mode.store(Mode::kNone);
    Slots() = PlatformSlots();
    MessageCapture::Get().Clear();
  }
  // The text of the next report, or empty when none came in time.
  std::string NextReport() {
    const std::size_t from = MessageCapture::Get().Messages().size();
    const int at = MessageCapture::Get().WaitFor(IsReport, from, std::chrono::seconds(30));
    return at < 0 ? std::string() : MessageCapture::Get().Messages()[static_cast<std::size_t>(at)];
  }
  bool Logged(const std::string& text) {
    for (const auto& m : MessageCapture::Get().Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Fresh for every case: samplers keep their last good figures across runs.
  std::unique_ptr<PerfCollector> collector = std::make_unique<PerfCollector>();
  const std::uint32_t self = GetCurrentProcessId();
  const char* self_name = "self";
};

struct Target {
  const char* name;
  Slot slot;
  ULONG info_class;
  const char* degraded;  // in every tick line while the call fails, or null
};

// Every native call the collector makes, with the figure a failure leaves.
const Target kTargets[] = {
    {"class 0 (basic)", Slot::kSystem, kSystemBasicInformation, nullptr},
    {"class 2 (performance)", Slot::kSystem, kSystemPerformanceInformation, " MEM[0.0/"},
    {"class 5 (process list)", Slot::kSystem, kSystemProcessInformation, nullptr},
    {"class 21 (file cache)", Slot::kSystem, kSystemFileCacheInformation, nullptr},
    {"class 107 (groups)", Slot::kSystemEx, kSystemLogicalProcessorAndGroupInformation, " CPU[-] "},
    {"class 8 (processor times)", Slot::kSystemEx, kSystemProcessorPerformanceInformation, " CPU[-] "},
    {"class 100 (distribution)", Slot::kSystemEx, kSystemProcessorPerformanceDistribution, nullptr},
    {"power level 46", Slot::kPower, kProcessorInformationEx, nullptr},
    {"process class 4 (times)", Slot::kProcess, kProcessTimes, " Proc[NoData]"},
};

TEST_F(FaultInjectionMachine, EveryCallFailingInTurnInEveryWay) {
  const Mode modes[] = {Mode::kFail, Mode::kGarbage, Mode::kTruncate, Mode::kGrowingMismatch};
  const char* const mode_names[] = {"fails", "garbage", "truncated", "growing length mismatch"};
  auto random = zelktest::SeededRandom("FaultInjection");
  g_garbage_seed.store(random());
  for (const Target& target : kTargets) {
    for (std::size_t m = 0; m < std::size(modes); ++m) {
      SCOPED_TRACE(std::string(target.name) + " " + mode_names[m]);
      MessageCapture::Get().Clear();
      collector = std::make_unique<PerfCollector>();
      g_slot.store(target.slot);
      g_class.store(target.info_class);
      g_growth.store(0);
      g_mode.store(modes[m]);
      const CollectConfig config{2, 5};
      collector->Configure(&config);
      ASSERT_TRUE(collector->Init(nullptr, &MessageCapture::Callback, false));
      collector->Start(&self, &self_name, 1);
      ASSERT_TRUE(collector->collecting_for_test());
      NextReport();
      const std::string faulty = NextReport();
      ASSERT_FALSE(faulty.empty()) << "no report while the call misbehaved";
      const bool refused = modes[m] == Mode::kFail || modes[m] == Mode::kGrowingMismatch;
      if (refused && target.degraded != nullptr) {
        EXPECT_NE(faulty.find(target.degraded), std::string::npos) << faulty;
      }
      if (refused && target.info_class == kSystemProcessInformation && target.slot == Slot::kSystem) {
        EXPECT_TRUE(Logged("Failed to get process information"));
      }
      // Once the call answers again, so do the figures. A tick that was under
      // way at the switch, and a first good reading without a baseline, may
      // still show the degraded figure, and on a busy machine more than one
      // window can pass before the worker sees the switch: wait for a report
      // that heals, within a bound.
      g_mode.store(Mode::kNone);
      std::string healed = NextReport();
      for (int report = 0; report < 8 && target.degraded != nullptr && !healed.empty() &&
                           healed.find(target.degraded) != std::string::npos;
           ++report) {
        healed = NextReport();
      }
      ASSERT_FALSE(healed.empty());
      if (target.degraded != nullptr) {
        EXPECT_EQ(healed.find(target.degraded), std::string::npos) << healed;
      }
      collector->Stop();
      collector->Uninit();
    }
  }
}

TEST_F(FaultInjectionMachine, EveryThirdCallFailingAcrossAllCalls) {
  g_calls.store(0);
  g_mode.store(Mode::kEveryThirdCall);
  const CollectConfig config{3, 2};
  collector->Configure(&config);
  ASSERT_TRUE(collector->Init(nullptr, &MessageCapture::Callback, false));
  collector->Start(&self, &self_name, 1);
  const std::uint32_t ticks = collector->ticks_completed_for_test();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(NextReport().empty());
  EXPECT_GE(collector->ticks_completed_for_test(), ticks + 10);
  collector->Stop();
}

}  // namespace
}  // namespace zelkperf
