// zelkperf-host's command line and its ends: strict numbers with their
// ranges, options that would swallow another option as their value, --help
// and --version, invalid processors and PIDs (positional or with -p), the
// header line, an Init that fails, and Ctrl-C or SIGTERM at any moment,
// during Start included.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zelkperf_collect.h"

namespace {

using Clock = std::chrono::steady_clock;

// The host tool as a child process with its stdout and stderr read apart.
class HostRun {
 public:
  // The child runs ZELK_HOST_TOOL in `dir`, with --library and the shared library put in front of
  // `args`. When a pipe cannot be made the constructor returns with pid_ still -1, which started()
  // reports as false.
  explicit HostRun(const std::vector<std::string>& args, const std::string& dir = "/") {
    int out[2];
    int err[2];
    // O_CLOEXEC closes the original pipe ends at exec. The copies that dup2 makes on 1 and 2 do
    // not carry the flag, so they stay open for the tool.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Failures between fork and exec leave through _exit, so the child runs none of the test
      // program's exit handlers and does not flush its copied stdio buffers. 126 marks a failed
      // chdir and 127 a failed exec, both distinct from the statuses the tests expect.
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(ZELK_HOST_TOOL));
      argv.push_back(const_cast<char*>("--library"));
      argv.push_back(const_cast<char*>(ZELK_SHARED_LIBRARY));
      // The pointers borrow from `args`, which lives until exec replaces the process; the null
      // pushed last ends the list for execv.
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(ZELK_HOST_TOOL, argv.data());
      _exit(127);
    }
    // The parent must drop its write ends: a pipe reports its end only once every write end is
    // closed, so WaitForExit would otherwise run into its timeout.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~HostRun() {
    // A test that fails early leaves the child running, so it is killed and reaped here. exited_
    // keeps the signal from a PID that was already reaped and may belong to another process by
    // now.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads until stdout holds `text` or the timeout passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The search covers everything read so far, so text split over two reads is found and text
    // that came earlier needs no further reading. The result is also false when both streams end
    // without it.
    while (out_.find(text) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  // Reads both streams to their end and reaps the process; false when it has
  // not ended within the timeout.
  bool WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Draining both streams first keeps the child from blocking on a full pipe. The streams can
    // end shortly before the process can be reaped, so the loop below asks waitpid again every 10
    // ms.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (!ReadSome(deadline)) return false;
    }
    for (;;) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return true;
      }
      if (Clock::now() >= deadline) return false;
      poll(nullptr, 0, 10);
    }
  }

  // The exit status, or -1 when the process ended by a signal.
  int exit_status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  // One poll, then at most one read per ready stream. True means progress, be it new text or a
  // stream's end; false means that time is up, poll failed or both streams were already closed.
  bool ReadSome(Clock::time_point deadline) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    // Whole milliseconds, rounded down: 0.9 ms left becomes 0 and counts as passed. The check
    // below also keeps a negative timeout from poll, which would then wait without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(fds, n, static_cast<int>(left)) <= 0) return false;
    for (int i = 0; i < n; ++i) {
      // A hang-up sets revents even without POLLIN, so it still reaches read, which returns 0 and
      // gets the stream closed.
      if (fds[i].revents == 0) continue;
      // These are references to the members, so `fd = -1` below takes the stream out of the next
      // poll.
      int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
      std::string& text = fds[i].fd == out_fd_ ? out_ : err_;
      char buf[4096];
      const ssize_t got = read(fd, buf, sizeof(buf));
      if (got > 0) {
        text.append(buf, static_cast<std::size_t>(got));
      } else {
        close(fd);
        fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  // Holds the raw waitpid status. It is 0 until WaitForExit has returned true, and exit_status()
  // would read that as a normal exit with 0, so wait first.
  int status_ = 0;
  bool exited_ = false;
};

// A processor number that no process can run on: one past the machine's configured processors.
std::string MissingProcessor() { return std::to_string(sysconf(_SC_NPROCESSORS_CONF)); }

// The first processor this process may run on.
std::string AllowedProcessor() {
  // The affinity mask may leave out processor 0: a process limited to processors 4 to 7 gets "4".
  // The "0" at the end serves only when the mask cannot be read or is empty.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
    }
  }
  return "0";
}

TEST(HostToolArguments, BadValuesEndWithAMessageAndStatusTwo) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--interval", "99999999999"}, "bad value for --interval: '99999999999'"},
      {{"--interval", "3600001"}, "bad value for --interval"},
      {{"--interval", "0"}, "bad value for --interval"},
      {{"--interval", "-5"}, "bad value for --interval"},
      {{"--interval", "200ms"}, "bad value for --interval"},
      {{"--interval", " 200"}, "bad value for --interval"},
      {{"--interval", ""}, "bad value for --interval"},
      {{"--interval"}, "--interval needs a value"},
      {{"--print", "abc"}, "bad value for --print: 'abc'"},
      {{"--print", "0"}, "bad value for --print"},
      {{"--print", "100001"}, "bad value for --print"},
      {{"--print", "+3"}, "bad value for --print"},
      {{"--duration", "abc"}, "bad value for --duration: 'abc'"},
      {{"--duration", "-1"}, "bad value for --duration"},
      {{"--duration", "inf"}, "bad value for --duration"},
      {{"--duration", "nan"}, "bad value for --duration"},
      {{"--duration", "1e3"}, "bad value for --duration"},
      {{"--duration", "0x10"}, "bad value for --duration"},
      {{"--duration", "31536001"}, "bad value for --duration"},
      {{"--duration", "."}, "bad value for --duration"},
      {{"--end-tree-after", "soon"}, "bad value for --end-tree-after"},
      {{"--pin", "abc"}, "bad value for --pin"},
      {{"--pin", "-1"}, "bad value for --pin"},
      {{"--pin", "99999999999"}, "bad value for --pin"},
      {{"--pin", MissingProcessor()}, "is not one this process may run on"},
      {{"--pin", "100000"}, "is not one this process may run on"},
      {{"--workload", "burn,fly"}, "bad workload list: burn,fly"},
      {{"0"}, "bad PID '0'"},
      {{"4294967296"}, "bad PID '4294967296'"},
      {{"12abc"}, "bad PID '12abc'"},
      // Linux PIDs stay below 2^22.
      {{"4000000000"}, "no process with PID 4000000000"},
      {{"1="}, "empty name for PID 1"},
      {{"--bogus"}, "unknown argument --bogus"},
      // An option where a value belongs is no value: without the check,
      // "--duration" would be the log's name and 1 the PID of init.
      {{"--log", "--duration", "1"}, "--log needs a value, not the option --duration"},
      {{"--library", "-p", "1"}, "--library needs a value, not the option -p"},
      {{"--workload", "--gpu"}, "--workload needs a value, not the option --gpu"},
      {{"--pid", "--no-log"}, "--pid needs a value, not the option --no-log"},
      {{"-p"}, "-p needs a value"},
      {{"-p", "abc"}, "bad PID 'abc'"},
      {{"-p", "1,"}, "bad PID ''"},
      {{"--pid", ",1"}, "bad PID ''"},
      {{"-p", "1=,1"}, "empty name for PID 1"},
      {{"--pid", "1,4000000000"}, "no process with PID 4000000000"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "] ";
    HostRun run(c.args);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(30))) << joined;
    EXPECT_EQ(run.exit_status(), 2) << joined << run.err();
    EXPECT_NE(run.err().find(c.message), std::string::npos) << joined << run.err();
    // Refused before the library was even initialised.
    EXPECT_EQ(run.out().find("PerfCollector"), std::string::npos) << joined << run.out();
  }
}

TEST(HostToolArguments, HelpAndVersionGoToStdoutWithStatusZero) {
  // Built from the header's macros, so tool and header must agree. The newline in the expected
  // text keeps 1.2.3 from matching 1.2.30.
  const std::string version = std::to_string(ZELKPERF_COLLECT_VERSION_MAJOR) + "." +
                              std::to_string(ZELKPERF_COLLECT_VERSION_MINOR) + "." +
                              std::to_string(ZELKPERF_COLLECT_VERSION_PATCH);
  const struct {
    const char* arg;
    std::string expected;
  } cases[] = {
      {"--help", "usage: zelkperf-host [options]"},
      {"-h", "usage: zelkperf-host [options]"},
      {"--version", "zelkperf-host " + version + "\n"},
  };
  for (const auto& c : cases) {
    HostRun run({c.arg});
    ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(30))) << c.arg;
    EXPECT_EQ(run.exit_status(), 0) << c.arg;
    // Position 0 means that stdout begins with the text; a missing text gives npos and fails as
    // well.
    EXPECT_EQ(run.out().find(c.expected), 0u) << c.arg << ": " << run.out();
    EXPECT_EQ(run.err(), "") << c.arg;
  }
}

TEST(HostToolArguments, AGoodPidAndProcessorAreTaken) {
  // Declared before `run` and so destroyed after it: the child is gone before its working
  // directory's owner is.
  zelktest::TempDir dir;
  // The test's own PID is sure to exist for the whole run.
  const std::string self = std::to_string(getpid());
  HostRun run({"--no-log", "--interval", "100", "--print", "1", "--duration", "0.3", "--pin", AllowedProcessor(),
               self + "=tester"},
              dir.path().string());
  ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(60)));
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  EXPECT_NE(run.out().find("Added main process: PID=" + self + ", Name=tester"), std::string::npos) << run.out();
  EXPECT_NE(run.out().find("]: PerfCollector Stop"), std::string::npos) << run.out();
}

// -p and --pid take PID[,PID...] as pidstat does, each item with an optional
// =NAME, beside the positional PIDs; every one is a main process.
TEST(HostToolArguments, PidListsAreTaken) {
  const pid_t napper = fork();
  if (napper == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(napper, 0);
  const std::string self = std::to_string(getpid());
  const std::string other = std::to_string(napper);
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> added;
  } cases[] = {
      {{"-p", self}, {"PID=" + self + ", Name=process"}},
      {{"--pid", self + "=tester," + other}, {"PID=" + self + ", Name=tester", "PID=" + other + ", Name=process"}},
      {{"-p", other + "=napper", self + "=tester"},
       {"PID=" + other + ", Name=napper", "PID=" + self + ", Name=tester"}},
  };
  for (const auto& c : cases) {
    zelktest::TempDir dir;
    std::vector<std::string> args = {"--no-log", "--interval", "100", "--print", "1", "--duration", "0.2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostRun run(args, dir.path().string());
    ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(60)));
    EXPECT_EQ(run.exit_status(), 0) << c.args[1] << run.err();
    for (const std::string& added : c.added) {
      EXPECT_NE(run.out().find("Added main process: " + added + "\n"), std::string::npos) << added << run.out();
    }
    EXPECT_NE(run.out().find("perfCollect start with main process num=" + std::to_string(c.added.size()) + ","),
              std::string::npos)
        << run.out();
  }
  kill(napper, SIGKILL);
  waitpid(napper, nullptr, 0);
}

// The first line says where and when: host name, system and release,
// architecture, processors, local date and time with the zone.
TEST(HostToolArguments, TheOutputBeginsWithWhereAndWhen) {
  zelktest::TempDir dir;
  HostRun run({"--no-log", "--workload", "none", "--interval", "100", "--print", "1", "--duration", "0.1"},
              dir.path().string());
  ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(60)));
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  const std::string first = run.out().substr(0, run.out().find('\n'));
  const std::string expected_start = std::string("zelkperf-host: ") + names.nodename + ", " + names.sysname + " " +
                                     names.release + " (" + names.machine + "), " +
                                     std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " processors, ";
  EXPECT_EQ(first.rfind(expected_start, 0), 0u) << first;
  const std::string when = first.substr(std::min(first.size(), expected_start.size()));
  EXPECT_TRUE(std::regex_match(when, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S* ?\(UTC[+-]\d\d:\d\d\))")))
      << when;
  // The date is today's (or, at midnight, yesterday's).
  const std::time_t now = std::time(nullptr);
  char today[16];
  char yesterday[16];
  std::tm tm_now;
  std::tm tm_before;
  const std::time_t before = now - 60;
  localtime_r(&now, &tm_now);
  localtime_r(&before, &tm_before);
  std::strftime(today, sizeof(today), "%Y-%m-%d", &tm_now);
  std::strftime(yesterday, sizeof(yesterday), "%Y-%m-%d", &tm_before);
  EXPECT_TRUE(when.rfind(today, 0) == 0 || when.rfind(yesterday, 0) == 0) << when;
}

// A log file Init cannot use: the library's reason and the way out go to
// stderr, nothing of it to stdout.
TEST(HostToolArguments, AnInitFailureExplainsItselfOnStderr) {
  zelktest::TempDir dir;
  const std::string log = dir.path().string();  // a directory
  HostRun run({"--workload", "none", "--interval", "100", "--duration", "0.1", "--log", log}, dir.path().string());
  ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(60)));
  EXPECT_EQ(run.exit_status(), 1);
  EXPECT_NE(run.err().find("]: Failed to open log file " + log + ": "), std::string::npos) << run.err();
  EXPECT_NE(run.err().find("could not be initialised with the log file " + log +
                           ": give another with --log PATH, or none with --no-log\n"),
            std::string::npos)
      << run.err();
  EXPECT_EQ(run.out().find("Failed to open log file"), std::string::npos) << run.out();
  // The reason comes before the tool's own line.
  EXPECT_LT(run.err().find("Failed to open log file"), run.err().find("could not be initialised")) << run.err();
}

TEST(HostToolArguments, ATreeChildDueAfterTheRunDoesNotProlongIt) {
  zelktest::TempDir dir;
  // The child's end is due after 60 s, the run lasts 0.5 s and the wait gives up at 30 s, so a
  // tool that waited for the child could not pass.
  HostRun run({"--no-log", "--workload", "tree", "--interval", "100", "--print", "2", "--duration", "0.5",
               "--end-tree-after", "60"},
              dir.path().string());
  ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(30))) << "the run waited for the tree child's end";
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  EXPECT_EQ(run.out().find("ended the tree child"), std::string::npos) << run.out();
  EXPECT_NE(run.out().find("]: PerfCollector Stop"), std::string::npos) << run.out();
}

// Start blocks for one collection interval, here a minute; the tool must end
// long before that. The bound is generous: it only has to tell a prompt end
// from one that waits for Start.
TEST(HostToolSignals, AStopRequestDuringStartEndsItAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    zelktest::TempDir dir;
    HostRun run({"--workload", "sleep", "--interval", "60000", "--duration", "0", "--log", dir.File("host.log")},
                dir.path().string());
    ASSERT_TRUE(run.WaitForOutput("]: perfCollect start with main process num=", std::chrono::seconds(60)))
        << run.out() << run.err();
    const auto sent = Clock::now();
    kill(run.pid(), sig);
    ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(20))) << "signal " << sig << " did not end Start";
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(20));
    // 128 + the signal: 130 for SIGINT, 143 for SIGTERM.
    EXPECT_EQ(run.exit_status(), 128 + sig) << run.err();
    EXPECT_NE(run.err().find("interrupted during Start"), std::string::npos) << run.err();
  }
}

TEST(HostToolSignals, AStopRequestWhileCollectingStopsCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    zelktest::TempDir dir;
    // A report per tick: the first tick line shows that the worker is
    // collecting. (Right after "PerfCollector Start" the worker may not have
    // ticked yet, and a Stop then has no window to report.)
    HostRun run({"--workload", "sleep,tree", "--interval", "100", "--print", "1", "--duration", "0", "--log",
                 dir.File("host.log")},
                dir.path().string());
    ASSERT_TRUE(run.WaitForOutput(" CPU[", std::chrono::seconds(60))) << run.out() << run.err();
    kill(run.pid(), sig);
    ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(20))) << "signal " << sig;
    // Unlike a stop during Start, this one counts as a normal end: 0, not 130.
    EXPECT_EQ(run.exit_status(), 0) << run.err();
    // Stopped through Stop, after the reports of the collection.
    const std::size_t stop = run.out().find("]: PerfCollector Stop\n");
    ASSERT_NE(stop, std::string::npos) << run.out();
    // Without any report find gives npos, the largest size_t, so that fails here too.
    EXPECT_LT(run.out().find(" CPU["), stop) << run.out();
  }
}

}  // namespace
