/*
 * Feeds documents as literal text through the reader and the writers and compares the results byte
 * for byte. The canonical table drives ParseJson followed by WriteCanonical, so an entry covers
 * both what the reader preserves and how the writer spells it. The other tests pin nesting limits,
 * member lookup, exact integers, compaction and UTF-8 repair. In the loops, ASSERT stops the test
 * before a failed result is dereferenced, while EXPECT lets later rows run.
 */
#include "jsontext/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmoria::jsontext {
namespace {

// Both strings come from C literals, which end at the first NUL byte, so U+0000 is given as its
// six-character escape.
struct CanonicalCase {
  std::string input;
  std::string canonical;
};

// Every rule of the canonical form, at its edges.
const std::vector<CanonicalCase>& CanonicalCases() {
  // Built on first use and not freed, so no destructor runs at exit. Some byte strings are split
  // in two because a hex escape takes in any hex digits after it: \xFF followed directly by b
  // would read as one longer escape. Members sort by key bytes, so B (0x42), a (0x61), b (0x62)
  // and the key starting with 0xC3 come out in that order. 12345678901234567890 lies where doubles
  // are 2048 apart; 17 digits identify the nearest one, and three zeros fill the remaining places.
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
    ASSERT_TRUE(value) << value.error().Message();
    auto out = WriteCanonical(*value);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.canonical);
  }
}

TEST(NestingWithinTest, CountsOpenContainersOutsideStrings) {
  struct Row {
    std::string text;
    int max_depth;
    bool within;
  };
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Validity is not judged: brackets in an unterminated string are skipped, and stray closers
  // before [[ do not make the text fail a limit of 2.
  const Row rows[] = {
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {"[][][]", 1, true},
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[", "\\", [[]]])", 2, false},
      {R"(["\"[[[", "\\", [[]]])", 3, true},
      {"\"[[[[", 1, true},
      {"]]]][[", 2, true},
      {nested(kMaxJsonDepth), kMaxJsonDepth, true},
      {nested(kMaxJsonDepth + 1), kMaxJsonDepth, false},
      {std::string(1'000'000, '{'), kMaxJsonDepth, false},
  };
  for (const auto& row : rows) {
    // Shortened because the last row is a million characters long.
    SCOPED_TRACE(row.text.substr(0, 40));
    EXPECT_EQ(NestingWithin(row.text, row.max_depth), row.within);
  }
  // The same bound as the reader's own.
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth)));
  // Depth 1000 parses and 1001 is refused, so text that passes NestingWithin at the default limit
  // is not turned away by the reader for its nesting.
  EXPECT_FALSE(ParseJson(nested(kMaxJsonDepth + 1)));
}

// NAME has no exact match, so the last member differing only in case wins, which is name with 2.
// Name still finds 1, although a later member also matches when case is ignored.
TEST(JsonValueTest, FindPrefersTheExactNameThenIgnoresCase) {
  auto v = ParseJson(R"({"Name":1,"name":2,"Other":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("Name")->AsDouble(), 1);
  EXPECT_EQ(v->Find("name")->AsDouble(), 2);
  EXPECT_EQ(v->Find("NAME")->AsDouble(), 2);
  EXPECT_EQ(v->Find("other")->AsDouble(), 3);
  EXPECT_EQ(v->Find("missing"), nullptr);
}

// 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992, so the expected value
// has to come from the literal. 2^64 - 1 fits the unsigned type but not the signed one, and one
// more fits neither. -0 has a minus sign and so no unsigned value, yet reads as signed 0.
TEST(JsonValueTest, IntegersComeFromTheLiteralInFull) {
  struct Row {
    std::string literal;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
  };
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
  // A string keeps its text in the same field as a number's literal, so the kind has to be checked
  // before the digits.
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

// The final \xC3 is a lead byte without its continuation, so it is replaced just like \xFF, which
// cannot begin a sequence. QuoteJson repairs and escapes in one call.
TEST(Utf8Test, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(ValidUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(ValidUtf8("a\xFF\xC3"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(QuoteJson("<\xFF>"), "\"\\u003c\xEF\xBF\xBD\\u003e\"");
}

}  // namespace
}  // namespace kelmoria::jsontext
