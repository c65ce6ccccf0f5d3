// Configuration-manager calls found at run time rather than imported.
#include "platform/win32_api.h"

namespace {

using GetInterfacePropertyFn = CONFIGRET(WINAPI*)(LPCWSTR, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, PULONG, ULONG);

GetInterfacePropertyFn FindGetInterfaceProperty() {
  // Loaded once and kept: the module is a system DLL that stays mapped anyway
  // once the collector has listed device interfaces.
  const HMODULE module = LoadLibraryW(L"cfgmgr32.dll");
  if (module == nullptr) return nullptr;
  return reinterpret_cast<GetInterfacePropertyFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CM_Get_Device_Interface_PropertyW")));
}

}  // namespace

CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR device_interface, const DEVPROPKEY* property_key,
                                            DEVPROPTYPE* property_type, PBYTE buffer, PULONG buffer_size, ULONG flags) {
  static const GetInterfacePropertyFn entry = FindGetInterfaceProperty();
  if (entry == nullptr) return CR_CALL_NOT_IMPLEMENTED;
  return entry(device_interface, property_key, property_type, buffer, buffer_size, flags);
}
