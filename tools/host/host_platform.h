// What the host tool needs from the operating system: loading the collector
// library, its own small workload of child processes, and Ctrl-C.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "zelkperf_collect.h"

namespace zelkhost {

struct CollectorApi {
  ZelkperfCollectInitFn init = nullptr;
  ZelkperfCollectConfigureFn configure = nullptr;
  ZelkperfCollectStartFn start = nullptr;
  ZelkperfCollectStopFn stop = nullptr;
  ZelkperfCollectUninitFn uninit = nullptr;
  void* module = nullptr;
};

// The library to load when none is named: on Windows the DLL next to this
// program; elsewhere its soname, which the program's RUNPATH resolves.
std::string DefaultLibraryPath();
// Loads the library by path and resolves the five exports.
bool LoadCollector(const std::string& path, CollectorApi& api, std::string& error);
void UnloadCollector(CollectorApi& api);

// The log path as the library takes it (UTF-16 units on every platform).
std::basic_string<ZelkperfPathChar> ToPathUnits(const std::string& utf8);

enum class Role { kBurn, kPinned, kSleep, kTree, kGrandchild, kWriter };

struct Child {
  Role role = Role::kSleep;
  uint32_t pid = 0;
  uint32_t grandchild_pid = 0;  // kTree only
  std::string name;
  bool ended = false;
};

const char* RoleName(Role role);
// The name a child of that role is known by in the host's messages.
const char* ChildName(Role role);
// The record of a child that has just reported ready (reported: its grandchild's PID, kTree only).
Child StartedChild(Role role, uint32_t pid, uint32_t reported);
bool ParseRole(const std::string& text, Role& role);

// Starts this program again as a child in the given role and waits (bounded)
// until it is ready. arg: the processor of kPinned.
bool SpawnChild(Role role, int arg, Child& child, std::string& error);
// Ends the child at once and reaps it.
void EndChild(Child& child);
// Ends every child and grandchild still running.
void EndAllChildren(std::vector<Child>& children);

// The body of a child started with --child ROLE ARG READY; never returns.
[[noreturn]] void RunChildRole(Role role, int arg, const std::string& ready);

// Ctrl-C and termination requests store their signal number in *signal
// (SIGINT 2, SIGTERM 15; on Windows Ctrl-C is 2, Ctrl-Break and closing the
// console 15).
void InstallStopHandler(std::atomic<int>* signal);
// The machine in a few words: its host name, the system's name and release,
// and the processor architecture ("build1, Linux 6.1.0-18-amd64 (x86_64)").
std::string SystemDescription();
// The local date and time now with the zone: "2027-01-04 14:35:02 CET (UTC+01:00)".
std::string LocalDateAndZone();
uint32_t CurrentProcessId();
// Whether a process with this PID exists (one this user may not open counts).
bool ProcessExists(uint32_t pid);
// Whether this process may run on the processor, so that a child can be pinned to it.
bool ProcessorUsable(int cpu);
int OnlineProcessorCount();
// Prepares the process for its workload (on Linux: adopts orphaned grandchildren).
void PrepareHostProcess();

}  // namespace zelkhost
