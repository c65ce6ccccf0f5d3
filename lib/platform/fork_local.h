// One object per process image, built on first use.
//
// In a child made by fork() (or _Fork(), or a raw clone, which run no fork
// handlers) the object built by the parent is abandoned,
// never used or destroyed again: a thread of the parent may have held its lock
// at the fork, and that thread does not exist in the child. The child builds
// its own on first use. A ForkLocal is constant-initialised, so it can be
// defined at namespace scope and used before any constructor has run.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/process_state.h"

namespace zelkplat {

template <class T>
class ForkLocal {
 public:
  constexpr ForkLocal() = default;
  ForkLocal(const ForkLocal&) = delete;
  ForkLocal& operator=(const ForkLocal&) = delete;

  T& Get() {
    const std::uint64_t generation = ForkGeneration();
    Slot* slot = current_.load(std::memory_order_acquire);
    while (slot == nullptr || slot->generation != generation) {
      Slot* fresh = new Slot(generation);
      if (current_.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel)) {
        if (slot != nullptr) Abandon(slot);
        return fresh->object;
      }
      delete fresh;  // another thread was first; `slot` now holds its object
    }
    return slot->object;
  }

  // This process's object, or null when this process has built none.
  T* Current() {
    Slot* slot = current_.load(std::memory_order_acquire);
    return slot != nullptr && slot->generation == ForkGeneration() ? &slot->object : nullptr;
  }

  // Destroys this process's object, if it built one; a parent's is left alone.
  void Release() {
    Slot* slot = current_.load();
    if (slot == nullptr || slot->generation != ForkGeneration()) return;
    current_.store(nullptr);
    delete slot;
  }

 private:
  struct Slot {
    explicit Slot(std::uint64_t g) : generation(g) {}
    T object;
    const std::uint64_t generation;
    Slot* next_abandoned = nullptr;
  };

  // Kept reachable, so that leak checkers see what was left on purpose.
  void Abandon(Slot* slot) {
    Slot* head = abandoned_.load();
    do {
      slot->next_abandoned = head;
    } while (!abandoned_.compare_exchange_weak(head, slot));
  }

  std::atomic<Slot*> current_{nullptr};
  std::atomic<Slot*> abandoned_{nullptr};
};

}  // namespace zelkplat
