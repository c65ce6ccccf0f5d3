// Counts calls of the global operator new. It replaces the global allocation
// functions of the program that includes it: include it in exactly one file
// of a program; other files of that program that read the counters define
// ZELK_COUNTING_NEW_COUNTERS_ONLY before including it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zelktest {

// Every thread's calls since the program started.
inline std::atomic<std::uint64_t> g_new_calls{0};
// This thread's calls, while t_count_new_calls is set.
inline thread_local bool t_count_new_calls = false;
inline thread_local std::uint64_t t_new_calls = 0;

inline void* CountedAllocate(std::size_t size) {
  g_new_calls.fetch_add(1, std::memory_order_relaxed);
  if (t_count_new_calls) ++t_new_calls;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace zelktest

#ifndef ZELK_COUNTING_NEW_COUNTERS_ONLY
void* operator new(std::size_t size) { return zelktest::CountedAllocate(size); }
void* operator new[](std::size_t size) { return zelktest::CountedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return zelktest::CountedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif  // ZELK_COUNTING_NEW_COUNTERS_ONLY
