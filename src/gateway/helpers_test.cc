// The pure helpers: metadata cleaning, the oversized-message reading of
// status texts, and secrets.
#include "gateway/helpers.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <set>

namespace kelmoria::gateway {
namespace {

// The result is compared as a whole map, so a reserved key that slipped through fails the case
// just as a lost plain key does.
TEST(SanitizeMetadataTest, DropsReservedKeysAndSetsTheSource) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // nullopt stands for a null metadata pointer, which must give the same result as an empty map.
    std::optional<Map> in;
    core::Metadata out;
  };
  // The third case holds the edges of the prefix rule: "__" alone is reserved, while "_" and
  // "_single" have one underscore and stay. The plugin's own "__source" of "core" must give way to
  // the instance id.
  const Case cases[] = {
      {"absent", std::nullopt, {{"__source", "demo.ab12cd34"}}},
      {"empty", Map{}, {{"__source", "demo.ab12cd34"}}},
      {"reserved and plain",
       Map{{"__rpc_method", "stop"},
           {"_single", "1"},
           {"plain", "2"},
           {"__", "x"},
           {"_", "y"},
           {"__source", "core"}},
       {{"__source", "demo.ab12cd34"}, {"_single", "1"}, {"plain", "2"}, {"_", "y"}}},
  };
  for (const auto& c : cases) {
    const Map* in = c.in ? &*c.in : nullptr;
    EXPECT_EQ(sanitizeMetadata("demo.ab12cd34", "demo", in), c.out) << c.name;
  }
}

TEST(OversizedSizesTest, ReadsBothSizesFromTheStatusText) {
  constexpr int kInternal = 13;
  struct Case {
    int code;
    const char* text;
    bool oversized;
    int64_t observed;
    int64_t limit;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  // The second case has "vs" without a full stop. In the fourth, the first place fails at "x", so
  // the sizes come from the second, 7 and 6. The fifth has twenty digits, past int64, and reads as
  // the maximum. The last two each lack one condition: the phrase, then the code.
  const Case cases[] = {
      {kResourceExhaustedCode, "grpc: received message larger than max (4194305 vs. 4194304)", true,
       4194305, 4194304},
      {kResourceExhaustedCode, "Received message larger than max (9 vs 8)", true, 9, 8},
      {kResourceExhaustedCode, "message larger than max, sizes unknown", true, 0, 0},
      {kResourceExhaustedCode, "larger than max (12 vs. x) then larger than max (7 vs. 6)", true, 7,
       6},
      {kResourceExhaustedCode, "larger than max (99999999999999999999 vs. 4194304)", true, max,
       4194304},
      {kResourceExhaustedCode, "quota exhausted", false, 0, 0},
      {kInternal, "grpc: received message larger than max (5 vs. 4)", false, 0, 0},
  };
  for (const auto& c : cases) {
    OversizedSizes s = oversizedPluginMessageSizes(c.code, c.text);
    EXPECT_EQ(s.oversized, c.oversized) << c.text;
    EXPECT_EQ(s.observed, c.observed) << c.text;
    EXPECT_EQ(s.limit, c.limit) << c.text;
  }
  // The text written here is the one the first case reads, so writer and reader are held to the
  // same form.
  EXPECT_EQ(OversizedMessageText(4194305, 4194304),
            "grpc: received message larger than max (4194305 vs. 4194304)");
}

TEST(SecretTest, ComparisonAndGeneration) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // Both orders are tried, so that a comparison running over only one side's length and taking a
  // prefix for a match would fail.
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("ab", "abc"));

  std::set<std::string> seen;
  // Four draws of 64 characters from an alphabet of 62 practically can't collide, so a repeat in
  // the set means that the source is not random.
  for (int i = 0; i < 4; ++i) {
    auto s = generateRandomString(kInstanceSecretLength);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->size(), kInstanceSecretLength);
    EXPECT_EQ(s->find_first_not_of(kSecretAlphabet), std::string::npos) << *s;
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 4u);
}

// The first two errors carry ErrConfigKeyNotFound as their cause, once through Wrap and once
// through the constructor, and both must log at DEBUG.
TEST(BusRequestFailureLogLevelTest, OnlyTheMissingKeyIdentityIsExpected) {
  const struct {
    core::Error err;
    logging::Level level;
  } cases[] = {
      {core::Wrap(core::ErrConfigKeyNotFound(), "RPC error"), logging::kLevelDebug},
      {core::Error("RPC error: config key not found", core::ErrConfigKeyNotFound()),
       logging::kLevelDebug},
      // The text alone decides nothing: a handler may say anything.
      {core::Error("RPC error: config key not found: agent.x"), logging::kLevelWarn},
      {core::Error("request timed out"), logging::kLevelWarn},
  };
  for (const auto& c : cases)
    EXPECT_EQ(busRequestFailureLogLevel(c.err), c.level) << c.err.Message();
}

}  // namespace
}  // namespace kelmoria::gateway
