// The host tool on Windows: LoadLibraryW/GetProcAddress, its own workload
// started with CreateProcessW, and the console's Ctrl-C. Narrow strings here
// (argv, paths) are in the ANSI code page, as the C runtime gives argv.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host_platform.h"

namespace zelkhost {
namespace {

std::atomic<int>* g_signal = nullptr;
// Every child is put in this job, and a child's own children follow it there:
// closing the last handle (at the latest when the host ends) ends them all.
HANDLE g_job = nullptr;

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n =
      WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "error %lu", static_cast<unsigned long>(code));
  return buf;
}

std::wstring SelfPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

void EndProcess(HANDLE process) {
  TerminateProcess(process, 1);
  WaitForSingleObject(process, 5000);
}

// Starts `self --child ROLE ARG HANDLE` with HANDLE the inherited write end of
// a pipe, and waits up to 10 s for its ready message (a grandchild's PID, or 0).
bool Launch(Role role, int arg, PROCESS_INFORMATION& pi, uint32_t& reported, std::string& error) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    error = "CreatePipe: " + ErrorText(GetLastError());
    return false;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  const std::wstring self = SelfPath();
  std::wstring command = L"\"" + self + L"\" --child " + Widen(RoleName(role)) + L" " + std::to_wstring(arg) + L" " +
                         std::to_wstring(reinterpret_cast<std::uintptr_t>(write_end));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  pi = PROCESS_INFORMATION{};
  // Suspended until it is in the job, so that what it starts is in the job too.
  const BOOL created =
      CreateProcessW(self.c_str(), &command[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
  const DWORD create_error = GetLastError();
  CloseHandle(write_end);
  if (!created) {
    CloseHandle(read_end);
    error = "CreateProcessW: " + ErrorText(create_error);
    return false;
  }
  if (g_job != nullptr) AssignProcessToJobObject(g_job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  pi.hThread = nullptr;

  // Bounded wait: poll the pipe, and give up early if the child has ended.
  bool ok = false;
  uint32_t value = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    DWORD available = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;  // child gone
    if (available >= sizeof(value)) {
      DWORD got = 0;
      ok = ReadFile(read_end, &value, sizeof(value), &got, nullptr) && got == sizeof(value);
      break;
    }
    if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) break;
  }
  CloseHandle(read_end);
  if (!ok) {
    error = "the child did not report ready";
    EndProcess(pi.hProcess);
    CloseHandle(pi.hProcess);
    pi.hProcess = nullptr;
    return false;
  }
  reported = value;
  return true;
}

HANDLE ReadyHandle(const std::string& ready) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(ready.c_str(), nullptr, 10)));
}

void ReportReady(const std::string& ready, uint32_t value) {
  const HANDLE handle = ReadyHandle(ready);
  if (handle == nullptr) return;
  DWORD written = 0;
  WriteFile(handle, &value, sizeof(value), &written, nullptr);
  CloseHandle(handle);
}

[[noreturn]] void Burn() {
  volatile unsigned long x = 0;
  for (;;) x = x + 1;
}

[[noreturn]] void SleepForever() {
  for (;;) Sleep(INFINITE);
}

// Writes and flushes 200 MiB in the current directory, then reads it back
// without the cache, at a pace that keeps the disk busy over several ticks.
void WriteAndRead() {
  wchar_t name[64];
  std::swprintf(name, 64, L"zelkperf-writer-%lu.tmp", static_cast<unsigned long>(GetCurrentProcessId()));
  // Deleted when the handle closes, however the child ends.
  const HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  static char block[1 << 20];
  for (std::size_t i = 0; i < sizeof(block); ++i) block[i] = static_cast<char>(i * 131u);
  constexpr int kMiB = 200;
  for (int pass = 0; pass < 3; ++pass) {
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    for (int mib = 0; mib < kMiB; ++mib) {
      DWORD written = 0;
      if (!WriteFile(file, block, sizeof(block), &written, nullptr) || written != sizeof(block)) break;
      if (mib % 8 == 7) FlushFileBuffers(file);
      Sleep(10);
    }
    FlushFileBuffers(file);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    DWORD got = 0;
    while (ReadFile(file, block, sizeof(block), &got, nullptr) && got > 0) Sleep(10);
  }
  CloseHandle(file);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    // As the signals a shell would name: Ctrl-C an interrupt, the others a termination request.
    if (g_signal != nullptr) g_signal->store(event == CTRL_C_EVENT ? 2 : 15);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

std::string DefaultLibraryPath() {
  const std::wstring self = SelfPath();
  const std::size_t slash = self.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return "zelkperf_collect.dll";
  const std::wstring dir = self.substr(0, slash + 1);
  // The build puts the DLL two levels up from tools/host.
  for (const wchar_t* candidate : {L"zelkperf_collect.dll", L"..\\..\\zelkperf_collect.dll"}) {
    const std::wstring path = dir + candidate;
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return Narrow(path);
  }
  return Narrow(dir + L"zelkperf_collect.dll");
}

bool LoadCollector(const std::string& path, CollectorApi& api, std::string& error) {
  const HMODULE module = LoadLibraryW(Widen(path).c_str());
  if (module == nullptr) {
    error = "LoadLibraryW: " + ErrorText(GetLastError());
    return false;
  }
  auto find = [module](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
  api.init = reinterpret_cast<decltype(api.init)>(find("ZelkperfCollectInit"));
  api.configure = reinterpret_cast<decltype(api.configure)>(find("ZelkperfCollectConfigure"));
  api.start = reinterpret_cast<decltype(api.start)>(find("ZelkperfCollectStart"));
  api.stop = reinterpret_cast<decltype(api.stop)>(find("ZelkperfCollectStop"));
  api.uninit = reinterpret_cast<decltype(api.uninit)>(find("ZelkperfCollectUninit"));
  if (!api.init || !api.configure || !api.start || !api.stop || !api.uninit) {
    error = "an export is missing";
    FreeLibrary(module);
    return false;
  }
  api.module = module;
  return true;
}

void UnloadCollector(CollectorApi& api) {
  if (api.module != nullptr) FreeLibrary(static_cast<HMODULE>(api.module));
  api = CollectorApi();
}

std::basic_string<ZelkperfPathChar> ToPathUnits(const std::string& text) { return Widen(text); }

bool SpawnChild(Role role, int arg, Child& child, std::string& error) {
  PROCESS_INFORMATION pi{};
  uint32_t reported = 0;
  if (!Launch(role, arg, pi, reported, error)) return false;
  // The handle is not kept: a child is ended by PID, like the grandchild.
  CloseHandle(pi.hProcess);
  child = StartedChild(role, static_cast<uint32_t>(pi.dwProcessId), reported);
  return true;
}

void EndChild(Child& child) {
  if (child.ended || child.pid == 0) return;
  const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child.pid);
  if (process != nullptr) {
    EndProcess(process);
    CloseHandle(process);
  }
  child.ended = true;
}

void EndAllChildren(std::vector<Child>& children) {
  for (Child& child : children) {
    EndChild(child);
    if (child.grandchild_pid != 0) {
      Child grandchild;
      grandchild.pid = child.grandchild_pid;
      EndChild(grandchild);
      child.grandchild_pid = 0;
    }
  }
}

void RunChildRole(Role role, int arg, const std::string& ready) {
  // What this child starts must not inherit its parent's pipe.
  if (ReadyHandle(ready) != nullptr) SetHandleInformation(ReadyHandle(ready), HANDLE_FLAG_INHERIT, 0);
  switch (role) {
    case Role::kBurn: ReportReady(ready, 0); Burn();
    case Role::kPinned:
      SetProcessAffinityMask(GetCurrentProcess(), static_cast<DWORD_PTR>(1) << (arg & 63));
      ReportReady(ready, 0);
      Burn();
    case Role::kSleep: ReportReady(ready, 0); SleepForever();
    case Role::kTree: {
      PROCESS_INFORMATION pi{};
      uint32_t unused = 0;
      std::string error;
      uint32_t grandchild = 0;
      if (Launch(Role::kGrandchild, 0, pi, unused, error)) {
        grandchild = static_cast<uint32_t>(pi.dwProcessId);
        CloseHandle(pi.hProcess);
      }
      ReportReady(ready, grandchild);
      SleepForever();
    }
    case Role::kGrandchild:
      // Outlives its parent on purpose; the host's job ends it with the host.
      ReportReady(ready, 0);
      SleepForever();
    case Role::kWriter:
      ReportReady(ready, 0);
      WriteAndRead();
      SleepForever();
  }
  ExitProcess(0);
}

void InstallStopHandler(std::atomic<int>* signal) {
  g_signal = signal;
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

std::string SystemDescription() {
  char host[256];
  DWORD size = sizeof(host);
  std::string text = GetComputerNameExA(ComputerNameDnsHostname, host, &size) ? host : "unknown host";
  // The true version: GetVersionEx answers what the manifest allows.
  struct OsVersion {
    ULONG size, major, minor, build, platform;
    WCHAR service_pack[128];
  } version{};
  version.size = sizeof(version);
  using RtlGetVersionFn = LONG(WINAPI*)(OsVersion*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get_version =
      ntdll != nullptr
          ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
          : nullptr;
  text += ", Windows";
  if (get_version != nullptr && get_version(&version) == 0) {
    text +=
        " " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.build);
  }
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  const char* machine = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "x86_64"
                        : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "arm64"
                                                                                      : "unknown";
  return text + " (" + machine + ")";
}

std::string LocalDateAndZone() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  TIME_ZONE_INFORMATION zone;
  const DWORD kind = GetTimeZoneInformation(&zone);
  // Bias: minutes to add to local time for UTC.
  LONG bias = zone.Bias;
  if (kind == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (kind == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  if (kind == TIME_ZONE_ID_INVALID) bias = 0;
  const LONG offset = -bias;
  const LONG minutes = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u (UTC%c%02ld:%02ld)", local.wYear, local.wMonth,
                local.wDay, local.wHour, local.wMinute, local.wSecond, offset < 0 ? '-' : '+',
                static_cast<long>(minutes / 60), static_cast<long>(minutes % 60));
  return text;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

bool ProcessExists(uint32_t pid) {
  if (pid == 0) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  // An exited process whose object is still held elsewhere is signalled.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

bool ProcessorUsable(int cpu) {
  // The pinned child sets a process affinity mask: processors of the first group only.
  if (cpu < 0 || cpu >= 64) return false;
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return false;
  return (process_mask >> cpu) & 1u;
}

int OnlineProcessorCount() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

void PrepareHostProcess() {
  if (g_job != nullptr) return;
  g_job = CreateJobObjectW(nullptr, nullptr);
  if (g_job == nullptr) return;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(g_job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
}

}  // namespace zelkhost
