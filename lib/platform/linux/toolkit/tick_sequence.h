// When the calls of one tick may share a reading of a source file.
#pragma once

#include <cstdint>

namespace zelkplat::linux_layer::internal {

// Which calls of a sampler share one reading of its files. Reuse follows the
// calls of a tick, not a time window: at short intervals ticks come less than
// a millisecond apart, and a reading served to the next tick would give that
// tick no growth and the one after two ticks' worth. A tick makes its calls
// in a fixed order of steps, and within a step of slots (a processor group,
// or the n-th call of a step made more than once). A call that does not come
// after the tick's last call in that order opens the next tick, whose files
// are then read afresh. Not thread-safe: its owner's lock guards it.
class TickSequence {
 public:
  // Counts the call of step at slot; returns the tick it belongs to (never 0).
  std::uint64_t Enter(std::uint32_t step, std::uint32_t slot) {
    const bool continues = open_ && (step > step_ || (step == step_ && slot > slot_));
    if (!continues) {
      ++tick_;
      open_ = true;
    }
    step_ = step;
    slot_ = slot;
    return tick_;
  }
  // The same for a step without slots of its own, made up to calls times a
  // tick: its calls take slots 0, 1, ... in turn, and one more opens a tick.
  std::uint64_t EnterRepeated(std::uint32_t step, std::uint32_t calls) {
    std::uint32_t slot = open_ && step == step_ ? slot_ + 1 : 0;
    if (slot >= calls) slot = 0;
    return Enter(step, slot);
  }
  // The next call opens a tick.
  void Close() { open_ = false; }

 private:
  std::uint64_t tick_ = 0;
  bool open_ = false;
  std::uint32_t step_ = 0;
  std::uint32_t slot_ = 0;
};

}  // namespace zelkplat::linux_layer::internal
