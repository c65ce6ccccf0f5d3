// zelkperf-host: loads the collector library as an application would, runs a
// collection over itself and a small workload (or given PIDs), and prints
// every message the collector hands to its callback.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_platform.h"

namespace {

using zelkhost::Child;
using zelkhost::Role;

std::mutex g_print_lock;
// The signal of a stop request (SIGINT, SIGTERM), 0 while none came.
std::atomic<int> g_stop_signal{0};

bool StopRequested() { return g_stop_signal.load() != 0; }

// While Init runs, the callback's messages are held back: if Init fails they
// explain why and go to stderr, else to stdout as every other message.
bool g_holding = false;
std::string g_held;

// The collector may call this from the host thread and its worker at once.
void PrintMessage(const char* message) {
  std::lock_guard<std::mutex> guard(g_print_lock);
  if (g_holding) {
    g_held.append(message).push_back('\n');
    return;
  }
  std::fputs(message, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Ends the holding of Init's messages, writing them to `out`.
void ReleaseHeld(std::FILE* out) {
  std::lock_guard<std::mutex> guard(g_print_lock);
  g_holding = false;
  std::fputs(g_held.c_str(), out);
  std::fflush(out);
  g_held.clear();
}

// Defaults stand unless ParseArgs overwrites them. Once pids is filled, main starts no children,
// and workload, pinned_cpu and end_tree_after_s have no effect.
struct Options {
  std::string log_path = "zelkperf-host.log";
  bool no_log = false;
  bool no_collect = false;  // initialise only: the host's own cost, for comparison
  bool gpu = false;
  int print_interval = 3;
  int interval_ms = 1000;
  double duration_s = 10.0;
  double end_tree_after_s = -1.0;  // default: half the duration
  std::string library;
  std::vector<Role> workload = {Role::kBurn, Role::kPinned, Role::kSleep, Role::kTree, Role::kWriter};
  // -1 means not chosen; main then takes the online processor count minus one.
  int pinned_cpu = -1;
  // Filled in step with names: entry i of both describes one process, because Start takes the two
  // arrays with a single count.
  std::vector<uint32_t> pids;
  std::vector<std::string> names;
};

// Every way out for a bad command line.
constexpr int kBadArguments = 2;
// An interruption that ended the run before collection had started: 128 +
// the signal, as a shell reports it (130 for SIGINT, 143 for SIGTERM).
int InterruptedStatus() { return 128 + g_stop_signal.load(); }

// The ranges of the numeric options.
constexpr long long kMaxPrint = 100000;
// Like kMaxPrint, small enough that ParseArgs can narrow the parsed long long to int without loss.
constexpr long long kMaxIntervalMs = 3600000;  // an hour
// main turns seconds into milliseconds as long long: the largest result, 31536000000, fits there
// but would not fit in 32 bits.
constexpr double kMaxSeconds = 31536000.0;     // a year

void Usage(std::FILE* out) {
  std::fputs(
      "usage: zelkperf-host [options] [PID[=NAME] ...]\n"
      "  Without PIDs it monitors itself and a built-in workload of child processes.\n"
      "  -p, --pid LIST     comma list of PIDs to monitor, as PID or PID=NAME (may be repeated)\n"
      "  --log PATH         log file (default zelkperf-host.log)\n"
      "  --no-log           no log file, callback only\n"
      "  --no-collect       initialise and wait, but never start collecting\n"
      "  --gpu              monitor graphics adapters\n"
      "  --print N          ticks per report, 1 to 100000 (default 3)\n"
      "  --interval MS      pause between ticks in ms, 1 to 3600000 (default 1000)\n"
      "  --duration S       seconds of collection, 0 = until Ctrl-C (default 10)\n"
      "  --workload LIST    comma list of burn,pinned,sleep,tree,writer, or none\n"
      "                     (default burn,pinned,sleep,tree,writer)\n"
      "  --pin CPU          processor of the pinned burner (default the last one)\n"
      "  --end-tree-after S end the tree child after S seconds (default half the duration)\n"
      "  --library PATH     the collector library (default: the one installed with this program)\n"
      "  --help             this text\n"
      "  --version          the version of this program\n"
      "  PID[=NAME]         a running process to monitor, with the name to report it by\n"
      "                     (default name: process)\n"
      "Ctrl-C or SIGTERM ends the run (during Start too: then without the final report).\n"
      "Exit status: 0 done, 1 the library could not be loaded or initialised, 2 bad arguments,\n"
      "128 + the signal (130 SIGINT, 143 SIGTERM) interrupted before collection started.\n",
      out);
}

// The result is false in every case, so ParseArgs can report and fail in one return statement.
bool BadValue(const char* option, const char* value, const char* expected) {
  std::fprintf(stderr, "zelkperf-host: bad value for %s: '%s' (expected %s)\n", option, value, expected);
  return false;
}

// A whole decimal number in [min, max]: digits only (a minus sign where min
// is negative), nothing before or after, no overflow.
bool ParseWhole(const char* text, long long min, long long max, long long& out) {
  const char* p = text;
  // With min at 0 or above the sign is not skipped, and "-5" then fails the digit test below.
  if (*p == '-' && min < 0) ++p;
  if (*p < '0' || *p > '9') return false;
  // strtoll alone would accept leading spaces, a plus sign or the 12 of "12x"; checking the
  // characters first refuses them.
  for (const char* q = p; *q != '\0'; ++q) {
    if (*q < '0' || *q > '9') return false;
  }
  // strtoll leaves errno alone on success, so an old ERANGE would make a good number look like an
  // overflow.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno == ERANGE || end == text || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

// Seconds as a plain decimal number ("2", "0.5", ".5") in [0, max]: no sign,
// exponent, hexadecimal, infinity or NaN.
bool ParseSeconds(const char* text, double max, double& out) {
  bool digit = false;
  bool point = false;
  for (const char* q = text; *q != '\0'; ++q) {
    if (*q >= '0' && *q <= '9') {
      digit = true;
    } else if (*q == '.' && !point) {
      // A second point falls through to the refusal: "1.2.3" stops at its second point.
      point = true;
    } else {
      return false;
    }
  }
  // A lone "." passes the scan above, yet holds no number.
  if (!digit) return false;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // A long enough run of digits overflows to infinity in strtod, so the finite test still matters
  // after the character scan.
  if (end == text || *end != '\0' || !std::isfinite(value) || value < 0 || value > max) return false;
  out = value;
  return true;
}

// PID[=NAME]: a PID from 1 to 4294967295 of a process that exists, and a
// name that is not empty when given.
bool ParseProcess(const std::string& arg, uint32_t& pid, std::string& name) {
  const std::size_t eq = arg.find('=');
  // Without '=' eq is npos, and substr then takes the whole argument as the number.
  const std::string number = arg.substr(0, eq);
  long long value = 0;
  if (!ParseWhole(number.c_str(), 1, UINT32_MAX, value)) {
    std::fprintf(stderr, "zelkperf-host: bad PID '%s' (expected a whole number from 1 to %lu)\n", number.c_str(),
                 static_cast<unsigned long>(UINT32_MAX));
    return false;
  }
  // For "1234=" eq is 4 and the size 5, so nothing follows the sign.
  if (eq != std::string::npos && eq + 1 == arg.size()) {
    std::fprintf(stderr, "zelkperf-host: empty name for PID %s\n", number.c_str());
    return false;
  }
  pid = static_cast<uint32_t>(value);
  if (!zelkhost::ProcessExists(pid)) {
    std::fprintf(stderr, "zelkperf-host: no process with PID %lu\n", static_cast<unsigned long>(pid));
    return false;
  }
  // The split is at the first '=', so "12=a=b" gives the name "a=b".
  name = eq == std::string::npos ? "process" : arg.substr(eq + 1);
  return true;
}

bool ParseWorkload(const std::string& list, std::vector<Role>& out) {
  // A given list replaces the default instead of adding to it. After a failure out may hold the
  // roles read so far.
  out.clear();
  if (list == "none") return true;
  std::size_t pos = 0;
  // The <= lets a trailing comma be seen: for "burn," pos becomes 5, equal to the size, and the
  // empty item is refused by ParseRole. An empty list fails the same way.
  while (pos <= list.size()) {
    const std::size_t comma = list.find(',', pos);
    const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    Role role;
    // ParseRole knows the grandchild because --child needs it, but it is started by the tree child
    // and cannot be asked for here.
    if (!zelkhost::ParseRole(item, role) || role == Role::kGrandchild) return false;
    out.push_back(role);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

// Returns false after a message on stderr; --help and --version end here.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option's value is the next argument, unless that is itself an
    // option ("--log --duration 1" would otherwise log to "--duration" and
    // take 1 as a PID). A negative number is a value, refused by its range.
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zelkperf-host: %s needs a value\n", what);
        return nullptr;
      }
      const char* value = argv[i + 1];
      if (value[0] == '-' &&
          (value[1] == '-' || (value[1] >= 'a' && value[1] <= 'z') || (value[1] >= 'A' && value[1] <= 'Z'))) {
        std::fprintf(stderr, "zelkperf-host: %s needs a value, not the option %s\n", what, value);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    long long whole = 0;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("zelkperf-host %d.%d.%d\n", ZELKPERF_COLLECT_VERSION_MAJOR, ZELKPERF_COLLECT_VERSION_MINOR,
                  ZELKPERF_COLLECT_VERSION_PATCH);
      std::exit(0);
    } else if (a == "--log") {
      if (!(v = next("--log"))) return false;
      o.log_path = v;
    } else if (a == "--no-log") {
      o.no_log = true;
    } else if (a == "--no-collect") {
      o.no_collect = true;
    } else if (a == "--gpu") {
      o.gpu = true;
    } else if (a == "--print") {
      if (!(v = next("--print"))) return false;
      if (!ParseWhole(v, 1, kMaxPrint, whole)) return BadValue("--print", v, "a whole number from 1 to 100000");
      o.print_interval = static_cast<int>(whole);
    } else if (a == "--interval") {
      if (!(v = next("--interval"))) return false;
      if (!ParseWhole(v, 1, kMaxIntervalMs, whole)) {
        return BadValue("--interval", v, "milliseconds, a whole number from 1 to 3600000");
      }
      o.interval_ms = static_cast<int>(whole);
    } else if (a == "--duration") {
      if (!(v = next("--duration"))) return false;
      if (!ParseSeconds(v, kMaxSeconds, o.duration_s)) {
        return BadValue("--duration", v, "seconds from 0 to 31536000, such as 10 or 2.5");
      }
    } else if (a == "--end-tree-after") {
      if (!(v = next("--end-tree-after"))) return false;
      if (!ParseSeconds(v, kMaxSeconds, o.end_tree_after_s)) {
        return BadValue("--end-tree-after", v, "seconds from 0 to 31536000, such as 10 or 2.5");
      }
    } else if (a == "--workload") {
      if (!(v = next("--workload"))) return false;
      if (!ParseWorkload(v, o.workload)) {
        std::fprintf(stderr, "zelkperf-host: bad workload list: %s\n", v);
        return false;
      }
    } else if (a == "--pin") {
      if (!(v = next("--pin"))) return false;
      if (!ParseWhole(v, 0, INT32_MAX, whole)) return BadValue("--pin", v, "a processor number from 0");
      if (!zelkhost::ProcessorUsable(static_cast<int>(whole))) {
        std::fprintf(stderr, "zelkperf-host: --pin %s: processor %s is not one this process may run on\n", v, v);
        return false;
      }
      o.pinned_cpu = static_cast<int>(whole);
    } else if (a == "--library") {
      if (!(v = next("--library"))) return false;
      o.library = v;
    } else if (a == "-p" || a == "--pid") {
      if (!(v = next(a.c_str()))) return false;
      // PID[,PID...], as pidstat takes it; each item may carry =NAME.
      const std::string list = v;
      std::size_t pos = 0;
      for (;;) {
        const std::size_t comma = list.find(',', pos);
        const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        uint32_t pid = 0;
        std::string name;
        if (!ParseProcess(item, pid, name)) return false;
        o.pids.push_back(pid);
        o.names.push_back(name);
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else if (!a.empty() && a[0] >= '0' && a[0] <= '9') {
      uint32_t pid = 0;
      std::string name;
      if (!ParseProcess(a, pid, name)) return false;
      o.pids.push_back(pid);
      o.names.push_back(name);
    } else {
      std::fprintf(stderr, "zelkperf-host: unknown argument %s (zelkperf-host --help lists them)\n", a.c_str());
      return false;
    }
  }
  return true;
}

// Sleeps until the deadline or a stop request, in short steps.
void WaitUntil(std::chrono::steady_clock::time_point deadline, bool forever) {
  while (!StopRequested() && (forever || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs Start on its own thread, so that Ctrl-C is seen while Start waits its
// collection interval. Returns true once Start has returned; false when a stop
// was requested and Start had not returned half a second later (its thread is
// then left running and the program must end at once).
bool StartInterruptibly(const zelkhost::CollectorApi& api, std::vector<uint32_t>& pids,
                        std::vector<const char*>& names) {
  std::atomic<bool> done{false};
  std::thread starter([&] {
    api.start(pids.data(), names.data(), static_cast<int32_t>(pids.size()));
    done.store(true);
  });
  std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::time_point::max();
  while (!done.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (StopRequested() && give_up == std::chrono::steady_clock::time_point::max()) {
      give_up = now + std::chrono::milliseconds(500);
    }
    if (now >= give_up) {
      starter.detach();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  starter.join();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) {
    Role role;
    long long arg = 0;
    if (!zelkhost::ParseRole(argv[2], role) || !ParseWhole(argv[3], 0, INT32_MAX, arg)) return kBadArguments;
    zelkhost::RunChildRole(role, static_cast<int>(arg), argv[4]);
  }

  Options o;
  if (!ParseArgs(argc, argv, o)) return kBadArguments;
  zelkhost::InstallStopHandler(&g_stop_signal);
  // Where and when, so that a saved output says it.
  std::printf("zelkperf-host: %s, %d processors, %s\n", zelkhost::SystemDescription().c_str(),
              zelkhost::OnlineProcessorCount(), zelkhost::LocalDateAndZone().c_str());
  std::fflush(stdout);

  const std::string library = o.library.empty() ? zelkhost::DefaultLibraryPath() : o.library;
  zelkhost::CollectorApi api;
  std::string error;
  if (!zelkhost::LoadCollector(library, api, error)) {
    std::fprintf(stderr, "zelkperf-host: cannot load %s: %s\n", library.c_str(), error.c_str());
    return 1;
  }

  std::vector<Child> children;
  std::vector<uint32_t> pids = o.pids;
  std::vector<std::string> names = o.names;
  if (pids.empty()) {
    zelkhost::PrepareHostProcess();
    pids.push_back(zelkhost::CurrentProcessId());
    names.push_back("zelkperf-host");
    const int cpus = zelkhost::OnlineProcessorCount();
    for (Role role : o.workload) {
      if (StopRequested()) break;
      Child child;
      const int arg = role == Role::kPinned ? (o.pinned_cpu >= 0 ? o.pinned_cpu : cpus - 1) : 0;
      if (!zelkhost::SpawnChild(role, arg, child, error)) {
        std::fprintf(stderr, "zelkperf-host: cannot start the %s child: %s\n", zelkhost::RoleName(role), error.c_str());
        continue;
      }
      std::fprintf(
          stdout, "zelkperf-host: started %s child PID=%u%s\n", child.name.c_str(), child.pid,
          child.grandchild_pid != 0 ? (" with grandchild PID=" + std::to_string(child.grandchild_pid)).c_str() : "");
      children.push_back(child);
    }
    std::fflush(stdout);
  }
  if (StopRequested()) {
    std::fprintf(stderr, "zelkperf-host: interrupted before collection started\n");
    zelkhost::EndAllChildren(children);
    zelkhost::UnloadCollector(api);
    return InterruptedStatus();
  }

  const auto log_units = zelkhost::ToPathUnits(o.log_path);
  {
    std::lock_guard<std::mutex> guard(g_print_lock);
    g_holding = true;
  }
  const int init_status = api.init(o.no_log ? nullptr : log_units.c_str(), &PrintMessage, o.gpu ? 1 : 0);
  ReleaseHeld(init_status == 0 ? stdout : stderr);
  if (init_status != 0) {
    if (o.no_log) {
      std::fprintf(stderr, "zelkperf-host: the collector could not be initialised\n");
    } else {
      std::fprintf(stderr,
                   "zelkperf-host: the collector could not be initialised with the log file %s: "
                   "give another with --log PATH, or none with --no-log\n",
                   o.log_path.c_str());
    }
    zelkhost::EndAllChildren(children);
    zelkhost::UnloadCollector(api);
    return 1;
  }
  const CollectConfig config{o.print_interval, o.interval_ms};
  api.configure(&config);

  std::vector<const char*> name_ptrs;
  for (const auto& n : names) name_ptrs.push_back(n.c_str());
  if (!o.no_collect && !StartInterruptibly(api, pids, name_ptrs)) {
    // Start sleeps one interval and cannot be cut short; its thread is still
    // inside the library, so nothing of the library may be torn down now.
    std::lock_guard<std::mutex> guard(g_print_lock);
    std::fprintf(stderr, "zelkperf-host: interrupted during Start; ending without the final report\n");
    std::fflush(stdout);
    std::fflush(stderr);
    zelkhost::EndAllChildren(children);
    std::_Exit(InterruptedStatus());
  }

  const auto begin = std::chrono::steady_clock::now();
  const bool forever = o.duration_s <= 0;
  const auto end = begin + std::chrono::milliseconds(static_cast<long long>(o.duration_s * 1000));
  const double tree_after = o.end_tree_after_s >= 0 ? o.end_tree_after_s : o.duration_s / 2;
  for (Child& child : children) {
    // A tree child due after the end of the run lives to the end.
    if (child.role != Role::kTree || forever || tree_after >= o.duration_s) continue;
    WaitUntil(begin + std::chrono::milliseconds(static_cast<long long>(tree_after * 1000)), false);
    if (StopRequested()) break;
    zelkhost::EndChild(child);
    PrintMessage(("zelkperf-host: ended the tree child PID=" + std::to_string(child.pid)).c_str());
  }
  WaitUntil(end, forever);

  api.stop();
  api.uninit();
  zelkhost::EndAllChildren(children);
  zelkhost::UnloadCollector(api);
  return 0;
}
