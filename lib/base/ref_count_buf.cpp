#include "base/ref_count_buf.h"

#include <cstdlib>
#include <new>

namespace zelkbase::utils {

namespace {
void FreeBlock(void* block) { std::free(block); }
}  // namespace

void RefCountedThreadSafeBase::AddRef() const { ref_count.fetch_add(1, std::memory_order_relaxed); }

bool RefCountedThreadSafeBase::Release() const {
  // acq_rel: the releasing thread that destroys must see every other
  // thread's writes made before their releases.
  return ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void RefCountBufTraits::Destruct(const CRefCountBuf* buffer) {
  CRefCountBuf* object = const_cast<CRefCountBuf*>(buffer);
  object->~CRefCountBuf();  // through the virtual table
  std::free(object);
}

RefPtr<CRefCountBuf> CRefCountBuf::CreateAligned(std::uint32_t size, std::uint8_t alignment) {
  if (size == 0 || alignment == 0) return nullptr;
  // May wrap around 32 bits; the window checks below then refuse it.
  const std::uint32_t raw = size + alignment - 1u;
  auto* block = static_cast<std::uint8_t*>(std::malloc(raw));
  if (block == nullptr) return nullptr;
  const std::uintptr_t r = reinterpret_cast<std::uintptr_t>(block) % alignment;
  const std::uint8_t shift = r == 0 ? 0 : static_cast<std::uint8_t>(alignment - r);

  void* memory = std::malloc(sizeof(CRefCountBuf));
  if (memory == nullptr) {
    std::free(block);
    return nullptr;
  }
  auto* buffer = new (memory) CRefCountBuf();
  buffer->data = block;
  buffer->capacity = raw;
  buffer->begin = 0;
  buffer->end = raw;
  buffer->free_func = &FreeBlock;
  buffer->user_context = nullptr;
  buffer->user_free_func = nullptr;
  buffer->AddRef();
  RefPtr<CRefCountBuf> ref = RefPtr<CRefCountBuf>::Adopt(buffer);

  if (static_cast<std::uint64_t>(buffer->begin) + shift <= buffer->end) {
    buffer->begin = shift;
    if (size <= buffer->end - buffer->begin) {
      buffer->end = buffer->begin + size;
      return ref;
    }
  }
  return nullptr;  // dropping ref destroys the object and frees the block
}

CRefCountBuf::~CRefCountBuf() {
  if (data != nullptr) {
    if (user_free_func != nullptr) {
      user_free_func(user_context, data);
    } else if (free_func != nullptr) {
      free_func(data);
    }
  }
  data = nullptr;
  capacity = 0;
  begin = 0;
  end = 0;
  free_func = nullptr;
  user_context = nullptr;
  user_free_func = nullptr;
}

}  // namespace zelkbase::utils
