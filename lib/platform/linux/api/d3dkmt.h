// The five D3DKMT entry points of the built-in "win32u.dll", which the module
// loader (module_loader.cpp) hands out through GetProcAddress. They answer as
// Windows does: NTSTATUS, records read and written at their offsets.
#pragma once

#include "platform/d3dkmt_records.h"
#include "platform/win32_api.h"

namespace zelkplat::linux_layer::internal {

NTSTATUS WINAPI D3dkmtCloseAdapter(const d3dkmt::D3DKMT_CLOSEADAPTER* args);
NTSTATUS WINAPI D3dkmtOpenAdapterFromDeviceName(d3dkmt::D3DKMT_OPENADAPTERFROMDEVICENAME* args);
NTSTATUS WINAPI D3dkmtOpenAdapterFromLuid(d3dkmt::D3DKMT_OPENADAPTERFROMLUID* args);
NTSTATUS WINAPI D3dkmtQueryAdapterInfo(const d3dkmt::D3DKMT_QUERYADAPTERINFO* args);
NTSTATUS WINAPI D3dkmtQueryStatistics(d3dkmt::D3DKMT_QUERYSTATISTICS* args);

}  // namespace zelkplat::linux_layer::internal
