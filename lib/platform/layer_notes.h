// The platform layer's own diagnostics. The layer sits below the base
// library and cannot call its debug-output log; the base library hands the
// layer a sink at load instead, and the layer's notes reach that log through
// it. On Windows the system is the layer and has nothing to say here.
#pragma once

#include <cstdint>

namespace zelkplat {

// level as the debug-output log's (1 error .. 4 debug); text NUL-terminated.
using LayerNoteSink = void (*)(std::uint32_t level, const char* text);

// Any thread; null drops the notes again.
void SetLayerNoteSink(LayerNoteSink sink);
// The sink in place (the base library's, unless a test replaced it).
LayerNoteSink GetLayerNoteSink();

}  // namespace zelkplat
