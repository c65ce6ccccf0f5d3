// Hostile host input: odd process lists, callbacks that are slow or call back
// in, log paths that cannot be files, few descriptors left, a worker thread
// the system refuses, and a log on a file system that fills up. The host keeps
// running and the collector gives the documented result.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "message_capture.h"
#include "reliability.h"
#include "temp_dir.h"

namespace zelkperf {
namespace {

using zelktest::Bodies;
using zelktest::CountWith;
using zelktest::IsReport;
using zelktest::MessageCapture;
using zelktest::NextReport;
using zelktest::TakeBodies;

class HostileInputMachine : public ::testing::Test {
 protected:
  void SetUp() override { MessageCapture::Get().Clear(); }
  void TearDown() override {
    MessageCapture::Get().SetHook(nullptr);
    collector.Uninit();
    PerfCollector::SetWorkerThreadCreatorForTesting(nullptr);
    MessageCapture::Get().Clear();
  }
  void InitQuick(std::int32_t print_interval = 2, std::int32_t interval_ms = 20) {
    const CollectConfig config{print_interval, interval_ms};
    collector.Configure(&config);
    ASSERT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, false));
  }

  PerfCollector collector;
  const std::uint32_t self = GetCurrentProcessId();
};

TEST_F(HostileInputMachine, OddProcessListsStartAndKeepTicking) {
  static const char* const kNames[] = {"first", "100% %s %n %d", "\xff\xc0\x80 not utf-8", nullptr, ""};
  std::vector<std::uint32_t> many(10000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 0x7fff0000u + static_cast<std::uint32_t>(i);
  std::vector<const char*> many_names(many.size(), "absent");
  many[5000] = self;

  const std::uint32_t self_twice[] = {self, self};
  const std::uint32_t with_zero[] = {0, self};
  const struct {
    const char* what;
    const std::uint32_t* pids;
    const char* const* names;
    std::int32_t count;
    int main_processes;  // in the summary line
  } cases[] = {
      {"null arrays, positive count", nullptr, nullptr, 5, 0},
      {"null names, positive count", self_twice, nullptr, 2, 0},
      {"negative count", self_twice, kNames, -3, 0},
      {"own PID twice", self_twice, kNames, 2, 1},
      {"PID 0", with_zero, kNames, 2, 2},
      {"percent signs and invalid UTF-8", self_twice, kNames + 1, 2, 1},
      {"null and empty names", self_twice, kNames + 3, 2, 1},
      {"10,000 PIDs", many.data(), many_names.data(), static_cast<std::int32_t>(many.size()), 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InitQuick();
    collector.Start(c.pids, c.names, c.count);
    ASSERT_TRUE(collector.collecting_for_test());
    EXPECT_TRUE(NextReport());
    collector.Stop();
    const auto bodies = TakeBodies();
    const std::string summary = "perfCollect start with main process num=" + std::to_string(c.main_processes) + ",";
    EXPECT_EQ(CountWith(bodies, summary), 1u);
    EXPECT_EQ(CountWith(bodies, "PerfCollector Stop"), 1u);
    collector.Uninit();
  }
}

TEST_F(HostileInputMachine, NamesArePrintedLiterally) {
  InitQuick();
  const char* names[] = {"100% %s %n", "\xff\xfe"};
  const std::uint32_t pids[] = {self, 0x7ffffff1u};
  collector.Start(pids, names, 2);
  collector.Stop();
  const auto bodies = TakeBodies();
  EXPECT_EQ(CountWith(bodies, "Added main process: PID=" + std::to_string(self) + ", Name=100% %s %n"), 1u);
  EXPECT_EQ(CountWith(bodies, "Name=\xff\xfe"), 1u);
}

// Re-enters the library from the callback on whichever thread emits: Configure
// is welcome anywhere, Stop and Uninit on the worker thread are ignored.
std::atomic<PerfCollector*> g_reentered{nullptr};
std::atomic<int> g_reentries{0};
thread_local int t_depth = 0;
void ReenteringCallback(const char* message) {
  MessageCapture::Callback(message);
  PerfCollector* c = g_reentered.load();
  if (c == nullptr || t_depth > 0) return;  // one level: Configure logs a message of its own
  ++t_depth;
  const CollectConfig same{0, 0};
  c->Configure(&same);
  if (IsReport(message)) {
    c->Stop();
    c->Uninit();
  }
  g_reentries.fetch_add(1);
  --t_depth;
}

TEST_F(HostileInputMachine, CallbackThatCallsBackInFromBothThreads) {
  const CollectConfig config{1, 10};
  collector.Configure(&config);
  g_reentered.store(&collector);
  ASSERT_TRUE(collector.Init(nullptr, &ReenteringCallback, false));
  collector.Start(&self, nullptr, 0);
  EXPECT_TRUE(NextReport());
  EXPECT_TRUE(NextReport());
  // Reports on the worker went on despite Stop and Uninit from inside them.
  EXPECT_TRUE(collector.collecting_for_test());
  collector.Stop();
  g_reentered.store(nullptr);
  EXPECT_FALSE(collector.collecting_for_test());
  EXPECT_GT(g_reentries.load(), 2);
}

TEST_F(HostileInputMachine, SlowCallbackDelaysOnlyTheWorker) {
  InitQuick(1, 10);
  MessageCapture::Get().SetHook([](const std::string& message) {
    if (IsReport(message)) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  });
  collector.Start(&self, nullptr, 0);
  EXPECT_TRUE(NextReport());
  // Configure from the host while the worker sits in the slow callback.
  const CollectConfig same{0, 0};
  for (int i = 0; i < 20; ++i) collector.Configure(&same);
  collector.Stop();
  EXPECT_FALSE(collector.collecting_for_test());
  EXPECT_EQ(CountWith(TakeBodies(), "PerfCollector Stop"), 1u);
}

TEST_F(HostileInputMachine, LogPathsThatCannotBeFilesFailInitWithTheirMessage) {
  zelktest::TempDir dir;
  std::ofstream(dir.File("plain")) << "x";
  std::filesystem::create_directories(dir.File("a-directory"));
  const std::string cases[] = {dir.File("a-directory"), dir.File("plain/below-a-file.log"),
                               dir.File("plain/deeper/still.log")};
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    const auto wide = zelkbase::utils::AnsiToWide(path);
    EXPECT_FALSE(collector.Init(wide.c_str(), &MessageCapture::Callback, false));
    EXPECT_FALSE(collector.initialized_for_test());
    const auto bodies = TakeBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].rfind("Failed to open log file " + path, 0), 0u) << bodies[0];
  }
  // The host goes on: a later Init with a good path works.
  const auto good = zelkbase::utils::AnsiToWide(dir.File("ok.log"));
  EXPECT_TRUE(collector.Init(good.c_str(), &MessageCapture::Callback, false));
}

// The descriptor limit under which exactly `free_wanted` descriptor numbers are
// free: new descriptors take the lowest free number, so open ones above a gap
// would otherwise leave more room than asked for.
rlim_t LimitLeavingFree(int free_wanted) {
  int limit = 0;
  for (int free_below = 0; free_below < free_wanted; ++limit) {
    if (::fcntl(limit, F_GETFD) == -1 && errno == EBADF) ++free_below;
  }
  return static_cast<rlim_t>(limit);
}

// One collection of a few ticks at the given limit (none: the current one).
void CollectAFewTicks(PerfCollector& collector, std::uint32_t self, const zelkbase::utils::WString& path) {
  const CollectConfig config{1, 10};
  collector.Configure(&config);
  const bool initialized = collector.Init(path.c_str(), &MessageCapture::Callback, false);
  if (initialized) {
    collector.Start(&self, nullptr, 1);
    if (collector.collecting_for_test()) {
      const std::uint32_t ticks = collector.ticks_completed_for_test();
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (collector.ticks_completed_for_test() < ticks + 3 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_GE(collector.ticks_completed_for_test(), ticks + 3);
    }
    collector.Uninit();
  } else {
    // Without a descriptor for the file, Init says so.
    EXPECT_EQ(CountWith(Bodies(MessageCapture::Get().Messages()), "Failed to open log file"), 1u);
  }
}

TEST_F(HostileInputMachine, FewDescriptorsLeft) {
  zelktest::TempDir dir;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A sanitizer's runtime opens a pipe of its own to check an object's type
  // the first time it meets it, and then remembers the answer: one ordinary
  // collection first, so that it has met them all, and leave it its two.
  CollectAFewTicks(collector, self, zelkbase::utils::AnsiToWide(dir.File("warm.log")));
  const int open_now = zelktest::CountOpenDescriptors();
  ASSERT_GT(open_now, 0);
  // Which types a collection meets depends on its figures (a float that
  // needs the formatter's exact path): the pipe may still be needed while the
  // worker's own reads hold up to three descriptors (a directory walk of
  // /proc, a file in it, the next one), so leave it those as well.
  const int sanitizer_pipe = zelktest::kSanitized ? 2 + 3 : 0;
  // Room for the log file at most: every per-tick read then fails now and then.
  for (const int spare : {0, 1, 3}) {
    SCOPED_TRACE(spare);
    MessageCapture::Get().Clear();
    rlimit low = saved;
    low.rlim_cur = LimitLeavingFree(spare + sanitizer_pipe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    CollectAFewTicks(collector, self, zelkbase::utils::AnsiToWide(dir.File("fd" + std::to_string(spare) + ".log")));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  EXPECT_EQ(zelktest::CountOpenDescriptors(), open_now);
}

std::thread RefuseThread(PerfCollector*, void (*)(PerfCollector*)) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST_F(HostileInputMachine, WorkerThreadThatCannotBeCreated) {
  InitQuick();
  const long threads = zelktest::Threads();
  PerfCollector::SetWorkerThreadCreatorForTesting(&RefuseThread);
  collector.Start(&self, nullptr, 1);
  EXPECT_FALSE(collector.collecting_for_test());
  EXPECT_EQ(zelktest::Threads(), threads);
  auto bodies = TakeBodies();
  EXPECT_EQ(CountWith(bodies, "PerfCollector Start failed"), 1u);
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "PerfCollector Start"), 0);

  // Stop has nothing to do; a later Start with threads to spare works.
  collector.Stop();
  EXPECT_EQ(CountWith(TakeBodies(), "PerfCollector Stop"), 0u);
  PerfCollector::SetWorkerThreadCreatorForTesting(nullptr);
  collector.Start(&self, nullptr, 1);
  EXPECT_TRUE(collector.collecting_for_test());
  EXPECT_TRUE(NextReport());
  collector.Stop();
}

TEST_F(HostileInputMachine, LogThatFillsASmallFileSystem) {
  zelktest::TempDir dir;
  const std::string mount_point = dir.File("small");
  const zelktest::SmallTmpfs disk(mount_point, "size=16k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root and permission to mount a tmpfs";

  const auto path = zelkbase::utils::AnsiToWide(mount_point + "/collector.log");
  const CollectConfig config{1, 1};
  collector.Configure(&config);
  ASSERT_TRUE(collector.Init(path.c_str(), &MessageCapture::Callback, false));
  collector.Start(&self, nullptr, 1);
  ASSERT_TRUE(collector.collecting_for_test());
  // Reports keep coming until the file system is full, and after it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct statvfs fs {};
  bool full = false;
  while (std::chrono::steady_clock::now() < limit) {
    ASSERT_TRUE(NextReport());
    if (::statvfs(mount_point.c_str(), &fs) == 0 && fs.f_bavail == 0) {
      full = true;
      break;
    }
  }
  ASSERT_TRUE(full) << "the log never filled the file system";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(NextReport());
  collector.Stop();
  EXPECT_EQ(CountWith(TakeBodies(), "PerfCollector Stop"), 1u);
  collector.Uninit();
}

}  // namespace
}  // namespace zelkperf
