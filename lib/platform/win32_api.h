// The one header through which the collector sees the platform: Windows types,
// constants and calls. On Windows it is the system's own headers; elsewhere it
// declares just what the collector uses, one header per area in
// platform/win32/, answered by lib/platform/linux/.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <dxgi.h>

// The native status type, which windows.h leaves to the driver headers. A
// repeated identical typedef is harmless when another header defines it too.
typedef LONG NTSTATUS;

// Reads a property of a device interface. The toolchain's cfgmgr32.h lacks it
// and Wine's cfgmgr32.dll does not export it, so a DLL importing it would not
// load there: lib/platform/win defines it, finding the system's entry at run
// time and answering CR_CALL_NOT_IMPLEMENTED when there is none.
CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR device_interface, const DEVPROPKEY* property_key,
                                            DEVPROPTYPE* property_type, PBYTE buffer, PULONG buffer_size, ULONG flags);

// Wide literals: UTF-16 on both platforms.
#define ZW(s) L##s

#else  // !_WIN32

#define ZW(s) u##s

// One header per Windows area, each declaring what the collector uses.
#include "platform/win32/types.h"
#include "platform/win32/errors.h"
#include "platform/win32/system.h"
#include "platform/win32/processes.h"
#include "platform/win32/tokens.h"
#include "platform/win32/text_conversion.h"
#include "platform/win32/drives.h"
#include "platform/win32/modules.h"
#include "platform/win32/com.h"
#include "platform/win32/dxgi.h"
#include "platform/win32/cfgmgr32.h"

#endif  // _WIN32

namespace zelkplat {
// ntdll's RtlGetVersion, found through the export table of the loaded module.
typedef NTSTATUS(WINAPI* PFN_RTL_GET_VERSION)(OSVERSIONINFOEXW* info);
}  // namespace zelkplat

// --- Graphics identifiers, the same on both platforms ------------------------
// Our own constants rather than the system's: those are defined only in the
// one unit that asks for their storage, and the Linux layer compares against
// the same values.
namespace zelkplat {

// Device interface class of display adapters.
inline constexpr GUID kGuidDisplayDeviceArrival = {
    0x1CA05180, 0xA699, 0x450A, {0x9A, 0x0C, 0xDE, 0x4F, 0xBE, 0x3D, 0xDD, 0x89}};
inline constexpr IID kIidIDXGIFactory1 = {0x770AAE78, 0xF26F, 0x4DBA, {0xA8, 0x29, 0x25, 0x3C, 0x83, 0xD1, 0xB3, 0x87}};
// Text: the device instance ID of an interface.
inline constexpr DEVPROPKEY kDevpkeyDeviceInstanceId = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};
// Text: "PCI bus 3, device 0, function 1".
inline constexpr DEVPROPKEY kDevpkeyDeviceLocationInfo = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 15};
// 32-bit number: the device's NUMA node.
inline constexpr DEVPROPKEY kDevpkeyDeviceNumaNode = {
    {0x540B947E, 0x8B40, 0x45BC, {0xA8, 0xA2, 0x6A, 0x0B, 0x89, 0x4C, 0xBD, 0xA2}}, 3};

}  // namespace zelkplat
