#include "platform/layer_notes.h"

namespace zelkplat {

// The Windows system reports nothing of its own here.
void SetLayerNoteSink(LayerNoteSink) {}
LayerNoteSink GetLayerNoteSink() { return nullptr; }

}  // namespace zelkplat
