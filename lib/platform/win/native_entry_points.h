// The system's native information calls, found at run time in the loaded
// modules (the toolchain's import libraries lack some of them, and Wine lacks
// others): an entry that cannot be found answers with a failure status.
#pragma once

#include "platform/win32_api.h"

namespace zelkplat::win {

// Status of a call whose entry point the system does not export.
constexpr NTSTATUS kStatusProcedureNotFound = static_cast<NTSTATUS>(0xC000007Au);

class NativeEntryPoints {
 public:
  // Resolves the four entries in ntdll; the power call falls back to
  // CallNtPowerInformation of power_module. Either module may be null.
  NativeEntryPoints(HMODULE ntdll, HMODULE power_module);

  NTSTATUS QuerySystemInformation(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length) const;
  NTSTATUS QuerySystemInformationEx(ULONG info_class, PVOID input, ULONG input_length, PVOID buffer, ULONG length,
                                    ULONG* returned_length) const;
  NTSTATUS QueryInformationProcess(HANDLE process, ULONG info_class, PVOID buffer, ULONG length,
                                   ULONG* returned_length) const;
  NTSTATUS PowerInformation(ULONG level, PVOID input, ULONG input_length, PVOID output, ULONG output_length) const;

  // How many of the four entries were found.
  int ResolvedCount() const;

 private:
  using QuerySystemInformationFn = NTSTATUS(WINAPI*)(ULONG, PVOID, ULONG, ULONG*);
  using QuerySystemInformationExFn = NTSTATUS(WINAPI*)(ULONG, PVOID, ULONG, PVOID, ULONG, ULONG*);
  using QueryInformationProcessFn = NTSTATUS(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, ULONG*);
  using PowerInformationFn = NTSTATUS(WINAPI*)(ULONG, PVOID, ULONG, PVOID, ULONG);

  QuerySystemInformationFn query_system_information = nullptr;
  QuerySystemInformationExFn query_system_information_ex = nullptr;
  QueryInformationProcessFn query_information_process = nullptr;
  PowerInformationFn power_information = nullptr;
};

// The process-wide set, resolved on first use (thread-safe) from ntdll and,
// only if ntdll lacks the power call, powrprof.
const NativeEntryPoints& ProcessNativeEntryPoints();

}  // namespace zelkplat::win
