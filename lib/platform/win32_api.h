// The one header through which the collector sees the platform: Windows types,
// constants and calls. On Windows it is the system's own headers; elsewhere it
// declares just what the collector uses, answered by lib/platform/linux/.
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
                                            DEVPROPTYPE* property_type, PBYTE buffer,
                                            PULONG buffer_size, ULONG flags);

// Wide literals: UTF-16 on both platforms.
#define ZW(s) L##s

#else  // !_WIN32

#define ZW(s) u##s

// Integer widths as on 64-bit Windows: LONG and ULONG are 32 bits here too.
typedef std::uint8_t BYTE;
typedef std::uint8_t UCHAR;
typedef std::uint8_t BOOLEAN;
typedef std::uint16_t WORD;
typedef std::uint16_t USHORT;
typedef std::uint32_t DWORD;
typedef std::uint32_t ULONG;
typedef std::uint32_t UINT;
typedef std::int32_t LONG;
typedef std::int32_t INT;
typedef std::int32_t BOOL;
typedef std::int32_t NTSTATUS;
typedef std::int32_t HRESULT;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef std::uint64_t DWORD64;
typedef std::uintptr_t ULONG_PTR;
typedef std::uintptr_t DWORD_PTR;
typedef std::size_t SIZE_T;
typedef char16_t WCHAR;
typedef char CHAR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef void* HMODULE;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef BOOL* LPBOOL;
typedef long long (*FARPROC)();

#define WINAPI
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER");

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME");

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
typedef LUID* PLUID;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
typedef TOKEN_PRIVILEGES* PTOKEN_PRIVILEGES;

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    } s;
  } u;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;
static_assert(sizeof(SYSTEM_INFO) == 48, "SYSTEM_INFO");
static_assert(offsetof(SYSTEM_INFO, dwNumberOfProcessors) == 32, "SYSTEM_INFO");

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

#define INVALID_HANDLE_VALUE ((HANDLE)(std::intptr_t)-1)

// Errors and waits.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_MORE_DATA 234L
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu
#define STILL_ACTIVE 259

// Processor groups.
#define ALL_PROCESSOR_GROUPS 0xFFFF

// Process access rights.
#define SYNCHRONIZE 0x00100000L
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000

// Token rights and privilege attributes.
#define TOKEN_QUERY 0x0008
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define SE_PRIVILEGE_ENABLED 0x00000002L
#define SE_DEBUG_NAME "SeDebugPrivilege"

// Text conversion.
#define CP_ACP 0
#define CP_UTF8 65001

// Drives and devices.
#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define OPEN_EXISTING 3
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS 0x00560000
#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400

// Device-control records, laid out as 64-bit Windows lays them out.
struct DISK_EXTENT {
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};
struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};
static_assert(sizeof(DISK_EXTENT) == 24, "DISK_EXTENT");
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32, "VOLUME_DISK_EXTENTS");
static_assert(offsetof(VOLUME_DISK_EXTENTS, Extents) == 8, "VOLUME_DISK_EXTENTS");
static_assert(offsetof(DISK_EXTENT, StartingOffset) == 8 && offsetof(DISK_EXTENT, ExtentLength) == 16,
              "DISK_EXTENT");

enum STORAGE_PROPERTY_ID {
  StorageDeviceProperty = 0,
  StorageDeviceSeekPenaltyProperty = 7,
  StorageDeviceTrimProperty = 8,
};
enum STORAGE_QUERY_TYPE {
  PropertyStandardQuery = 0,
  PropertyExistsQuery = 1,
};
enum STORAGE_BUS_TYPE {
  BusTypeUnknown = 0x00,
  BusTypeScsi = 0x01,
  BusTypeMmc = 0x0D,
  BusTypeNvme = 0x11,
};

struct STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12, "STORAGE_PROPERTY_QUERY");

struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  STORAGE_BUS_TYPE BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40, "STORAGE_DEVICE_DESCRIPTOR");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RemovableMedia) == 10, "STORAGE_DEVICE_DESCRIPTOR");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == 16, "STORAGE_DEVICE_DESCRIPTOR");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28, "STORAGE_DEVICE_DESCRIPTOR");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) == 36, "STORAGE_DEVICE_DESCRIPTOR");

struct DEVICE_SEEK_PENALTY_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BOOLEAN IncursSeekPenalty;
};
struct DEVICE_TRIM_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BOOLEAN TrimEnabled;
};
static_assert(sizeof(DEVICE_SEEK_PENALTY_DESCRIPTOR) == 12, "DEVICE_SEEK_PENALTY_DESCRIPTOR");
static_assert(offsetof(DEVICE_SEEK_PENALTY_DESCRIPTOR, IncursSeekPenalty) == 8, "DEVICE_SEEK_PENALTY_DESCRIPTOR");
static_assert(sizeof(DEVICE_TRIM_DESCRIPTOR) == 12, "DEVICE_TRIM_DESCRIPTOR");
static_assert(offsetof(DEVICE_TRIM_DESCRIPTOR, TrimEnabled) == 8, "DEVICE_TRIM_DESCRIPTOR");

extern "C" {
// Time, counters, identity: linux/kernel32.cpp; GetSystemInfo linux/processor_info.cpp.
void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTimeAsFileTime(LPFILETIME time);
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
void GetSystemInfo(LPSYSTEM_INFO info);
// Active logical processors of one group, or of all with ALL_PROCESSOR_GROUPS;
// 0 for a group that does not exist: linux/processor_info.cpp.
DWORD GetActiveProcessorCount(WORD group_number);
void Sleep(DWORD milliseconds);

// Errors: linux/kernel32.cpp.
DWORD GetLastError();
void SetLastError(DWORD code);

// The process environment: linux/kernel32.cpp.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);

// Handles and processes: linux/kernel32.cpp (GetCurrentProcess, CloseHandle), linux/process_handles.cpp.
HANDLE GetCurrentProcess();
BOOL CloseHandle(HANDLE handle);
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);

// Tokens: linux/advapi32.cpp.
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state,
                           DWORD buffer_length, PTOKEN_PRIVILEGES previous,
                           LPDWORD return_length);

// Text conversion (code page 0 is UTF-8 here): linux/text_conv.cpp.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length,
                        LPWSTR out, int out_units);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR text, int length,
                        LPSTR out, int out_bytes, LPCSTR default_char,
                        LPBOOL used_default);

// Drives and device control: linux/drives.cpp.
DWORD GetLogicalDrives();
UINT GetDriveTypeA(LPCSTR root);
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED overlapped);

// Modules: linux/module_loader.cpp answers "win32u.dll" (the D3DKMT entry points
// of linux/d3dkmt.cpp) and "ntdll.dll".
HMODULE LoadLibraryW(LPCWSTR name);
BOOL FreeLibrary(HMODULE module);
HMODULE GetModuleHandleW(LPCWSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
}

// The version record that ntdll's RtlGetVersion fills (284 bytes).
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284, "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, dwMajorVersion) == 4, "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, dwMinorVersion) == 8, "OSVERSIONINFOEXW");

// --- COM results, GUIDs ---------------------------------------------------------

#define S_OK ((HRESULT)0)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
typedef GUID IID;
typedef GUID* LPGUID;
typedef const IID& REFIID;
typedef const GUID& REFGUID;
static_assert(sizeof(GUID) == 16, "GUID");

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// The COM base of the DXGI objects. Only the library's own code implements
// these, so the layout of the method table is ours to choose.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// --- DXGI -------------------------------------------------------------------------

#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002u)
#define DXGI_ADAPTER_FLAG_NONE 0u
#define DXGI_ADAPTER_FLAG_REMOTE 1u
#define DXGI_ADAPTER_FLAG_SOFTWARE 2u

// 64-bit Windows layout: 128 UTF-16 units of description, then the ids, the
// three memory sizes as SIZE_T and the LUID.
struct DXGI_ADAPTER_DESC1 {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
  UINT Flags;
};
static_assert(sizeof(DXGI_ADAPTER_DESC1) == 312, "DXGI_ADAPTER_DESC1");
static_assert(offsetof(DXGI_ADAPTER_DESC1, VendorId) == 256, "DXGI_ADAPTER_DESC1");
static_assert(offsetof(DXGI_ADAPTER_DESC1, DedicatedVideoMemory) == 272, "DXGI_ADAPTER_DESC1");
static_assert(offsetof(DXGI_ADAPTER_DESC1, SharedSystemMemory) == 288, "DXGI_ADAPTER_DESC1");
static_assert(offsetof(DXGI_ADAPTER_DESC1, AdapterLuid) == 296, "DXGI_ADAPTER_DESC1");
static_assert(offsetof(DXGI_ADAPTER_DESC1, Flags) == 304, "DXGI_ADAPTER_DESC1");

struct IDXGIAdapter1 : IUnknown {
  virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;

 protected:
  ~IDXGIAdapter1() = default;
};

struct IDXGIFactory1 : IUnknown {
  // DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;

 protected:
  ~IDXGIFactory1() = default;
};

// Answered by linux/dxgi.cpp.
extern "C" HRESULT CreateDXGIFactory1(REFIID riid, void** factory);

// --- Configuration manager (cfgmgr32) ------------------------------------------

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

// Answered by linux/cfgmgr32.cpp.
extern "C" {
// Length in UTF-16 units of the double-NUL-terminated list of interface paths.
CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interface_class, DEVINSTID_W device_id,
                                             ULONG flags);
CONFIGRET CM_Get_Device_Interface_ListW(LPGUID interface_class, DEVINSTID_W device_id, PZZWSTR buffer,
                                        ULONG buffer_length, ULONG flags);
// buffer_size in bytes, in and out; CR_BUFFER_SMALL gives the size needed.
CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR device_interface, const DEVPROPKEY* property_key,
                                            DEVPROPTYPE* property_type, PBYTE buffer, PULONG buffer_size,
                                            ULONG flags);
CONFIGRET CM_Locate_DevNodeW(PDEVINST device, DEVINSTID_W device_id, ULONG flags);
CONFIGRET CM_Get_DevNode_PropertyW(DEVINST device, const DEVPROPKEY* property_key, DEVPROPTYPE* property_type,
                                   PBYTE buffer, PULONG buffer_size, ULONG flags);
}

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
inline constexpr IID kIidIDXGIFactory1 = {
    0x770AAE78, 0xF26F, 0x4DBA, {0xA8, 0x29, 0x25, 0x3C, 0x83, 0xD1, 0xB3, 0x87}};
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
