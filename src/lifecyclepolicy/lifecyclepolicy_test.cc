/*
 * Checks how built-in limits and stored settings combine, against a configuration store loaded
 * from an empty file. The store outlives a single case, so the loop clears the known classes'
 * keys, stores the case's own values and then resolves the class.
 */
#include "lifecyclepolicy/lifecyclepolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/store.h"
#include "config/testing/testing_util.h"

namespace kelmoria::lifecyclepolicy {
namespace {

using std::chrono::seconds;

// 100 years of 365 days, or 3,153,600,000 s; the int64_t first factor keeps the product from
// overflowing a 32-bit int.
constexpr int64_t kCeiling = int64_t{100} * 365 * 24 * 3600;

TEST(LifecyclePolicyTest, DefaultsAndOverrides) {
  config::testing::TempRoot root;
  config::testing::WriteFile(root / "etc/kelmoria.conf", "");
  ASSERT_FALSE(config::LoadAgent(root / "etc/kelmoria.conf"));

  struct Case {
    std::string cls;
    std::optional<config::Value> cap, grace;  // stored under the class's own keys
    int64_t want_cap, want_grace;
  };
  // 120.9 truncates to a cap of 120, while -0.5 truncates to 0, which is not accepted as a grace,
  // so 60 stays. Text and boolean values are ignored.
  const Case cases[] = {
      {"interactive-session", {}, {}, 0, 60},
      {"job", {}, {}, 900, 60},
      {"critical-job", {}, {}, 14400, 60},
      {"", {}, {}, 900, 60},
      {"Job", {}, {}, 900, 60},
      // An unknown class reads the keys of "job", never its own.
      {"backup", config::Value(int64_t{5}), config::Value(int64_t{5}), 900, 60},
      {"job", config::Value(int64_t{-3}), config::Value(int64_t{0}), -3, 60},
      {"job", config::Value(120.9), config::Value(-0.5), 120, 60},
      {"critical-job", config::Value("30"), config::Value(true), 14400, 60},
      {"critical-job", config::Value(int64_t{0}), config::Value(int64_t{1}), 0, 1},
      // Past the settings' ceiling a value is held there: a grace of 9.3e9 s
      // would otherwise wrap the stop's deadline into the past.
      {"job", config::Value(1e19), config::Value(int64_t{9'300'000'000}), kCeiling, kCeiling},
      {"critical-job", config::Value(int64_t{-9'300'000'000}), config::Value(1e10), -kCeiling,
       kCeiling},
  };
  for (const auto& c : cases) {
    // Without this, a cap stored by one job case would carry over into the next. The keys of
    // backup are not cleared, which does not matter because For does not read them.
    for (const auto& d : Defaults()) {
      (void)config::Delete("plugin_lifecycle." + d.first + ".deferral_cap_seconds");
      (void)config::Delete("plugin_lifecycle." + d.first + ".stop_grace_seconds");
    }
    if (c.cap) {
      ASSERT_FALSE(config::Set("plugin_lifecycle." + c.cls + ".deferral_cap_seconds", *c.cap));
    }
    if (c.grace) {
      ASSERT_FALSE(config::Set("plugin_lifecycle." + c.cls + ".stop_grace_seconds", *c.grace));
    }
    ClassPolicy p = For(c.cls);
    EXPECT_EQ(p.DeferralCap, seconds(c.want_cap)) << c.cls;
    EXPECT_EQ(p.StopGrace, seconds(c.want_grace)) << c.cls;
    const auto now = std::chrono::steady_clock::now();
    // Where the clock counts nanoseconds, 9.3e9 s is 9.3e18, above the int64_t maximum of about
    // 9.22e18; the ceiling's 3.15e18 leaves room to add the current reading.
    EXPECT_GT(now + p.StopGrace, now) << c.cls;
  }
}

}  // namespace
}  // namespace kelmoria::lifecyclepolicy
