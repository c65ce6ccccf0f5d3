#include "base/ref_count_buf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using zelkbase::utils::CRefCountBuf;
using zelkbase::utils::RefCountedThreadSafe;
using zelkbase::utils::RefPtr;

TEST(RefCountBuf, CreateAlignedPlacesTheWindowOnTheAlignment) {
  const struct {
    std::uint32_t size;
    std::uint8_t alignment;
  } cases[] = {{1, 1}, {100, 1}, {48, 16}, {4096, 16}, {7, 24}, {1000, 24}, {33, 255}, {5, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << int(c.alignment));
    RefPtr<CRefCountBuf> b = CRefCountBuf::CreateAligned(c.size, c.alignment);
    ASSERT_TRUE(b);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->GetData()) % c.alignment, 0u);
    EXPECT_EQ(b->GetSize(), c.size);
    // The block is size + alignment - 1 bytes; with alignment 1 it is the payload itself.
    EXPECT_EQ(b->GetCapacity(), c.size + c.alignment - 1u);
    std::memset(b->GetData(), 0xA5, b->GetSize());  // the whole window is writable
  }
}

TEST(RefCountBuf, RefusesZeroSizesAndWrappedLengths) {
  const struct {
    std::uint32_t size;
    std::uint8_t alignment;
  } cases[] = {{0, 16}, {16, 0}, {0, 0}, {0xFFFFFFFFu, 16}, {0xFFFFFFF0u, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << int(c.alignment));
    EXPECT_FALSE(CRefCountBuf::CreateAligned(c.size, c.alignment));
  }
}

// The count's mechanism, observed through traits that record destruction.
struct Counted;
struct CountingTraits {
  static int destroyed;
  static void Destruct(const Counted*) { ++destroyed; }
};
int CountingTraits::destroyed = 0;
struct Counted : RefCountedThreadSafe<Counted, CountingTraits> {};

TEST(RefCountBuf, OnlyTheLastReleaseDestroys) {
  CountingTraits::destroyed = 0;
  Counted object;
  object.AddRef();
  {
    RefPtr<Counted> a = RefPtr<Counted>::Adopt(&object);
    RefPtr<Counted> b = a;  // two references
    RefPtr<Counted> none;
    none = RefPtr<Counted>();  // releasing a null reference does nothing
    a = RefPtr<Counted>();
    EXPECT_EQ(CountingTraits::destroyed, 0);
  }
  EXPECT_EQ(CountingTraits::destroyed, 1);

  // Copies made and dropped on several threads still end in one destruction.
  CountingTraits::destroyed = 0;
  object.AddRef();
  {
    RefPtr<Counted> root = RefPtr<Counted>::Adopt(&object);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([root] {
        for (int i = 0; i < 10000; ++i) RefPtr<Counted> copy = root;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(CountingTraits::destroyed, 0);
  }
  EXPECT_EQ(CountingTraits::destroyed, 1);
}

TEST(RefCountBuf, PayloadLivesUntilTheLastReferenceGoes) {
  // The sanitizer builds turn a premature free into a use-after-free report
  // and a missing one into a leak report.
  RefPtr<CRefCountBuf> keep;
  {
    RefPtr<CRefCountBuf> made = CRefCountBuf::CreateAligned(64, 16);
    ASSERT_TRUE(made);
    std::memset(made->GetData(), 0x5C, 64);
    keep = made;
  }
  ASSERT_TRUE(keep);
  for (std::uint32_t i = 0; i < keep->GetSize(); ++i) ASSERT_EQ(keep->GetData()[i], 0x5C);
  keep = nullptr;
  EXPECT_FALSE(keep);
}

}  // namespace
