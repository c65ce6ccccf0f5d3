// The configuration manager: device interfaces, device nodes and their properties.
// Declared here for Linux, answered by lib/platform/linux/api/; on Windows the
// system's headers declare them (platform/win32_api.h, the one header to include).
#pragma once

#include "platform/win32/com.h"
#include "platform/win32/types.h"

typedef DWORD CONFIGRET;
typedef DWORD DEVINST;
typedef DEVINST* PDEVINST;
typedef WCHAR* DEVINSTID_W;
typedef WCHAR* PZZWSTR;
typedef ULONG* PULONG;
typedef BYTE* PBYTE;
typedef ULONG DEVPROPTYPE;
typedef ULONG DEVPROPID;

struct DEVPROPKEY {
  GUID fmtid;
  DEVPROPID pid;
};
static_assert(sizeof(DEVPROPKEY) == 20, "DEVPROPKEY");

#define CR_SUCCESS 0x00000000u
#define CR_INVALID_POINTER 0x00000003u
#define CR_INVALID_FLAG 0x00000004u
#define CR_INVALID_DEVNODE 0x00000005u
#define CR_NO_SUCH_DEVNODE 0x0000000Du
#define CR_FAILURE 0x00000013u
#define CR_BUFFER_SMALL 0x0000001Au
#define CR_NO_SUCH_VALUE 0x00000025u
#define CR_CALL_NOT_IMPLEMENTED 0x00000034u
#define CR_INVALID_DATA 0x0000001Fu
#define CR_NO_SUCH_DEVICE_INTERFACE 0x00000037u

#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT 0x00000000u
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001u
#define CM_LOCATE_DEVNODE_NORMAL 0x00000000u
#define CM_LOCATE_DEVNODE_PHANTOM 0x00000001u

#define DEVPROP_TYPE_EMPTY 0x00000000u
#define DEVPROP_TYPE_UINT32 0x00000007u
#define DEVPROP_TYPE_STRING 0x00000012u

// Answered by linux/api/cfgmgr32.cpp.
extern "C" {
// Length in UTF-16 units of the double-NUL-terminated list of interface paths.
CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interface_class, DEVINSTID_W device_id, ULONG flags);
CONFIGRET CM_Get_Device_Interface_ListW(LPGUID interface_class, DEVINSTID_W device_id, PZZWSTR buffer,
                                        ULONG buffer_length, ULONG flags);
// buffer_size in bytes, in and out; CR_BUFFER_SMALL gives the size needed.
CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR device_interface, const DEVPROPKEY* property_key,
                                            DEVPROPTYPE* property_type, PBYTE buffer, PULONG buffer_size, ULONG flags);
CONFIGRET CM_Locate_DevNodeW(PDEVINST device, DEVINSTID_W device_id, ULONG flags);
CONFIGRET CM_Get_DevNode_PropertyW(DEVINST device, const DEVPROPKEY* property_key, DEVPROPTYPE* property_type,
                                   PBYTE buffer, PULONG buffer_size, ULONG flags);
}
