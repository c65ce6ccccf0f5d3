// Notes of the Linux layer for the debug-output log (platform/layer_notes.h).
#pragma once

#include <cstdint>

#include "platform/layer_notes.h"

namespace zelkplat::linux_layer::internal {

constexpr std::uint32_t kLayerNoteWarning = 2;
constexpr std::uint32_t kLayerNoteInfo = 3;

// Formats into a stack buffer and hands the text to the sink; nothing
// happens without one.
void LayerNote(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelkplat::linux_layer::internal
