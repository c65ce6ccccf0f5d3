// State of the Linux layer that must outlive the collector object.
//
// The collector object is built on the first export call and destroyed when
// the library is unloaded, and its destruction stops and joins the worker,
// which may still be answering queries. A function-local static built on first
// use would be built after the collector and so destroyed before it. A
// Lasting<T> defined at namespace scope is constant-initialised, builds its T
// on first use, and frees it only at unload, after the collector has gone.
//
// A forked child builds its own T and abandons the parent's (fork_local.h).
#pragma once

#include "platform/fork_local.h"

namespace zelkplat {

template <class T>
class Lasting {
 public:
  constexpr Lasting() = default;
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;
  ~Lasting() { object_.Release(); }

  T& Get() { return object_.Get(); }

 private:
  ForkLocal<T> object_;
};

}  // namespace zelkplat
