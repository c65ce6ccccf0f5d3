// Time, counters, identity, errors and handle closing for the Linux layer.
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/handles.h"
#include "platform/win32_api.h"

namespace {

// One per thread, so that a failure on another thread cannot overwrite the code a caller is about
// to read.
thread_local DWORD t_last_error = 0;

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDifference100ns = 116444736000000000ull;

}  // namespace

extern "C" {

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

void GetLocalTime(LPSYSTEMTIME out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t secs = ts.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  // tm counts years from 1900 and months from 0; SYSTEMTIME holds the full year and months 1 to
  // 12.
  out->wYear = static_cast<WORD>(local.tm_year + 1900);
  out->wMonth = static_cast<WORD>(local.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  out->wDay = static_cast<WORD>(local.tm_mday);
  out->wHour = static_cast<WORD>(local.tm_hour);
  out->wMinute = static_cast<WORD>(local.tm_min);
  // A leap second can give 60, which SYSTEMTIME does not allow.
  out->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
  out->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

void GetSystemTimeAsFileTime(LPFILETIME out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // One second after the Unix epoch gives 116444736010000000.
  const std::uint64_t v = static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
                          static_cast<std::uint64_t>(ts.tv_nsec) / 100u + kEpochDifference100ns;
  out->dwLowDateTime = static_cast<DWORD>(v);
  out->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// The counter runs at 10 MHz, as on current Windows.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // An uptime of 2.5 s gives 25000000; the scale must match QueryPerformanceFrequency.
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 10000000LL;
  return TRUE;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

void Sleep(DWORD milliseconds) {
  // 1500 ms becomes 1 s and 500000000 ns, as nanosleep refuses a nanosecond part of a full second
  // or more.
  timespec req{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in req, so the loop sleeps only the remainder.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

HANDLE GetCurrentProcess() { return zelkplat::handles::CurrentProcessPseudoHandle(); }

BOOL CloseHandle(HANDLE handle) {
  // The pseudo handle has nothing to release, so closing it succeeds without touching the table.
  if (handle == zelkplat::handles::CurrentProcessPseudoHandle()) return TRUE;
  if (zelkplat::handles::Erase(handle)) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // extern "C"
