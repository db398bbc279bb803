/*
 * Checks the JSON layer beneath the content hash, and the hash on top of it. Canonical cases go
 * through parsing and writing and are compared as text; the hash tests take the same route and
 * compare digests, so a canonical failure usually explains a hash failure. The remaining tests
 * cover member lookup, exact integers, and compaction and quoting, which repair bytes and escape
 * markup without canonicalizing.
 */
#include "sdk/configsync/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/configsync/hash.h"

namespace kelmoria::configsync {
namespace {

// Both members hold raw bytes and are compared byte for byte, so an escape in the expected text
// means that the writer must emit that very escape.
struct CanonicalCase {
  std::string input;
  std::string canonical;
};

// Every rule of the canonical form, at its edges.
const std::vector<CanonicalCase>& CanonicalCases() {
  // Built on the first call and deliberately never freed, so the returned reference stays valid
  // and no destructor runs at exit. Members sort by the bytes of their names: "B" (0x42) comes
  // before "a" (0x61), "b" (0x62) and the two-byte name that starts with 0xC3. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold, so it is written as 9007199254740992. A surrogate pair
  // joins into one character, but a high half followed by another high half gives U+FFFD, and the
  // second half can still pair with what follows.
  static const auto* cases = new std::vector<CanonicalCase>{
      // Layout: whitespace, member order, repeated keys, nesting.
      {R"({"b":1,"a":[1.0,"x"]})", R"({"a":[1,"x"],"b":1})"},
      {" \t\n\r{ \"a\" : 1 , \"b\" : [ true , false , null ] } \n",
       R"({"a":1,"b":[true,false,null]})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"{\"b\":1,\"B\":2,\"\xC3\xA9\":3,\"a\":4}", "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}"},
      {R"([{"z":[],"y":{}}])", R"([{"y":{},"z":[]}])"},
      {"null", "null"},
      // Integral values without a point, whatever the notation.
      {"1", "1"},
      {"1.0", "1"},
      {"1e0", "1"},
      {"10E-1", "1"},
      {"1.25e2", "125"},
      {"-12.5", "-12.5"},
      {"0.1", "0.1"},
      // Zero and negative zero.
      {"0", "0"},
      {"0e5", "0"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"-0e-3", "-0"},
      // The plain/exponent edges: 1e-6 and 1e21.
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"0.00000099", "9.9e-7"},
      {"-1.5e-7", "-1.5e-7"},
      {"1e20", "100000000000000000000"},
      {"999999999999999900000", "999999999999999900000"},
      {"1e21", "1e+21"},
      {"-1.5E+21", "-1.5e+21"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      // More digits than a double holds: the nearest double's shortest
      // digits, padded with zeros.
      {"12345678901234567890", "12345678901234567000"},
      {"9007199254740993", "9007199254740992"},
      // The ends of the double range; below it rounds to zero.
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      // Strings: escapes resolved, then written with the fixed escapes.
      {R"("\u00e9")", "\"\xC3\xA9\""},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {R"("<>&")", R"("\u003c\u003e\u0026")"},
      {R"("\u003C\u003E\u0026")", R"("\u003c\u003e\u0026")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"("\u2028")", R"("\u2028")"},
      {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {R"("\u0008\u000C\u000a")", R"("\b\f\n")"},
      {R"("\u0000\u0001\u001F")", R"("\u0000\u0001\u001f")"},
      {R"("\u007f")", "\"\x7F\""},
      {R"("\/ \" \\")", R"("/ \" \\")"},
      // Invalid UTF-8: one U+FFFD per byte that begins no valid sequence.
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\"\xC3\"", "\"\xEF\xBF\xBD\""},
      {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xF4\x90\x80\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"{\"\xFF\":1}", "{\"\xEF\xBF\xBD\":1}"},
      // Surrogate escapes: a pair is one character, a lone half U+FFFD.
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83d")", "\"\xEF\xBF\xBD\""},
      {R"("\ude00")", "\"\xEF\xBF\xBD\""},
      {R"("\ud83dx")", "\"\xEF\xBF\xBDx\""},
      {R"("\ud83d\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {R"("\ud83d\ud83d\ude00")", "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
  };
  return *cases;
}

TEST(CanonicalJsonTest, WritesEachDocumentInCanonicalForm) {
  for (const auto& c : CanonicalCases()) {
    SCOPED_TRACE(c.input);
    auto value = ParseJson(c.input);
    // Stops this test on a parse error, since the next step dereferences the value.
    ASSERT_TRUE(value) << value.error().Message();
    auto out = WriteCanonical(*value);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.canonical);
  }
}

// Hashes worked out independently (sha256sum of the canonical bytes).
TEST(ComputeHashTest, MatchesTheReferenceTable) {
  struct Row {
    std::string input;
    std::string hash;
  };
  // Negative zero keeps its sign, so "-0.0" is hashed as "-0" and not as "0". 1e20 is hashed as
  // plain digits and 1e21 as "1e+21". The 20-digit integer is first rounded to
  // 12345678901234567000, so integers that round to the same double have the same digest.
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
  // Member order varies between these documents, but the list keeps 1 before 2 in each of them,
  // because the order of array elements is part of the value.
  const std::vector<std::string> same = {
      R"({"name":"caf\u00e9","n":1,"list":[1,2]})",
      "{ \"list\" : [ 1.0, 2e0 ], \"n\" : 10e-1, \"name\" : \"caf\xC3\xA9\" }",
      "{\"n\":1,\"name\":\"caf\\u00E9\",\"list\":[1,2],\"n\":1}",
  };
  auto first = ComputeHash(same[0]);
  ASSERT_TRUE(first);
  for (const auto& doc : same) EXPECT_EQ(ComputeHash(doc).value_or(""), *first) << doc;
  EXPECT_NE(ComputeHash(R"({"name":"cafe","n":1,"list":[1,2]})").value_or(""), *first);
}

TEST(ComputeHashTest, RefusesWhatIsNotExactlyOneJsonValue) {
  // The entries cover input with no value, text after a value, trailing commas, malformed numbers,
  // broken strings and escapes, numbers beyond the double range, and words that JSON does not
  // define.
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
    // The prefix comes from ComputeHash and the rest from the parser, so only the prefix is
    // pinned.
    EXPECT_EQ(hash.error().Message().rfind("config document is not valid JSON: ", 0), 0u)
        << hash.error().Message();
  }
}

TEST(ComputeHashTest, RefusesNestingBeyondTheCapWithoutCrashing) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // nested(3) gives "[[[]]]", which lets the two checks below sit exactly on the cap and one level
  // above it.
  EXPECT_TRUE(ComputeHash(nested(kMaxJsonDepth)));
  auto deep = ComputeHash(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Message().find("nesting deeper than 1000 levels"), std::string::npos);
  EXPECT_FALSE(ComputeHash(std::string(1'000'000, '{')));
}

TEST(JsonValueTest, FindPrefersTheExactNameThenIgnoresCase) {
  // "Name" and "name" are distinct members, and each is found by its exact spelling. "NAME"
  // matches neither exactly and both when case is ignored; the expected 2 shows that the later
  // member wins then.
  auto v = ParseJson(R"({"Name":1,"name":2,"Other":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("Name")->AsDouble(), 1);
  EXPECT_EQ(v->Find("name")->AsDouble(), 2);
  EXPECT_EQ(v->Find("NAME")->AsDouble(), 2);
  EXPECT_EQ(v->Find("other")->AsDouble(), 3);
  // A miss is a null pointer, so a caller must test the result before using it.
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(JsonValueTest, IntegersComeFromTheLiteralInFull) {
  struct Row {
    std::string literal;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
  };
  // 18446744073709551615 is 2^64 - 1 and fits only the unsigned type; one more fits neither.
  // 9007199254740993 would lose its last digit through a double, so getting it back proves that
  // the literal was read. A point or an exponent rules out an integer even when the value is
  // whole, as in 1.0 and 1e3. "-0" is a signed zero but is refused as unsigned because of its
  // minus sign.
  const std::vector<Row> rows = {
      {"18446744073709551615", 18446744073709551615ull, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9007199254740993", 9007199254740993ull, 9007199254740993ll},
      {"-1", std::nullopt, -1},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"-0", std::nullopt, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.literal);
    auto v = ParseJson(row.literal);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->AsUint64(), row.u);
    EXPECT_EQ(v->AsInt64(), row.i);
  }
  // Digits inside a string are not a number and are not converted.
  EXPECT_EQ(ParseJson("\"1\"")->AsUint64(), std::nullopt);
}

TEST(CompactJsonTest, RemovesWhitespaceAndEscapesMarkupKeepingTheRest) {
  struct Row {
    std::string input;
    std::string compact;
  };
  const std::vector<Row> rows = {
      {"{ \"b\" : \"<x> & y\" ,\n \"a\" : 1.0e0 }", R"({"b":"\u003cx\u003e \u0026 y","a":1.0e0})"},
      {R"({"q":"a \" b \\", "u":"\u00e9"})", R"({"q":"a \" b \\","u":"\u00e9"})"},
      {"[\"\xE2\x80\xA8\", \"\xFF\"]", "[\"\\u2028\",\"\xEF\xBF\xBD\"]"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
  };
  for (const auto& row : rows) {
    auto out = CompactJson(row.input);
    ASSERT_TRUE(out) << row.input;
    EXPECT_EQ(*out, row.compact);
  }
  EXPECT_FALSE(CompactJson("{not json}"));
}

TEST(Utf8Test, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(ValidUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // 0xFF can never start a sequence and 0xC3 lacks its second byte, so each is replaced
  // separately.
  EXPECT_EQ(ValidUtf8("a\xFF\xC3"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  // Quoting combines both treatments: the bad byte is replaced and the angle brackets are escaped.
  EXPECT_EQ(QuoteJson("<\xFF>"), "\"\\u003c\xEF\xBF\xBD\\u003e\"");
}

}  // namespace
}  // namespace kelmoria::configsync
