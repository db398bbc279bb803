#include "core/jitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>

namespace kelmoria::core {
namespace {

using namespace std::chrono_literals;

// A source that always returns the same draw.
class FixedRandom : public Random {
 public:
  explicit FixedRandom(uint64_t v) : v_(v) {}
  uint64_t Uint64() override { return v_; }

 private:
  uint64_t v_;
};

TEST(JitterTest, FormulaBoundsAndPassThrough) {
  FixedRandom low(0);            // r = 0: d - fraction*d
  FixedRandom high(UINT64_MAX);  // r just below 1: d + fraction*d, truncated
  FixedRandom mid(1ULL << 63);   // r = 0.5: d
  EXPECT_EQ(AddJitter(10s, 0.1, low), 9s);
  EXPECT_EQ(AddJitter(10s, 0.1, high), 11s);  // 2r-1 rounds to 1 in double precision
  EXPECT_EQ(AddJitter(24h, 0.25, low), 18h);
  EXPECT_EQ(AddJitter(24h, 0.25, mid), 24h);
  EXPECT_EQ(AddJitter(1500ms, 0.1, mid), 1s);
  EXPECT_EQ(AddJitter(500ms, 0.1, mid), 0s);
  EXPECT_EQ(AddJitter(10s, 3.0, low), 0s);  // would be negative
  EXPECT_EQ(AddJitter(0s, 0.25, low), 0s);
  EXPECT_EQ(AddJitter(-5s, 0.25, low), -5s);
  EXPECT_EQ(AddJitter(300s, 0, low), 300s);
  EXPECT_EQ(AddJitter(1234ms, -1, low), 1234ms);

  SeededRandom seeded(42);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto d = AddJitter(10s, 0.1, seeded);
    ASSERT_GE(d, 9s);
    ASSERT_LE(d, 11s);
    ASSERT_EQ(d % 1s, 0ns);
    seen.insert(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  EXPECT_TRUE(seen.count(9) && seen.count(10)) << "draws should cover the range";
}

}  // namespace
}  // namespace kelmoria::core
