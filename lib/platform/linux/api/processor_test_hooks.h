// Internal seams of the processor answers (classes 107, 8, 100, power level
// 46, GetSystemInfo). Not exported by the shared library.
#pragma once

#include "platform/linux/sources/processor_files.h"

namespace zelkplat::linux_layer {

// Forgets the CPU list, the kept counters and the frequency plan, so that the
// next call starts afresh below the current roots. With a plan, that plan is
// used instead of one measured on the machine. For tests and benchmarks only.
void ResetProcessorStateForTesting(const internal::MhzPlan* forced_plan);

// The plan in force (measured at the first call), for the benchmark's report.
internal::MhzPlan CurrentMhzPlan();

}  // namespace zelkplat::linux_layer
