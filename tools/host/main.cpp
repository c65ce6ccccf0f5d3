// zelkperf-host: loads the collector library as an application would, runs a
// collection over itself and a small workload (or given PIDs), and prints
// every message the collector hands to its callback.
#include <atomic>
#include <chrono>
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
std::atomic<bool> g_stop_requested{false};

// The collector may call this from the host thread and its worker at once.
void PrintMessage(const char* message) {
  std::lock_guard<std::mutex> guard(g_print_lock);
  std::fputs(message, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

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
  int pinned_cpu = -1;
  std::vector<uint32_t> pids;
  std::vector<std::string> names;
};

void Usage() {
  std::fputs(
      "usage: zelkperf-host [options] [PID[=NAME] ...]\n"
      "  Without PIDs it monitors itself and a built-in workload of child processes.\n"
      "  --log PATH         log file (default zelkperf-host.log)\n"
      "  --no-log           no log file, callback only\n"
      "  --no-collect       initialise and wait, but never start collecting\n"
      "  --gpu              monitor graphics adapters\n"
      "  --print N          ticks per report (default 3)\n"
      "  --interval MS      pause between ticks in ms (default 1000)\n"
      "  --duration S       seconds of collection, 0 = until Ctrl-C (default 10)\n"
      "  --workload LIST    comma list of burn,pinned,sleep,tree,writer, or none\n"
      "                     (default burn,pinned,sleep,tree,writer)\n"
      "  --pin CPU          processor of the pinned burner (default the last one)\n"
      "  --end-tree-after S end the tree child after S seconds (default half the duration)\n"
      "  --library PATH     the collector library (default: the one installed with this program)\n",
      stderr);
}

bool ParseWorkload(const std::string& list, std::vector<Role>& out) {
  out.clear();
  if (list == "none") return true;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const std::size_t comma = list.find(',', pos);
    const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    Role role;
    if (!zelkhost::ParseRole(item, role) || role == Role::kGrandchild) return false;
    out.push_back(role);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zelkperf-host: %s needs a value\n", what);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      Usage();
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
      o.print_interval = std::atoi(v);
    } else if (a == "--interval") {
      if (!(v = next("--interval"))) return false;
      o.interval_ms = std::atoi(v);
    } else if (a == "--duration") {
      if (!(v = next("--duration"))) return false;
      o.duration_s = std::atof(v);
    } else if (a == "--end-tree-after") {
      if (!(v = next("--end-tree-after"))) return false;
      o.end_tree_after_s = std::atof(v);
    } else if (a == "--workload") {
      if (!(v = next("--workload"))) return false;
      if (!ParseWorkload(v, o.workload)) {
        std::fprintf(stderr, "zelkperf-host: bad workload list: %s\n", v);
        return false;
      }
    } else if (a == "--pin") {
      if (!(v = next("--pin"))) return false;
      o.pinned_cpu = std::atoi(v);
    } else if (a == "--library") {
      if (!(v = next("--library"))) return false;
      o.library = v;
    } else if (!a.empty() && a[0] >= '0' && a[0] <= '9') {
      const std::size_t eq = a.find('=');
      o.pids.push_back(static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 10)));
      o.names.push_back(eq == std::string::npos ? "process" : a.substr(eq + 1));
    } else {
      std::fprintf(stderr, "zelkperf-host: unknown argument %s\n", a.c_str());
      Usage();
      return false;
    }
  }
  return true;
}

// Sleeps until the deadline or a stop request, in short steps.
void WaitUntil(std::chrono::steady_clock::time_point deadline, bool forever) {
  while (!g_stop_requested.load() && (forever || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) {
    Role role;
    if (!zelkhost::ParseRole(argv[2], role)) return 2;
    zelkhost::RunChildRole(role, std::atoi(argv[3]), argv[4]);
  }

  Options o;
  if (!ParseArgs(argc, argv, o)) return 2;
  zelkhost::InstallStopHandler(&g_stop_requested);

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
      Child child;
      const int arg = role == Role::kPinned ? (o.pinned_cpu >= 0 ? o.pinned_cpu : cpus - 1) : 0;
      if (!zelkhost::SpawnChild(role, arg, child, error)) {
        std::fprintf(stderr, "zelkperf-host: cannot start the %s child: %s\n", zelkhost::RoleName(role),
                     error.c_str());
        continue;
      }
      std::fprintf(stdout, "zelkperf-host: started %s child PID=%u%s\n", child.name.c_str(), child.pid,
                   child.grandchild_pid != 0
                       ? (" with grandchild PID=" + std::to_string(child.grandchild_pid)).c_str()
                       : "");
      children.push_back(child);
    }
    std::fflush(stdout);
  }

  const auto log_units = zelkhost::ToPathUnits(o.log_path);
  if (api.init(o.no_log ? nullptr : log_units.c_str(), &PrintMessage, o.gpu ? 1 : 0) != 0) {
    std::fprintf(stderr, "zelkperf-host: the collector could not be initialised\n");
    zelkhost::EndAllChildren(children);
    zelkhost::UnloadCollector(api);
    return 1;
  }
  const CollectConfig config{o.print_interval, o.interval_ms};
  api.configure(&config);

  std::vector<const char*> name_ptrs;
  for (const auto& n : names) name_ptrs.push_back(n.c_str());
  if (!o.no_collect) api.start(pids.data(), name_ptrs.data(), static_cast<int32_t>(pids.size()));

  const auto begin = std::chrono::steady_clock::now();
  const bool forever = o.duration_s <= 0;
  const auto end = begin + std::chrono::milliseconds(static_cast<long long>(o.duration_s * 1000));
  const double tree_after = o.end_tree_after_s >= 0 ? o.end_tree_after_s : o.duration_s / 2;
  for (Child& child : children) {
    if (child.role != Role::kTree || forever) continue;
    WaitUntil(begin + std::chrono::milliseconds(static_cast<long long>(tree_after * 1000)), false);
    if (g_stop_requested.load()) break;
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
