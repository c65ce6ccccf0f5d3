// The five graphics-kernel entry points of win32u.dll, held in process-wide
// slots and called through them. The collector never links against them: Init
// loads the module once, and tests may put their own functions in the slots.
#pragma once

#include "platform/d3dkmt_records.h"

namespace zelkperf {

struct KernelGraphicsThunks {
  zelkplat::d3dkmt::PFND3DKMT_CLOSEADAPTER close_adapter = nullptr;
  zelkplat::d3dkmt::PFND3DKMT_OPENADAPTERFROMDEVICENAME open_adapter_from_device_name = nullptr;
  zelkplat::d3dkmt::PFND3DKMT_OPENADAPTERFROMLUID open_adapter_from_luid = nullptr;
  zelkplat::d3dkmt::PFND3DKMT_QUERYADAPTERINFO query_adapter_info = nullptr;
  zelkplat::d3dkmt::PFND3DKMT_QUERYSTATISTICS query_statistics = nullptr;
  // Set by tests whose fakes must survive Init: the loader then leaves the
  // slots as they are.
  bool pinned = false;
};

// The slots, empty at load time. Written only by LoadKernelGraphicsThunks (on
// the host's thread inside Init) or by tests, while nothing calls through them.
KernelGraphicsThunks& GetKernelGraphicsThunks();

// Loads win32u.dll and resolves the five exports into the slots, a missing
// export leaving its slot empty; the module is never freed. When the module
// cannot be loaded (or the slots are pinned) every slot keeps what it held.
// Returns the query-statistics slot's value.
void* LoadKernelGraphicsThunks();

// Each calls its slot and returns the entry point's status, or
// STATUS_UNSUCCESSFUL (0xC0000001) without calling anything when the slot is
// empty. The open-from-device-name slot has no such operation: discovery calls
// it directly.
NTSTATUS CloseAdapter(const zelkplat::d3dkmt::D3DKMT_CLOSEADAPTER* args);
NTSTATUS OpenAdapterFromLuid(zelkplat::d3dkmt::D3DKMT_OPENADAPTERFROMLUID* args);
NTSTATUS QueryAdapterInfo(const zelkplat::d3dkmt::D3DKMT_QUERYADAPTERINFO* args);
NTSTATUS QueryStatistics(zelkplat::d3dkmt::D3DKMT_QUERYSTATISTICS* args);

}  // namespace zelkperf
