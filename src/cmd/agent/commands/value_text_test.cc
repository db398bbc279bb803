/*
 * Pins down how typed text gets its kind and how values print, mostly through tables of input and
 * expected result. Many cases sit on the border between two rules, where a small change in parsing
 * or printing shows first. Infinities and NaN have a test of their own that checks kind, sign and
 * class instead of comparing with a wanted value.
 */
#include "cmd/agent/commands/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelmoria::commands {
namespace {

using Kind = config::Value::Kind;

TEST(ConvertValueTest, TypesTextByTheFirstMatchingRule) {
  struct Case {
    std::string text;
    config::Value want;
  };
  // 9223372036854775807 is the int64 maximum and stays an integer, while one more becomes a
  // double. 1_000 is a double because the integer rule takes no underscore, and 0x10 stays text
  // because a hexadecimal literal needs its p exponent.
  const std::vector<Case> cases = {
      {"true", true},
      {" false ", false},
      {"TRUE", "TRUE"},
      {"True", "True"},
      {"1", int64_t{1}},
      {"+5", int64_t{5}},
      {"-0", int64_t{0}},
      {"012345", int64_t{12345}},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 9223372036854775808.0},
      {"100000000000000000000", 1e20},
      {"1.5", 1.5},
      {".5", 0.5},
      {"1.", 1.0},
      {"-2.5e-3", -0.0025},
      {"1E3", 1000.0},
      {"1_000", 1000.0},
      {"1_000.5_5", 1000.55},
      {"0x1p-2", 0.25},
      {"0x1.8P1", 3.0},
      {"0x_1p0", 1.0},
      {"1e400", "1e400"},
      {"1__0", "1__0"},
      {"_1", "_1"},
      {"1_", "1_"},
      {"1_.5", "1_.5"},
      {"0x10", "0x10"},
      {"0x", "0x"},
      {"1e", "1e"},
      {"e5", "e5"},
      {"1.2.3", "1.2.3"},
      {"12abc", "12abc"},
      {"infx", "infx"},
      {"", ""},
      {"  spaced text  ", "spaced text"},
      {"a=b", "a=b"},
  };
  for (const Case& c : cases) {
    config::Value got = ConvertValue(c.text);
    EXPECT_EQ(got, c.want) << "'" << c.text << "' gave " << got.TypeName() << " "
                           << FormatValue(got);
  }
}

TEST(ConvertValueTest, InfinitiesAndNotANumberInAnyCaseWithSign) {
  for (const char* text : {"inf", "+Inf", "INFINITY", "Infinity", "-inf", "-InFiNiTy"}) {
    config::Value got = ConvertValue(text);
    // Ends the test on a wrong kind, so IfDouble is dereferenced below only for a double.
    ASSERT_EQ(got.kind(), Kind::kDouble) << text;
    EXPECT_TRUE(std::isinf(*got.IfDouble())) << text;
    EXPECT_EQ(*got.IfDouble() < 0, text[0] == '-') << text;
  }
  for (const char* text : {"nan", "NaN", "+nan", "-NAN"}) {
    config::Value got = ConvertValue(text);
    ASSERT_EQ(got.kind(), Kind::kDouble) << text;
    // NaN compares unequal even to itself, so an equality check could not confirm it.
    EXPECT_TRUE(std::isnan(*got.IfDouble())) << text;
  }
}

TEST(FormatValueTest, DefaultTextForms) {
  struct Case {
    config::Value value;
    std::string want;
  };
  // 999999.5 has decimal exponent 5 and prints in full, while 1e6 reaches 6 and switches to an
  // exponent. The empty text in the list leaves two blanks in a row, and the map is given b first
  // to show the sorting.
  const std::vector<Case> cases = {
      {"text", "text"},
      {"", ""},
      {true, "true"},
      {int64_t{-42}, "-42"},
      {1.5, "1.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e20, "1e+20"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {999999.5, "999999.5"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {123456789.0, "1.23456789e+08"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {config::Value(), "<nil>"},
      {config::Value::List{"a", int64_t{1}, "", true}, "[a 1  true]"},
      {config::Value::Map{{"b", int64_t{2}}, {"a", config::Value::List{"x"}}}, "map[a:[x] b:2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.value), c.want) << c.want;
}

}  // namespace
}  // namespace kelmoria::commands
