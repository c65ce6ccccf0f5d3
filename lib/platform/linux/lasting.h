// State of the Linux layer that must outlive the collector object.
//
// The collector object is built on the first export call and destroyed when
// the library is unloaded, and its destruction stops and joins the worker,
// which may still be answering queries. A function-local static built on first
// use would be built after the collector and so destroyed before it. A
// Lasting<T> defined at namespace scope is constant-initialised, builds its T
// on first use, and frees it only at unload, after the collector has gone.
//
// In a child made by fork() the T built by the parent is abandoned, never
// used or destroyed again: a thread of the parent may have held its lock at
// the fork, and that thread does not exist in the child. The child builds its
// own T on first use.
#pragma once

#include <atomic>

#include "platform/process_state.h"

namespace zelkplat {

template <class T>
class Lasting {
 public:
  constexpr Lasting() = default;
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;
  ~Lasting() {
    Slot* slot = current_.load();
    if (slot == nullptr || slot->generation != ForkGeneration()) return;
    current_.store(nullptr);
    delete slot;
  }

  T& Get() {
    const unsigned generation = ForkGeneration();
    Slot* slot = current_.load(std::memory_order_acquire);
    while (slot == nullptr || slot->generation != generation) {
      Slot* fresh = new Slot(generation);
      if (current_.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel)) {
        if (slot != nullptr) Abandon(slot);
        return fresh->object;
      }
      delete fresh;  // another thread was first; `slot` now holds its T
    }
    return slot->object;
  }

 private:
  struct Slot {
    explicit Slot(unsigned g) : generation(g) {}
    T object;
    const unsigned generation;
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
