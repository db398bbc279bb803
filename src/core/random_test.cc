#include "core/random.h"

#include <gtest/gtest.h>

#include <set>

namespace kelmoria::core {
namespace {

// The canonical text of a version 4 UUID, and no two alike.
TEST(RandomTest, NewUuidIsVersionFourInCanonicalForm) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUuid();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    variants.insert(id[19]);
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  for (char v : variants) EXPECT_NE(std::string("89ab").find(v), std::string::npos) << v;
  // 200 draws leave one of the four variant digits unseen once in 10^24 runs.
  EXPECT_EQ(variants.size(), 4u);
}

}  // namespace
}  // namespace kelmoria::core
