/*
 * Keeps one process-wide sink pointer and turns printf-style calls into text for it; the pointer
 * is loaded once per note, so the null test and the call use the same sink.
 */
#include "platform/linux/toolkit/layer_notes.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace zelkplat {
namespace {

std::atomic<LayerNoteSink> g_sink{nullptr};

}  // namespace

void SetLayerNoteSink(LayerNoteSink sink) { g_sink.store(sink, std::memory_order_release); }
LayerNoteSink GetLayerNoteSink() { return g_sink.load(std::memory_order_acquire); }

namespace linux_layer::internal {

void LayerNote(std::uint32_t level, const char* format, ...) {
  const LayerNoteSink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  // Longer text is cut to 511 bytes.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  sink(level, text);
}

}  // namespace linux_layer::internal
}  // namespace zelkplat
