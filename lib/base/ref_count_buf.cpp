#include "base/ref_count_buf.h"

namespace zelkbase::utils {
// Not built yet.
void RefCountedThreadSafeBase::AddRef() const { ref_count.fetch_add(1); }
bool RefCountedThreadSafeBase::Release() const { return ref_count.fetch_sub(1) == 1; }
void RefCountBufTraits::Destruct(const CRefCountBuf*) {}
RefPtr<CRefCountBuf> CRefCountBuf::CreateAligned(std::uint32_t, std::uint8_t) { return nullptr; }
CRefCountBuf::~CRefCountBuf() = default;
}  // namespace zelkbase::utils
