// DXGI: the adapter description, the adapter and factory objects.
// Declared here for Linux, answered by lib/platform/linux/api/; on Windows the
// system's headers declare them (platform/win32_api.h, the one header to include).
#pragma once

#include "platform/win32/com.h"
#include "platform/win32/types.h"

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

// Answered by linux/api/dxgi.cpp.
extern "C" HRESULT CreateDXGIFactory1(REFIID riid, void** factory);
