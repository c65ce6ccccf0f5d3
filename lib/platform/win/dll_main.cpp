// The DLL's entry point: the collector needs no per-thread notifications, and
// at process exit its worker thread is already gone.
#include "platform/process_exit.h"
#include "platform/win32_api.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      break;
    case DLL_PROCESS_DETACH:
      // A non-null reserved argument means the process is ending (not a
      // FreeLibrary): every other thread has been ended, so the static
      // destructor that follows must not wait for the worker.
      if (reserved != nullptr) zelkplat::MarkProcessExiting();
      break;
    default:
      break;
  }
  return TRUE;
}
