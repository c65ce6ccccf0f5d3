// What the platform layer gives back at Uninit, and whether this process's
// processes can be looked up by their IDs (platform/process_state.h): the
// answers that need the graphics state and the kept descriptors, so they sit
// above the toolkit, which keeps the rest of the process state.
#include "platform/process_state.h"

#include "platform/linux/api/graphics_adapters.h"
#include "platform/linux/toolkit/kept_files.h"
#include "platform/linux/toolkit/proc_sys.h"

namespace zelkplat {

void ReleaseHeldResources() {
  linux_layer::internal::ReleaseGraphics();
  linux_layer::internal::CloseKeptDescriptors();
}

const char* ProcessIdsUnusableReason() {
  return linux_layer::internal::ProcShowsOurNamespace() ? nullptr
                                                        : "/proc shows the processes of another PID namespace";
}

}  // namespace zelkplat
