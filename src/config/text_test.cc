/*
 * Checks the text helpers and ScanLines against exact bytes, including broken UTF-8 and input at
 * the edge of a limit. The tests share no state and can run in any order.
 */
#include "config/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/main_file.h"

namespace kelmoria::config {
namespace {

TEST(UnquoteLiteralTest, CompleteLiteralsOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nothing: left as written
  };
  // Raw strings hand the backslashes to UnquoteLiteral untouched; in the plain ones the C++
  // compiler resolves them first.
  const Case cases[] = {
      {R"("a b")", "a b"},
      {R"("a\tb")", "a\tb"},
      {R"("\a\b\f\n\r\v\\\"")", "\a\b\f\n\r\v\\\""},
      {R"("\101\x41\u00e9\U0001F600")", "AA\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\xff")", "\xff"},
      {R"("")", ""},
      {R"("it's")", "it's"},
      {"'x'", "x"},
      {R"('\n')", "\n"},
      {R"('\'')", "'"},
      {"'\xC3\xA9'", "\xC3\xA9"},
      {"`raw\\n`", "raw\\n"},
      {"`a\rb`", "ab"},
      // Not complete literals: kept as written by the caller.
      {"'ab'", std::nullopt},
      {"''", std::nullopt},
      {"`a`b`", std::nullopt},
      {R"("unbalanced)", std::nullopt},
      {R"("a"b")", std::nullopt},
      {R"("bad \q")", std::nullopt},
      {R"("\'")", std::nullopt},
      {R"('\"')", std::nullopt},
      {R"("\400")", std::nullopt},
      {R"("\uD800")", std::nullopt},
      {R"("\x4")", std::nullopt},
      {"\"line\nbreak\"", std::nullopt},
      {"\"\xff\"", std::nullopt},
      {"\"", std::nullopt},
      {"plain", std::nullopt},
      {R"('a)", std::nullopt},
  };
  for (const Case& c : cases) {
    // The input is printed on failure, since all cases share this line.
    EXPECT_EQ(UnquoteLiteral(c.in), c.want) << c.in;
  }
}

TEST(QuoteTest, EscapesLikeErrorTextsShowThem) {
  EXPECT_EQ(Quote("a-b"), R"("a-b")");
  // The valid two-byte letter stays readable, while the lone 0xFF byte is escaped.
  EXPECT_EQ(Quote("q\"\\\t\x01\x7f\xC3\xA9\xff"), R"("q\"\\\t\x01\x7fé\xff")");
  EXPECT_EQ(QuoteRune('-'), "'-'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune(0xE4), "'\xC3\xA4'");
  EXPECT_EQ(QuoteRune(0x200B), R"('\u200b')");
}

TEST(LowerCaseTest, FoldsEveryLetter) {
  EXPECT_EQ(LowerCase("Api_Gateway.UEM_HOST"), "api_gateway.uem_host");
  EXPECT_EQ(LowerCase("\xC3\x84\xCE\x91x"), "\xC3\xA4\xCE\xB1x");  // Ä, Greek Alpha
  // The literals are split because "\xffA" would be read as one longer hex escape.
  EXPECT_EQ(LowerCase("\xff"
                      "A"),
            "\xff"
            "a");
}

TEST(ScanLinesTest, EndingsAndLimit) {
  auto lines = ScanLines("a\r\nb\n\nc\r");
  ASSERT_TRUE(lines);
  // "\r\n" ends a line as a whole, but a final "\r" without "\n" stays in the text.
  EXPECT_EQ(*lines, (std::vector<std::string_view>{"a", "b", "", "c\r"}));
  // A closing line break does not open another, empty line.
  EXPECT_EQ(ScanLines("x\n")->size(), 1u);
  // A line of exactly the limit passes; one byte more fails below, with the line counted from 1.
  EXPECT_TRUE(ScanLines(std::string(kMaxLineBytes, 'a')));
  auto too_long = ScanLines("ok\n" + std::string(kMaxLineBytes + 1, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "line 2 is longer than 65536 bytes");
  EXPECT_TRUE(too_long.error().Is(ErrLineTooLong()));
}

}  // namespace
}  // namespace kelmoria::config
