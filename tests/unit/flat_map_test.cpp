// The sorted-array map behind the history: the std::map operations the
// collector uses give std::map's answers, whatever the order of insertion.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "base/flat_map.h"

namespace {

using zelkbase::utils::FlatMap;

// The fixed seed repeats the same sequence on each run. With 64 possible keys over 5000 steps,
// operations meet both present and absent keys.
TEST(FlatMapTest, AgreesWithStdMapOverRandomOperations) {
  std::mt19937 random(20261223);
  FlatMap<std::uint32_t, int> flat;
  std::map<std::uint32_t, int> tree;
  for (int i = 0; i < 5000; ++i) {
    const std::uint32_t key = random() % 64;
    switch (random() % 5) {
      case 0:
        flat[key] += i;
        tree[key] += i;
        break;
      // On a key already present, emplace must report false and keep the old value; a wrong value
      // shows up in a later find or in the final walk.
      case 1: EXPECT_EQ(flat.emplace(key, i).second, tree.emplace(key, i).second); break;
      case 2: EXPECT_EQ(flat.erase(key), tree.erase(key)); break;
      case 3: EXPECT_EQ(flat.count(key), tree.count(key)); break;
      default: {
        const auto f = flat.find(key);
        const auto t = tree.find(key);
        ASSERT_EQ(f == flat.end(), t == tree.end());
        if (t != tree.end()) {
          EXPECT_EQ(f->second, t->second);
        }
      }
    }
    ASSERT_EQ(flat.size(), tree.size());
  }
  // Walks both maps in step to compare order as well as content. The equal sizes asserted above
  // keep t from running past the end.
  auto t = tree.begin();
  for (const auto& [key, value] : flat) {
    EXPECT_EQ(key, t->first);
    EXPECT_EQ(value, t->second);
    ++t;
  }
}

TEST(FlatMapTest, InitializerListKeepsTheFirstOfEqualKeysAndCompares) {
  // The second 6 is dropped, so 1.0 stays and 3.0 is lost.
  const FlatMap<std::uint32_t, double> a{{6, 1.0}, {5, 2.0}, {6, 3.0}};
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.begin()->first, 5u);
  EXPECT_EQ(a.at(6), 1.0);
  EXPECT_EQ(a, (FlatMap<std::uint32_t, double>{{5, 2.0}, {6, 1.0}}));
  EXPECT_NE(a, (FlatMap<std::uint32_t, double>{{5, 2.0}}));
  FlatMap<std::uint32_t, double> empty;
  EXPECT_EQ(empty.find(1), empty.end());
  EXPECT_EQ(empty.lower_bound(1), empty.end());
}

TEST(FlatMapTest, AnEntryIsItsKeyAndValueOnly) {
  // 16 bytes a monitored process per tick in the history.
  EXPECT_EQ(sizeof(FlatMap<std::uint32_t, double>::value_type), 16u);
}

}  // namespace
