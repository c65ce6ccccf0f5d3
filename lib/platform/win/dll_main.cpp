// The DLL's entry point: the collector needs no per-thread notifications, and
// its teardown needs to know why the DLL is detached.
#include "platform/process_exit.h"
#include "platform/process_state.h"
#include "platform/win32_api.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: DisableThreadLibraryCalls(instance); break;
    case DLL_PROCESS_DETACH:
      // Runs before the static destructors. A non-null reserved argument means
      // the process is ending: every other thread has been ended, so the
      // teardown must not wait for the worker. Otherwise FreeLibrary unloads
      // the DLL with the loader lock held: the worker cannot finish ending,
      // so the teardown ends it once it has written its final report.
      if (reserved != nullptr) {
        zelkplat::MarkProcessExiting();
      } else {
        zelkplat::MarkUnloadingUnderLoaderLock();
      }
      break;
    default: break;
  }
  return TRUE;
}
