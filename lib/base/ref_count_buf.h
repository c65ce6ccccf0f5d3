// A reference-counted, aligned byte buffer for variable-length native records.
// The object and its block come from malloc and go back to free; creation
// failure gives a null reference, never an exception.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace zelkbase::utils {

class RefCountedThreadSafeBase {
 public:
  void AddRef() const;
  // True when this call dropped the count to zero.
  bool Release() const;

 protected:
  RefCountedThreadSafeBase() = default;
  ~RefCountedThreadSafeBase() = default;

 private:
  mutable std::atomic<std::int32_t> ref_count{0};
};

template <class T, class Traits>
class RefCountedThreadSafe : public RefCountedThreadSafeBase {
 public:
  void Release() const {
    if (RefCountedThreadSafeBase::Release()) Traits::Destruct(static_cast<const T*>(this));
  }
};

class CRefCountBuf;

struct RefCountBufTraits {
  static void Destruct(const CRefCountBuf* buffer);
};

// A counted pointer: copying adds a reference, destroying releases one.
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  // Adopts one reference already held by the caller.
  static RefPtr Adopt(T* p) {
    RefPtr r;
    r.ptr_ = p;
    return r;
  }
  RefPtr(const RefPtr& o) : ptr_(o.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  RefPtr(RefPtr&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
  RefPtr& operator=(RefPtr o) noexcept {
    std::swap(ptr_, o.ptr_);
    return *this;
  }
  ~RefPtr() {
    if (ptr_) ptr_->Release();
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

class CRefCountBuf : public RefCountedThreadSafe<CRefCountBuf, RefCountBufTraits> {
 public:
  // size bytes aligned to alignment (1..255, any value); null when size or
  // alignment is 0 or memory cannot be had.
  static RefPtr<CRefCountBuf> CreateAligned(std::uint32_t size, std::uint8_t alignment);

  std::uint8_t* GetData() const { return data + begin; }
  std::uint32_t GetSize() const { return end - begin; }
  std::uint32_t GetCapacity() const { return capacity; }

  virtual ~CRefCountBuf();

 private:
  friend struct RefCountBufTraits;
  CRefCountBuf() = default;

  std::uint8_t* data = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  void (*free_func)(void*) = nullptr;
  void* user_context = nullptr;
  void (*user_free_func)(void*, void*) = nullptr;
};

}  // namespace zelkbase::utils
