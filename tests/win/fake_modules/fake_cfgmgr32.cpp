// A stand-in cfgmgr32.dll: the display-adapter device interfaces of
// fake_machine.h and the properties adapter discovery reads, declared by
// mingw-w64's cfgmgr32.h and devpkey.h, and Wine's ntddvdeo.h for the
// interface class. CM_Get_Device_Interface_PropertyW, which neither
// declares, follows Microsoft's documentation (README.md).
#include <windows.h>
#include <initguid.h>
#include <cfgmgr32.h>
#include <devpkey.h>
#include <wine/windows/ntddvdeo.h>

#include <cstring>
#include <cwchar>

#include "fake_machine.h"

namespace {

using namespace zelkfake;

bool SameKey(const DEVPROPKEY* a, const DEVPROPKEY& b) {
  return a != nullptr && a->pid == b.pid && IsEqualGUID(a->fmtid, b.fmtid);
}

// The interface list: every adapter that has an interface path, each ended by
// a NUL, and one more NUL after the last.
ULONG ListLength() {
  ULONG units = 1;
  for (const AdapterSpec& a : kAdapters) {
    if (a.interface_path != nullptr) units += static_cast<ULONG>(wcslen(a.interface_path)) + 1;
  }
  return units;
}

// A text property: its UTF-16 units with the NUL, CR_BUFFER_SMALL with the
// size needed when it does not fit.
CONFIGRET AnswerText(const wchar_t* text, DEVPROPTYPE* type, PBYTE buffer, PULONG size) {
  const ULONG bytes = static_cast<ULONG>((wcslen(text) + 1) * sizeof(wchar_t));
  if (type != nullptr) *type = DEVPROP_TYPE_STRING;
  if (buffer == nullptr || *size < bytes) {
    *size = bytes;
    return CR_BUFFER_SMALL;
  }
  std::memcpy(buffer, text, bytes);
  *size = bytes;
  return CR_SUCCESS;
}

}  // namespace

extern "C" {

__declspec(dllexport) CONFIGRET WINAPI
    CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interface_class, DEVINSTID_W device, ULONG) {
  if (length == nullptr || interface_class == nullptr) return CR_INVALID_POINTER;
  if (!IsEqualGUID(*interface_class, GUID_DISPLAY_DEVICE_ARRIVAL) || device != nullptr) {
    *length = 1;  // an empty list
    return CR_SUCCESS;
  }
  *length = ListLength();
  return CR_SUCCESS;
}

__declspec(dllexport) CONFIGRET WINAPI
    CM_Get_Device_Interface_ListW(LPGUID interface_class, DEVINSTID_W device, PZZWSTR buffer, ULONG length, ULONG) {
  if (buffer == nullptr || interface_class == nullptr) return CR_INVALID_POINTER;
  if (!IsEqualGUID(*interface_class, GUID_DISPLAY_DEVICE_ARRIVAL) || device != nullptr) {
    if (length < 1) return CR_BUFFER_SMALL;
    buffer[0] = 0;
    return CR_SUCCESS;
  }
  if (length < ListLength()) return CR_BUFFER_SMALL;
  ULONG at = 0;
  for (const AdapterSpec& a : kAdapters) {
    if (a.interface_path == nullptr) continue;
    const ULONG n = static_cast<ULONG>(wcslen(a.interface_path)) + 1;
    std::memcpy(buffer + at, a.interface_path, n * sizeof(wchar_t));
    at += n;
  }
  buffer[at] = 0;
  return CR_SUCCESS;
}

__declspec(dllexport) CONFIGRET WINAPI
    CM_Get_Device_Interface_PropertyW(LPCWSTR device_interface, const DEVPROPKEY* key, DEVPROPTYPE* type, PBYTE buffer,
                                      PULONG size, ULONG flags) {
  if (device_interface == nullptr || size == nullptr || flags != 0) return CR_INVALID_POINTER;
  for (const AdapterSpec& a : kAdapters) {
    if (a.interface_path == nullptr || wcscmp(a.interface_path, device_interface) != 0) continue;
    if (!SameKey(key, DEVPKEY_Device_InstanceId)) return CR_NO_SUCH_VALUE;
    return AnswerText(a.instance_id, type, buffer, size);
  }
  return CR_NO_SUCH_DEVICE_INTERFACE;
}

__declspec(dllexport) CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST device, DEVINSTID_W instance_id, ULONG) {
  if (device == nullptr || instance_id == nullptr) return CR_INVALID_POINTER;
  for (unsigned i = 0; i < kAdapterCount; ++i) {
    if (kAdapters[i].instance_id != nullptr && wcscmp(kAdapters[i].instance_id, instance_id) == 0) {
      *device = i + 1;
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

__declspec(dllexport) CONFIGRET WINAPI CM_Get_DevNode_PropertyW(DEVINST device, const DEVPROPKEY* key,
                                                                DEVPROPTYPE* type, PBYTE buffer, PULONG size, ULONG) {
  if (device == 0 || device > kAdapterCount || size == nullptr) return CR_INVALID_DEVNODE;
  const AdapterSpec& a = kAdapters[device - 1];
  if (SameKey(key, DEVPKEY_Device_LocationInfo)) return AnswerText(a.location, type, buffer, size);
  if (SameKey(key, DEVPKEY_Device_Numa_Node)) {
    if (type != nullptr) *type = DEVPROP_TYPE_UINT32;
    if (buffer == nullptr || *size < sizeof(ULONG)) {
      *size = sizeof(ULONG);
      return CR_BUFFER_SMALL;
    }
    const ULONG numa = a.numa_node;
    std::memcpy(buffer, &numa, sizeof(numa));
    *size = sizeof(numa);
    return CR_SUCCESS;
  }
  return CR_NO_SUCH_VALUE;
}

}  // extern "C"
