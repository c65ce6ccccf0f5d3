// Hosts that do legal but unkind things: call Init and Start from two threads
// at once, throw from the callback, aim signals at the whole process, name a
// child so that its name looks like a record, pass PID 0. The host lives, the
// collector stays consistent and the log stays one record per message.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/debug_log.h"
#include "base/text.h"
#include "zelkperf_collect/core/perf_collector.h"
#include "message_capture.h"
#include "reliability.h"
#include "temp_dir.h"

namespace zelkperf {
namespace {

using zelktest::CountWith;
using zelktest::MessageCapture;
using zelktest::NextReport;
using zelktest::TakeBodies;

// Releases every waiting thread at once.
class StartingLine {
 public:
  explicit StartingLine(int threads) : waiting_(threads) {}
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    if (--waiting_ == 0) cv_.notify_all();
    cv_.wait(guard, [this] { return waiting_ <= 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int waiting_;
};

class HostileHostMachine : public ::testing::Test {
 protected:
  void SetUp() override { MessageCapture::Get().Clear(); }
  void TearDown() override {
    collector.Uninit();
    MessageCapture::Get().Clear();
  }

  PerfCollector collector;
  const std::uint32_t self = GetCurrentProcessId();
};

// Outside the header's rule (one thread at a time), but a host must not die
// for it: the calls take turns, a second Start is refused.
TEST_F(HostileHostMachine, InitAndStartFromTwoThreadsAtOnce) {
  const CollectConfig config{1, 20};
  collector.Configure(&config);
  const int rounds = zelktest::Scaled(10);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    StartingLine line(2);
    std::atomic<int> inits_ok{0};
    auto host = [&] {
      line.Wait();
      if (collector.Init(nullptr, &MessageCapture::Callback, false)) inits_ok.fetch_add(1);
      collector.Start(&self, nullptr, 1);
    };
    std::thread a(host), b(host);
    a.join();
    b.join();
    EXPECT_EQ(inits_ok.load(), 2);
    EXPECT_TRUE(collector.collecting_for_test());
    collector.Stop();
    collector.Uninit();
    const auto bodies = TakeBodies();
    EXPECT_EQ(CountWith(bodies, "perfCollect init with"), 1u);
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "PerfCollector Start"), 1);
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "PerfCollector Stop"), 1);
  }
}

// Throws from the callback at the given message, once.
std::atomic<int> g_throw_at{0};
std::atomic<int> g_calls_after_throw{0};
std::atomic<bool> g_thrown{false};
void ThrowingCallback(const char* message) {
  if (g_thrown.load()) {
    g_calls_after_throw.fetch_add(1);
    return;
  }
  static const char* const kTriggers[] = {"GPU monitoring disabled", "Disks: ", "perfCollect init with"};
  if (std::string(message).find(kTriggers[g_throw_at.load()]) != std::string::npos) {
    g_thrown.store(true);
    throw std::runtime_error("the host's callback failed");
  }
}

TEST_F(HostileHostMachine, ThrowingCallbackFailsInitAndLeavesNothingInstalled) {
  zelktest::TempDir dir;
  for (int trigger = 0; trigger < 3; ++trigger) {
    SCOPED_TRACE(trigger);
    g_throw_at.store(trigger);
    g_thrown.store(false);
    g_calls_after_throw.store(0);
    const auto path = zelkbase::utils::AnsiToWide(dir.File("throw" + std::to_string(trigger) + ".log"));
    bool initialized = true;
    try {
      initialized = collector.Init(path.c_str(), &ThrowingCallback, false);
    } catch (...) {
      initialized = false;  // the export answers -1 for this
    }
    ASSERT_TRUE(g_thrown.load());
    EXPECT_FALSE(initialized);
    EXPECT_FALSE(collector.initialized_for_test());
    // The failed Init's callback is gone: this message reaches nobody.
    const CollectConfig same{0, 0};
    collector.Configure(&same);
    EXPECT_EQ(g_calls_after_throw.load(), 0);
    // And a later Init builds everything again.
    ASSERT_TRUE(collector.Init(path.c_str(), &MessageCapture::Callback, false));
    EXPECT_EQ(CountWith(TakeBodies(), "perfCollect init with"), 1u);
    collector.Uninit();
  }
}

std::atomic<pid_t> g_handled_on{0};
void RecordHandlerThread(int) { g_handled_on.store(static_cast<pid_t>(::syscall(SYS_gettid))); }

// A process-directed signal goes to any thread that does not block it: the
// host blocks it on its own threads, so only the worker could take it.
TEST_F(HostileHostMachine, ProcessSignalsNeverRunOnTheWorker) {
  struct sigaction action {
  }, saved{};
  action.sa_handler = &RecordHandlerThread;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  g_handled_on.store(0);

  const CollectConfig config{1, 20};
  collector.Configure(&config);
  ASSERT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, false));
  collector.Start(&self, nullptr, 1);
  ASSERT_TRUE(collector.collecting_for_test());
  ASSERT_TRUE(NextReport());

  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  // The worker keeps ticking and reporting; the signal stays pending.
  ASSERT_TRUE(NextReport());
  ASSERT_TRUE(NextReport());
  const pid_t while_blocked = g_handled_on.load();
  // Unblocked here, it is delivered here, before the call returns.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  const pid_t host_thread = static_cast<pid_t>(::syscall(SYS_gettid));
  collector.Stop();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(while_blocked, 0) << "the handler ran on thread " << while_blocked << ", not the host's " << host_thread;
  EXPECT_EQ(g_handled_on.load(), host_thread);
}

// A child of the host names itself like the start of a record.
TEST_F(HostileHostMachine, ControlCharactersInProcessNamesNeverSplitARecord) {
  zelktest::TempDir dir;
  const std::string forged = "x\r\n[9][9]: fake";  // 15 bytes: the whole kernel name
  int ready[2], finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(finish[1]);
    ::prctl(PR_SET_NAME, forged.c_str(), 0, 0, 0);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(finish[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  const std::string log = dir.File("names.log");
  const auto path = zelkbase::utils::AnsiToWide(log);
  const CollectConfig config{1, 20};
  collector.Configure(&config);
  ASSERT_TRUE(collector.Init(path.c_str(), &MessageCapture::Callback, false));
  const char* host_name = "host";
  collector.Start(&self, &host_name, 1);
  ASSERT_TRUE(NextReport());
  collector.Stop();
  collector.Uninit();
  ::close(finish[1]);
  ::waitpid(child, nullptr, 0);

  const auto messages = MessageCapture::Get().Messages();
  std::size_t named = 0;
  for (const auto& message : messages) {
    EXPECT_EQ(message.find('\r'), std::string::npos) << message;
    EXPECT_EQ(message.find("\n[9][9]: fake"), std::string::npos) << message;
    if (message.find("x??[9][9]: fake") != std::string::npos) ++named;
  }
  // The "Found child process" line, and the memory lists when the machine's
  // memory load brought them into a report.
  EXPECT_GE(named, 1u);
  const std::string text = zelktest::ReadFileText(log);
  EXPECT_EQ(text.find("\r\n[9][9]: fake"), std::string::npos);
  EXPECT_EQ(text.find("\n[9][9]: fake"), std::string::npos);
  EXPECT_NE(text.find("x??[9][9]: fake"), std::string::npos);
}

// PID 0 is no process: like an absent PID it is listed, has no children and
// goes at the first clean-up, instead of pulling in the machine's whole tree.
TEST_F(HostileHostMachine, PidZeroHasNoChildren) {
  const CollectConfig config{1, 20};
  collector.Configure(&config);
  ASSERT_TRUE(collector.Init(nullptr, &MessageCapture::Callback, false));
  const std::uint32_t zero = 0;
  const char* name = "zero";
  collector.Start(&zero, &name, 1);
  ASSERT_TRUE(NextReport());
  ASSERT_GE(MessageCapture::Get().WaitFor(
                [](const std::string& m) { return m.find("Process cleanup completed") != std::string::npos; }, 0,
                std::chrono::seconds(30)),
            0);
  collector.Stop();
  const auto bodies = TakeBodies();
  EXPECT_EQ(CountWith(bodies, "Main process PID=0 found 0 child processes"), 1u);
  EXPECT_EQ(CountWith(bodies, "Found child process"), 0u);
  EXPECT_EQ(CountWith(bodies, "perfCollect start with main process num=1, child process num=0,"), 1u);
  EXPECT_EQ(CountWith(bodies, "Main process PID=0 (zero) no longer exists"), 1u);
}

// A FIFO as the log: with no reader the open would wait for ever; with one
// that leaves, a write would end the host with SIGPIPE. Init answers at once
// and refuses it.
TEST_F(HostileHostMachine, FifoLogIsRefusedAtOnce) {
  zelktest::TempDir dir;
  const std::string fifo = dir.File("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto path = zelkbase::utils::AnsiToWide(fifo);

  // No reader.
  std::atomic<int> result{-2};
  std::thread host([&] { result.store(collector.Init(path.c_str(), &MessageCapture::Callback, false) ? 0 : -1); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (result.load() == -2 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool answered = result.load() != -2;
  if (!answered) ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));  // lets the open go on
  host.join();
  ASSERT_TRUE(answered) << "Init waited for a reader";
  EXPECT_EQ(result.load(), -1);
  const auto bodies = TakeBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].rfind("Failed to open log file " + fifo + ": ", 0), 0u) << bodies[0];
  EXPECT_NE(bodies[0].find("not a regular file"), std::string::npos) << bodies[0];
  collector.Uninit();

  // A reader that leaves once the log is open, in a child whose end shows.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    PerfCollector own;
    const bool opened = own.Init(path.c_str(), nullptr, false);
    ::close(reader);
    const CollectConfig same{0, 0};
    for (int i = 0; i < 10; ++i) own.Configure(&same);
    own.Uninit();
    ::_exit(opened ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The host's stderr, captured in a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return zelktest::ReadFileText(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

struct DebugNotes {
  static void Write(void*, std::uint32_t, const WCHAR* text) {
    std::lock_guard<std::mutex> guard(lock);
    notes.push_back(zelkbase::utils::WideToAnsi(zelkbase::utils::WString(text, zelkbase::utils::WideLength(text))));
  }
  static std::size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<std::size_t>(std::count_if(
        notes.begin(), notes.end(), [&](const std::string& n) { return n.find(text) != std::string::npos; }));
  }
  static inline std::mutex lock;
  static inline std::vector<std::string> notes;
};

// Every record of the log file begins with its header, on a line of its own.
std::vector<std::size_t> RecordsNotOnTheirOwnLine(const std::string& text) {
  std::vector<std::size_t> bad;
  const std::string marker = "][ZELKPERF_COLLECT][";
  constexpr std::size_t kDateTime = 24;  // "[2024-05-06 14:03:07.512"
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const bool own_line =
        at >= kDateTime && text[at - kDateTime] == '[' &&
        (at == kDateTime || (at >= kDateTime + 2 && text.compare(at - kDateTime - 2, 2, "\r\n") == 0));
    if (!own_line) bad.push_back(at);
  }
  return bad;
}

// A disk that fills up and frees again: records cut short are ended before
// the next one, the host's stderr stays untouched, and the debug-output log
// notes the failure once and the recovery once.
TEST_F(HostileHostMachine, FullDiskCutsNoRecordIntoTheNextAndNeverWritesToStderr) {
  zelktest::TempDir dir;
  const std::string mount_point = dir.File("small");
  const zelktest::SmallTmpfs disk(mount_point, "size=64k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root and permission to mount a tmpfs";

  DebugNotes::notes.clear();
  const zelkbase::utils::DebugLogSink notes{&DebugNotes::Write, nullptr};
  zelkbase::utils::GetDebugLog().SetSink(&notes);
  StderrCapture err(dir.File("stderr.txt"));

  const std::string log = mount_point + "/collector.log";
  const auto path = zelkbase::utils::AnsiToWide(log);
  const CollectConfig config{1, 1};
  collector.Configure(&config);
  ASSERT_TRUE(collector.Init(path.c_str(), &MessageCapture::Callback, false));
  const char* name = "host";
  collector.Start(&self, &name, 1);
  ASSERT_TRUE(collector.collecting_for_test());
  ASSERT_TRUE(NextReport());

  // Fill what is left, to the last byte.
  const std::string filler = mount_point + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    for (std::size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) < 0) size /= 2;
    }
    ::close(fd);
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(NextReport());
  ASSERT_EQ(DebugNotes::Count("records are being lost"), 1u);
  ::unlink(filler.c_str());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(NextReport());
  collector.Stop();
  collector.Uninit();
  zelkbase::utils::GetDebugLog().SetSink(nullptr);

  const std::string text = zelktest::ReadFileText(log);
  EXPECT_NE(text.find("]: PerfCollector Stop\r\n"), std::string::npos);
  const auto bad = RecordsNotOnTheirOwnLine(text);
  EXPECT_TRUE(bad.empty()) << bad.size() << " records glued to the one before, first at byte " << bad.front();
  EXPECT_EQ(err.Restore(), "");
  EXPECT_EQ(DebugNotes::Count("records are being lost"), 1u);
  EXPECT_EQ(DebugNotes::Count("records are written again"), 1u);
}

// A terminal nobody reads (a paused one) as the log: once its buffer is full
// a write would block, so the record is dropped, counted as records lost to a
// full disk are; reports still reach the callback and Stop returns.
TEST_F(HostileHostMachine, UndrainedTerminalLogNeverHoldsTheWorker) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  DebugNotes::notes.clear();
  const zelkbase::utils::DebugLogSink notes{&DebugNotes::Write, nullptr};
  zelkbase::utils::GetDebugLog().SetSink(&notes);

  const auto path = zelkbase::utils::AnsiToWide(terminal);
  const CollectConfig config{1, 1};
  collector.Configure(&config);
  ASSERT_TRUE(collector.Init(path.c_str(), &MessageCapture::Callback, false));
  const char* name = "host";
  collector.Start(&self, &name, 1);
  // Far more than the terminal's buffer holds.
  bool reported = true;
  for (int i = 0; i < 800 && reported; ++i) {
    reported = MessageCapture::Get().WaitFor(zelktest::IsReport, MessageCapture::Get().Messages().size(),
                                             std::chrono::seconds(5)) >= 0;
  }
  std::atomic<bool> stopped{false};
  std::thread host([&] {
    collector.Stop();
    stopped.store(true);
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stopped.load() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool returned = stopped.load();
  // A worker held in a write is let go, so that the test can end.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char drain[4096];
  while (!stopped.load()) {
    if (::read(master, drain, sizeof(drain)) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  host.join();
  collector.Uninit();
  zelkbase::utils::GetDebugLog().SetSink(nullptr);
  ::close(master);
  EXPECT_TRUE(reported) << "reports stopped coming";
  EXPECT_TRUE(returned) << "Stop waited for the terminal";
  EXPECT_GE(DebugNotes::Count("records are being lost: Resource temporarily unavailable"), 1u);
}

// The descriptor number this process has open on `path`, or -1.
int DescriptorOf(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == path) {
      return std::atoi(entry.path().filename().c_str());
    }
  }
  return -1;
}

// A host that closes descriptors it does not own, or dup2s its own file onto
// the log's number: no record goes into the host's file and none of its
// descriptors is closed; the log is opened again by its path.
TEST_F(HostileHostMachine, ALogDescriptorTheHostTookOverIsNeverWrittenOrClosed) {
  for (const bool reused : {true, false}) {
    SCOPED_TRACE(reused ? "the number reused for the host's file" : "the number closed");
    zelktest::TempDir dir;
    const std::string log = dir.File("collector.log");
    const std::string own = dir.File("host.txt");
    const auto path = zelkbase::utils::AnsiToWide(log);
    ASSERT_TRUE(collector.Init(path.c_str(), &MessageCapture::Callback, false));
    const int number = DescriptorOf(log);
    ASSERT_GE(number, 0);
    if (reused) {
      const int file = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(file, 0);
      ASSERT_EQ(::dup2(file, number), number);
      ::close(file);
    } else {
      ::close(number);
    }
    const CollectConfig marker{3, 333};
    for (int i = 0; i < 5; ++i) collector.Configure(&marker);
    // The log's new number taken over too, after its last record: Uninit
    // leaves it open.
    const int again = DescriptorOf(log);
    ASSERT_GE(again, 0);
    const int late = ::open(own.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(late, 0);
    ASSERT_EQ(::dup2(late, again), again);
    ::close(late);
    collector.Uninit();
    EXPECT_NE(::fcntl(again, F_GETFD), -1) << "the host's descriptor was closed at Uninit";
    ::close(again);
    if (reused) {
      EXPECT_NE(::fcntl(number, F_GETFD), -1) << "the host's descriptor was closed";
      ::close(number);
    }
    EXPECT_EQ(zelktest::ReadFileText(own), "");
    const std::string text = zelktest::ReadFileText(log);
    std::size_t markers = 0;
    for (std::size_t at = text.find("interval_ms=333"); at != std::string::npos;
         at = text.find("interval_ms=333", at + 1)) {
      ++markers;
    }
    EXPECT_EQ(markers, 5u) << text;
  }
}

// A root host logging into a shared directory where another user planted the
// log's name as a link to a victim file: the link is not followed there (the
// kernel's rule for such directories, which some machines turn off); a link
// of the host's own, or one in a directory nobody else may write, is.
TEST_F(HostileHostMachine, APlantedLinkInASharedDirectoryIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link owned by another user";
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool followed;
  } cases[] = {
      {"sticky, world-writable, another user's link", 01777, 65534, false},
      {"world-writable, another user's link", 0777, 65534, false},
      {"sticky, world-writable, the host's own link", 01777, 0, true},
      {"no one else may write, another user's link", 0755, 65534, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelktest::TempDir dir;
    const std::string shared = dir.File("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    const std::string victim = dir.File("victim.txt");
    std::ofstream(victim) << "victim\n";
    const std::string log = shared + "/collector.log";
    ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
    ASSERT_EQ(::lchown(log.c_str(), c.owner, c.owner), 0);
    const auto path = zelkbase::utils::AnsiToWide(log);
    const bool opened = collector.Init(path.c_str(), &MessageCapture::Callback, false);
    collector.Uninit();
    const auto bodies = TakeBodies();
    EXPECT_EQ(opened, c.followed);
    if (c.followed) {
      EXPECT_NE(zelktest::ReadFileText(victim).find("perfCollect init"), std::string::npos);
    } else {
      EXPECT_EQ(zelktest::ReadFileText(victim), "victim\n");
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies[0].rfind("Failed to open log file " + log + ": ", 0), 0u) << bodies[0];
      EXPECT_NE(bodies[0].find(": a symbolic link owned by another user"), std::string::npos) << bodies[0];
    }
  }
}

}  // namespace
}  // namespace zelkperf
