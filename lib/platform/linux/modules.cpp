// Module loading. No graphics module is provided yet, so every load fails.
#include "platform/win32_api.h"

extern "C" {
HMODULE LoadLibraryW(LPCWSTR) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}
HMODULE GetModuleHandleW(LPCWSTR) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}
FARPROC GetProcAddress(HMODULE, LPCSTR) {
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}
}
