// The Windows tests' entry point: GoogleTest, or a helper role for a test
// that needs a process of its own.
#include <gtest/gtest.h>

#include <cwchar>

#include "collector_dll.h"
// After windows.h, which collector_dll.h brings in.
#include <shellapi.h>

int main(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv != nullptr && wargc == 3 && std::wcscmp(wargv[1], zelkwintest::kExitWhileCollecting) == 0) {
    return zelkwintest::ExitWhileCollecting(wargv[2]);
  }
  if (wargv != nullptr && wargc == 3 && std::wcscmp(wargv[1], zelkwintest::kExitFromCallback) == 0) {
    return zelkwintest::ExitFromCallback(wargv[2]);
  }
  if (wargv != nullptr && wargc == 4 && std::wcscmp(wargv[1], zelkwintest::kFreeWhileCollecting) == 0) {
    return zelkwintest::FreeWhileCollecting(wargv[2], wargv[3]);
  }
  if (wargv != nullptr && wargc == 3 && std::wcscmp(wargv[1], zelkwintest::kBusyFor) == 0) {
    return zelkwintest::BusyFor(std::wcstoul(wargv[2], nullptr, 10));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
