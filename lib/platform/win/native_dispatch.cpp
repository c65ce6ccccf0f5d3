// The four native information calls on Windows: straight to the system's own.
// Linked into the collector's DLL rather than shipped as a sibling DLL, so that
// the DLL imports system DLLs only and there is no second module to deploy.
#include "platform/native_api.h"
#include "platform/win/native_entry_points.h"

namespace zelkplat {
namespace win {
namespace {

template <class Fn>
Fn Find(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  // GetProcAddress gives a generic function pointer; the entry's real type is
  // the documented one.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

NativeEntryPoints::NativeEntryPoints(HMODULE ntdll, HMODULE power_module) {
  query_system_information = Find<QuerySystemInformationFn>(ntdll, "NtQuerySystemInformation");
  query_system_information_ex = Find<QuerySystemInformationExFn>(ntdll, "NtQuerySystemInformationEx");
  query_information_process = Find<QueryInformationProcessFn>(ntdll, "NtQueryInformationProcess");
  power_information = Find<PowerInformationFn>(ntdll, "NtPowerInformation");
  if (power_information == nullptr) {
    power_information = Find<PowerInformationFn>(power_module, "CallNtPowerInformation");
  }
}

NTSTATUS NativeEntryPoints::QuerySystemInformation(ULONG info_class, PVOID buffer, ULONG length,
                                                   ULONG* returned_length) const {
  if (query_system_information == nullptr) return kStatusProcedureNotFound;
  return query_system_information(info_class, buffer, length, returned_length);
}

NTSTATUS NativeEntryPoints::QuerySystemInformationEx(ULONG info_class, PVOID input, ULONG input_length, PVOID buffer,
                                                     ULONG length, ULONG* returned_length) const {
  if (query_system_information_ex == nullptr) return kStatusProcedureNotFound;
  return query_system_information_ex(info_class, input, input_length, buffer, length, returned_length);
}

NTSTATUS NativeEntryPoints::QueryInformationProcess(HANDLE process, ULONG info_class, PVOID buffer, ULONG length,
                                                    ULONG* returned_length) const {
  if (query_information_process == nullptr) return kStatusProcedureNotFound;
  return query_information_process(process, info_class, buffer, length, returned_length);
}

NTSTATUS NativeEntryPoints::PowerInformation(ULONG level, PVOID input, ULONG input_length, PVOID output,
                                             ULONG output_length) const {
  if (power_information == nullptr) return kStatusProcedureNotFound;
  return power_information(level, input, input_length, output, output_length);
}

int NativeEntryPoints::ResolvedCount() const {
  return (query_system_information != nullptr) + (query_system_information_ex != nullptr) +
         (query_information_process != nullptr) + (power_information != nullptr);
}

const NativeEntryPoints& ProcessNativeEntryPoints() {
  static const NativeEntryPoints entries = [] {
    // ntdll is in every process; powrprof is loaded only when ntdll lacks the
    // power call, and then kept for the life of the process.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    HMODULE power = nullptr;
    if (ntdll == nullptr || GetProcAddress(ntdll, "NtPowerInformation") == nullptr) {
      power = LoadLibraryW(L"powrprof.dll");
    }
    return NativeEntryPoints(ntdll, power);
  }();
  return entries;
}

}  // namespace win

NTSTATUS NtQuerySystemInformation(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length) {
  return win::ProcessNativeEntryPoints().QuerySystemInformation(info_class, buffer, length, returned_length);
}

NTSTATUS NtQuerySystemInformationEx(ULONG info_class, PVOID input, ULONG input_length, PVOID buffer, ULONG length,
                                    ULONG* returned_length) {
  return win::ProcessNativeEntryPoints().QuerySystemInformationEx(info_class, input, input_length, buffer, length,
                                                                  returned_length);
}

NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG info_class, PVOID buffer, ULONG length,
                                   ULONG* returned_length) {
  return win::ProcessNativeEntryPoints().QueryInformationProcess(process, info_class, buffer, length, returned_length);
}

NTSTATUS NtPowerInformation(ULONG level, PVOID input, ULONG input_length, PVOID output, ULONG output_length) {
  return win::ProcessNativeEntryPoints().PowerInformation(level, input, input_length, output, output_length);
}

}  // namespace zelkplat
