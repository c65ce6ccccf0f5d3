/*
 * Binds the graphics-kernel exports by name at run time and forwards calls through whatever the
 * slots hold, so a system that lacks one export gets a failing status from that call alone.
 * Loading has to come before the first forwarded call; until then the forwarders find empty slots
 * and report failure. The slots are one unsynchronised global, shared by every user in the
 * process.
 */
#include "zelkperf_collect/gpu/kernel_graphics.h"

namespace zelkperf {

namespace d3dkmt = zelkplat::d3dkmt;

namespace {

KernelGraphicsThunks g_thunks;

template <class Fn>
Fn Resolve(HMODULE module, const char* name) {
  // GetProcAddress gives a generic function pointer; the entry's real type is
  // the one its export name stands for.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Negative as a signed NTSTATUS, so a caller testing status < 0 handles an empty slot like a
// failed kernel call.
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001u);

}  // namespace

KernelGraphicsThunks& GetKernelGraphicsThunks() { return g_thunks; }

void* LoadKernelGraphicsThunks() {
  if (g_thunks.pinned) return reinterpret_cast<void*>(g_thunks.query_statistics);
  const HMODULE module = LoadLibraryW(ZW("win32u.dll"));
  if (module == nullptr) return nullptr;
  g_thunks.close_adapter = Resolve<d3dkmt::PFND3DKMT_CLOSEADAPTER>(module, d3dkmt::kCloseAdapterName);
  g_thunks.open_adapter_from_device_name =
      Resolve<d3dkmt::PFND3DKMT_OPENADAPTERFROMDEVICENAME>(module, d3dkmt::kOpenAdapterFromDeviceNameName);
  g_thunks.open_adapter_from_luid =
      Resolve<d3dkmt::PFND3DKMT_OPENADAPTERFROMLUID>(module, d3dkmt::kOpenAdapterFromLuidName);
  g_thunks.query_adapter_info = Resolve<d3dkmt::PFND3DKMT_QUERYADAPTERINFO>(module, d3dkmt::kQueryAdapterInfoName);
  g_thunks.query_statistics = Resolve<d3dkmt::PFND3DKMT_QUERYSTATISTICS>(module, d3dkmt::kQueryStatisticsName);
  // Null here can also mean that the module loaded without this one export; the other slots may
  // then still be filled.
  return reinterpret_cast<void*>(g_thunks.query_statistics);
}

NTSTATUS CloseAdapter(const d3dkmt::D3DKMT_CLOSEADAPTER* args) {
  // The local copy makes the null test and the call use the same pointer.
  const auto slot = g_thunks.close_adapter;
  return slot != nullptr ? slot(args) : kStatusUnsuccessful;
}

NTSTATUS OpenAdapterFromLuid(d3dkmt::D3DKMT_OPENADAPTERFROMLUID* args) {
  const auto slot = g_thunks.open_adapter_from_luid;
  return slot != nullptr ? slot(args) : kStatusUnsuccessful;
}

NTSTATUS QueryAdapterInfo(const d3dkmt::D3DKMT_QUERYADAPTERINFO* args) {
  const auto slot = g_thunks.query_adapter_info;
  return slot != nullptr ? slot(args) : kStatusUnsuccessful;
}

NTSTATUS QueryStatistics(d3dkmt::D3DKMT_QUERYSTATISTICS* args) {
  const auto slot = g_thunks.query_statistics;
  return slot != nullptr ? slot(args) : kStatusUnsuccessful;
}

}  // namespace zelkperf
