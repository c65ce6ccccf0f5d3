// Time, counters, identity, errors and handle closing for the Linux layer.
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/toolkit/clock.h"
#include "platform/linux/toolkit/handles.h"
#include "platform/win32_api.h"

using namespace zelkplat::linux_layer::internal;

namespace {

// initial-exec: the library's whole thread-local block (this and every other
// thread_local in it) is then placed when the library is loaded and comes
// with each new thread's stack. Otherwise a library loaded at run time gets
// it allocated on each thread's first use, and with memory exhausted that
// allocation ends the process.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_last_error = 0;

}  // namespace

extern "C" {

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

// As Windows answers: the length without its NUL when the value fits, else
// the room it needs with its NUL (buffer untouched); 0 with
// ERROR_ENVVAR_NOT_FOUND for a variable that is not set.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::size_t length = std::strlen(value);
  if (length >= 0xFFFFFFFFu) return 0xFFFFFFFFu;
  if (buffer == nullptr || length >= size) return static_cast<DWORD>(length + 1);
  std::memcpy(buffer, value, length + 1);
  return static_cast<DWORD>(length);
}

void GetLocalTime(LPSYSTEMTIME out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t secs = ts.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  out->wYear = static_cast<WORD>(local.tm_year + 1900);
  out->wMonth = static_cast<WORD>(local.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  out->wDay = static_cast<WORD>(local.tm_mday);
  out->wHour = static_cast<WORD>(local.tm_hour);
  out->wMinute = static_cast<WORD>(local.tm_min);
  out->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
  out->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

void GetSystemTimeAsFileTime(LPFILETIME out) {
  const std::uint64_t v = RealtimeFileTime();
  out->dwLowDateTime = static_cast<DWORD>(v);
  out->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// The counter runs at 10 MHz, as on current Windows.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  count->QuadPart = static_cast<LONGLONG>(MonotonicNs() / 100u);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 10000000LL;
  return TRUE;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

void Sleep(DWORD milliseconds) {
  timespec req{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

HANDLE GetCurrentProcess() { return CurrentProcessPseudoHandle(); }

BOOL CloseHandle(HANDLE handle) {
  if (handle == CurrentProcessPseudoHandle()) return TRUE;
  if (EraseHandle(handle)) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // extern "C"
