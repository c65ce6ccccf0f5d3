// Graphics and module calls for a machine without a graphics device: DXGI
// enumerates no adapter, the display-interface list is empty, and neither
// "win32u.dll" nor "ntdll.dll" is a module here. The collector then finds no
// adapter and keeps GPU monitoring off.
#include "platform/win32_api.h"

namespace {

class EmptyFactory final : public IDXGIFactory1 {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == zelkplat::kIidIDXGIFactory1) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // One static object: counting references would only hide a leak.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT EnumAdapters1(UINT, IDXGIAdapter1** adapter) override {
    if (adapter != nullptr) *adapter = nullptr;
    return DXGI_ERROR_NOT_FOUND;
  }
};

EmptyFactory g_factory;

}  // namespace

extern "C" {

HRESULT CreateDXGIFactory1(REFIID riid, void** factory) {
  if (factory == nullptr) return E_POINTER;
  return g_factory.QueryInterface(riid, factory);
}

CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID, DEVINSTID_W, ULONG) {
  if (length == nullptr) return CR_INVALID_POINTER;
  *length = 1;  // the empty list: its terminating NUL only
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(LPGUID, DEVINSTID_W, PZZWSTR buffer, ULONG buffer_length, ULONG) {
  if (buffer == nullptr) return CR_INVALID_POINTER;
  if (buffer_length < 1) return CR_BUFFER_SMALL;
  buffer[0] = 0;
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, PULONG, ULONG) {
  return CR_NO_SUCH_DEVICE_INTERFACE;
}

CONFIGRET CM_Locate_DevNodeW(PDEVINST device, DEVINSTID_W, ULONG) {
  if (device != nullptr) *device = 0;
  return CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Get_DevNode_PropertyW(DEVINST, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, PULONG, ULONG) {
  return CR_INVALID_DEVNODE;
}

HMODULE LoadLibraryW(LPCWSTR) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

HMODULE GetModuleHandleW(LPCWSTR) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE, LPCSTR) {
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

}  // extern "C"
