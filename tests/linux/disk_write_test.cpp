// The reports' write rate on this machine: while the host tool's writer
// writes and syncs in the current directory, the W: figures of the tick lines,
// times each tick's length, add up to what the whole disks of /proc/diskstats
// counted as written over the same ticks.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "message_capture.h"

extern char** environ;

namespace zelkperf {
namespace {

namespace fs = std::filesystem;

bool IsPhysicalName(const std::string& name) {
  for (const char* prefix : {"loop", "ram", "zram", "dm-", "md"}) {
    if (name.rfind(prefix, 0) == 0) return false;
  }
  return true;
}

// Whole disks as the test sees them: /sys/block entries that are not
// virtual and not built on other devices.
bool IsWholeDisk(const std::string& name) {
  const fs::path dir = fs::path("/sys/block") / name;
  std::error_code ec;
  if (!IsPhysicalName(name) || !fs::exists(dir, ec)) return false;
  return !fs::exists(dir / "slaves", ec) || fs::is_empty(dir / "slaves", ec);
}

// Bytes written to whole disks since boot (sectors written x 512).
std::uint64_t WholeDiskBytesWritten() {
  std::ifstream in("/proc/diskstats");
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    unsigned major = 0, minor = 0;
    std::string name;
    std::uint64_t f[7] = {};
    if (!(s >> major >> minor >> name)) continue;
    for (auto& v : f) s >> v;
    if (s && IsWholeDisk(name)) total += f[6] * 512u;
  }
  return total;
}

// Why the current directory's writes would not be counted, or "" when they are.
std::string NotOnACountedDisk() {
  struct stat st {};
  if (::stat(".", &st) != 0) return "cannot stat the current directory";
  if (major(st.st_dev) == 0) return "the current directory is not on a block device";
  const std::string link =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::error_code ec;
  fs::path device = fs::canonical(link, ec);
  if (ec) return "no " + link;
  if (fs::exists(device / "partition", ec)) device = device.parent_path();
  const std::string name = device.filename().string();
  if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) {
    return "the current directory is on " + name + ", which is not counted";
  }
  return "";
}

struct Tick {
  double write_mb_per_s = 0;     // the W: figure of its tick line
  std::uint64_t disk_bytes = 0;  // whole-disk bytes written when the collector read its counters
  double read_s = 0;             // when it read them, monotonic seconds
};

// The W: figure of a one-line report ("\nhh:mm:ss.mmm ... DISK[R:x.xMB/s W:y.yMB/s]").
bool ParseWriteRate(const std::string& body, double& out) {
  const std::size_t disk = body.find(" DISK[R:");
  const std::size_t w = disk == std::string::npos ? disk : body.find(" W:", disk);
  if (w == std::string::npos) return false;
  out = std::strtod(body.c_str() + w + 3, nullptr);
  return true;
}

// The moment each tick reads the I/O counters: a pass-through of the native
// call that reads /proc/diskstats itself just before the first class-2 query
// of a tick (the layer reads its files at that call and serves the tick's
// later calls from that reading). Other processes' bursts then fall in the
// same window for both figures, and the tick length is the time between the
// readings that the rate divides by, not the tick line's stamp, which is taken
// before the processor step, whose length varies on a loaded machine.
struct CounterReads {
  std::mutex lock;
  bool tick_open = false;
  std::uint64_t disk_bytes = 0;
  double read_s = 0;
};
CounterReads g_reads;
zelkbase::native::QuerySystemInformationFn g_platform_query = nullptr;

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

NTSTATUS RecordingQuery(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned) {
  if (info_class == zelkplat::nt::kSystemPerformanceInformation) {
    std::lock_guard<std::mutex> guard(g_reads.lock);
    if (!g_reads.tick_open) {
      g_reads.tick_open = true;
      g_reads.read_s = MonotonicSeconds();
      g_reads.disk_bytes = WholeDiskBytesWritten();
    }
  }
  return g_platform_query(info_class, buffer, length, returned);
}

TEST(DiskWriteMachine, WriteRateAccountsForTheWriter) {
  const std::string reason = NotOnACountedDisk();
  if (!reason.empty()) GTEST_SKIP() << reason;

  std::mutex lock;
  std::condition_variable changed;
  std::vector<Tick> ticks;
  zelktest::MessageCapture::Get().Clear();
  g_platform_query = zelkbase::native::PlatformSlots().query_system_information;
  zelkbase::native::Slots().query_system_information = &RecordingQuery;
  zelktest::MessageCapture::Get().SetHook([&](const std::string& message) {
    Tick t;
    if (!ParseWriteRate(message, t.write_mb_per_s)) return;
    {
      std::lock_guard<std::mutex> guard(g_reads.lock);
      if (!g_reads.tick_open) return;
      g_reads.tick_open = false;  // the next class-2 query opens the next tick
      t.disk_bytes = g_reads.disk_bytes;
      t.read_s = g_reads.read_s;
    }
    std::lock_guard<std::mutex> guard(lock);
    ticks.push_back(t);
    changed.notify_all();
  });
  auto wait_for_ticks = [&](std::size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [&] { return ticks.size() >= count; });
  };

  constexpr std::uint64_t kWritten = 200ull << 20;
  PerfCollector collector;
  ASSERT_TRUE(collector.Init(nullptr, &zelktest::MessageCapture::Callback, false));
  const CollectConfig every_tick{1, 100};  // a one-line report per tick
  collector.Configure(&every_tick);
  const std::uint32_t self = GetCurrentProcessId();
  const char* name = "test";
  collector.Start(&self, &name, 1);
  ASSERT_TRUE(wait_for_ticks(2, std::chrono::seconds(30)));

  pid_t writer = 0;
  const char* argv[] = {ZELK_HOST_TOOL, "--child", "writer", "0", "-1", nullptr};
  ASSERT_EQ(::posix_spawn(&writer, ZELK_HOST_TOOL, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  bool counted = false;
  {
    std::unique_lock<std::mutex> guard(lock);
    counted = changed.wait_for(guard, std::chrono::seconds(120),
                               [&] { return ticks.back().disk_bytes - ticks.front().disk_bytes >= kWritten; });
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  // Two more ticks, so that the last writes are inside the window.
  std::size_t seen = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    seen = ticks.size();
  }
  ASSERT_TRUE(wait_for_ticks(seen + 2, std::chrono::seconds(30)));
  collector.Stop();
  collector.Uninit();
  zelktest::MessageCapture::Get().Clear();
  zelkbase::native::Slots() = zelkbase::native::PlatformSlots();

  std::lock_guard<std::mutex> guard(lock);
  const std::uint64_t disk = ticks.back().disk_bytes - ticks.front().disk_bytes;
  ASSERT_TRUE(counted) << "the whole disks counted " << disk << " bytes written in 120 s";
  EXPECT_GE(disk, kWritten);
  double reported = 0;
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    reported += ticks[i].write_mb_per_s * 1048576.0 * (ticks[i].read_s - ticks[i - 1].read_s);
  }
  std::printf("%zu ticks: /proc/diskstats whole disks %.1f MiB written, sum of W: x tick length %.1f MiB\n",
              ticks.size(), disk / 1048576.0, reported / 1048576.0);
  EXPECT_NEAR(reported, static_cast<double>(disk), 0.2 * static_cast<double>(disk));
}

}  // namespace
}  // namespace zelkperf
