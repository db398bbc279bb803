/*
 * Checks the content hash from the outside: known digests, equal digests for one value in several
 * notations, and refusal of input that is not a single JSON value. The canonical text itself is
 * not compared here, so a change in the canonical form shows up only as a different digest. The
 * tests share no state.
 */
#include "sdk/configsync/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsontext/json.h"

namespace kelmoria::configsync {
namespace {

using jsontext::kMaxJsonDepth;

// Hashes worked out independently (sha256sum of the canonical bytes).
TEST(ComputeHashTest, MatchesTheReferenceTable) {
  struct Row {
    std::string input;
    std::string hash;
  };
  // The last two rows share a digest because a raw 0xFF byte and a lone surrogate escape both
  // become U+FFFD. In the row that repeats "a", the later value wins and 2.0 is written as 2, so
  // the hashed bytes are {"a":2}.
  const std::vector<Row> rows = {
      {R"({"b":1,"a":[1.0,"x"]})",
       "a88dede55f330dbae7d6c99cb78c43213f114625ed11c8fd0b769d117c06bb50"},
      {"null", "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b"},
      {R"({"autostart":[]})", "2542afe88ad7b4281c9a7c7dec28287c116736d128f07984a6966cfb4a2a4972"},
      {"-0.0", "ed79f26d03f412bde3db206601a698e0bb451bea9e3cc25289636ac17ea74b0a"},
      {"1e21", "241c4643fa70b1dcde1205b71be4e3bebb17e9f880c8e1a33d0ead6c27271d3c"},
      {"0.0000001", "5b33e02f2c5103a05d32f6ba9cb058294452bfbf393967f68bb30c1bdcbbab22"},
      {"0.000001", "159fb29a827ad04b260aa6c8ab6d8637f8f2b38af5c4f3cb49d6a21205e040f8"},
      {"1e20", "c344e9487bfbd5c4e03c9fb90d62a5dde5e00b54d55c46e9f4a803aea162b80c"},
      {"123456789012345678901234567890",
       "a2379507385d6bf639d8eb6afb3c4c1937b9f994691c57b1f2cc08a0ece3ab4a"},
      {"\"\\u2028\xE2\x80\xA9\"",
       "b36c0076c7e28a52a8a9cb89306b164f887df89d715680d7b1ca8a858a8f3d33"},
      {R"("\u0008\f\n\r\t")", "88821412381596c0dc2c66e310ae7e66100d7e4196456e2e9f3d261d0b562746"},
      {R"("\u0000\u0001\u001F")",
       "842096a6d3fcd0968fe35809ea5810d33f7072b93743fc0f7b4ff484ae727d20"},
      {R"({"a":1,"a":2.0})", "7e8059f495589fcd981232cc11d00b00da3802c01d688fa1cf1f6bed6e5bb33c"},
      {"12345678901234567890", "afdcd3321a2fcdb3414cb69a0c92c6bb8d74c06066d721083cc01fec664ab97f"},
      {R"({"k":"<a&b>"})", "003c0c5fb1a83eabc7b13cc5b7a55dff6e44975bfa52bee8640ee62404128237"},
      {"\"\xFF\"", "568601070314e0f4489c9944b3c151d5251d379330008293bb7e1a826a22a845"},
      {R"("\ud800")", "568601070314e0f4489c9944b3c151d5251d379330008293bb7e1a826a22a845"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto hash = ComputeHash(row.input);
    ASSERT_TRUE(hash) << hash.error().Message();
    EXPECT_EQ(*hash, row.hash);
  }
}

TEST(ComputeHashTest, DocumentsThatDifferOnlyInNotationHashAlike) {
  // 2e0 is 2 and 10e-1 is 1, and the second "n" of the last document repeats the same value, so
  // all three reduce to the same bytes.
  const std::vector<std::string> same = {
      R"({"name":"caf\u00e9","n":1,"list":[1,2]})",
      "{ \"list\" : [ 1.0, 2e0 ], \"n\" : 10e-1, \"name\" : \"caf\xC3\xA9\" }",
      "{\"n\":1,\"name\":\"caf\\u00E9\",\"list\":[1,2],\"n\":1}",
  };
  auto first = ComputeHash(same[0]);
  ASSERT_TRUE(first);
  for (const auto& doc : same) EXPECT_EQ(ComputeHash(doc).value_or(""), *first) << doc;
  // Losing the accent changes the value itself, so the digest must change too.
  EXPECT_NE(ComputeHash(R"({"name":"cafe","n":1,"list":[1,2]})").value_or(""), *first);
}

TEST(ComputeHashTest, RefusesWhatIsNotExactlyOneJsonValue) {
  // 1e400 and -1e400 follow the JSON grammar but lie outside the range of a double. The last entry
  // puts a byte order mark before a valid value.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "{} x",
      "[1] [2]",
      R"({"a":1,})",
      "[1,]",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "-",
      "\"a",
      "\"a\nb\"",
      R"("\x")",
      R"("\u12")",
      "1e400",
      "-1e400",
      "NaN",
      "Infinity",
      R"({"a" 1})",
      "nul",
      "'a'",
      "[",
      "{\"a\":}",
      "\xEF\xBB\xBFnull",
  };
  for (const auto& doc : bad) {
    SCOPED_TRACE(doc);
    auto hash = ComputeHash(doc);
    ASSERT_FALSE(hash);
    // rfind with position 0 can match only at the very start, so the message must open with this
    // prefix while the cause after it stays free.
    EXPECT_EQ(hash.error().Message().rfind("config document is not valid JSON: ", 0), 0u)
        << hash.error().Message();
  }
}

TEST(ComputeHashTest, RefusesNestingBeyondTheCapWithoutCrashing) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ComputeHash(nested(kMaxJsonDepth)));
  auto deep = ComputeHash(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Message().find("nesting deeper than 1000 levels"), std::string::npos);
  // Only the refusal is asserted: a second '{' where a member name belongs is already a syntax
  // error, so depth need not be the cause.
  EXPECT_FALSE(ComputeHash(std::string(1'000'000, '{')));
}

}  // namespace
}  // namespace kelmoria::configsync
