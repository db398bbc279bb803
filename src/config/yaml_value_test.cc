// The plain-scalar forms of store values decoded from YAML.
#include "config/yaml_value.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kelmoria::config {
namespace {

TEST(YamlValueTest, PlainScalarForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Scalars come from files and peers: long runs of digits are read in
  // bounded stack, whatever form they turn out to have.
  const std::string digits(200000, '9');
  struct Case {
    std::string scalar;
    Value want;
  };
  const Case cases[] = {
      {"5", Value(5)},
      {"+5", Value(5)},
      {"-0", Value(0)},
      {"017", Value(17)},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"0x1F", Value(31)},
      {"0xff", Value(255)},
      {"0X1F", Value("0X1F")},
      {"-0x10", Value("-0x10")},
      {"0x", Value("0x")},
      {"0x1g", Value("0x1g")},
      {"0x8000000000000000", Value("0x8000000000000000")},
      {"0o17", Value(15)},
      {"0o8", Value("0o8")},
      {"0o", Value("0o")},
      {".5", Value(0.5)},
      {"-.5", Value(-0.5)},
      {"5.", Value(5.0)},
      {"1.25", Value(1.25)},
      {"+.5e-3", Value(0.0005)},
      {"1e5", Value(100000.0)},
      {"2E+2", Value(200.0)},
      {".", Value(".")},
      {"+", Value("+")},
      {"+.", Value("+.")},
      {"1e", Value("1e")},
      {"1e+", Value("1e+")},
      {"e5", Value("e5")},
      {".e5", Value(".e5")},
      {"1.2.3", Value("1.2.3")},
      {"--1", Value("--1")},
      {"1_000", Value("1_000")},
      {"1 2", Value("1 2")},
      {"\xef\xbc\x91", Value("\xef\xbc\x91")},
      {digits, Value(inf)},
      {"-" + digits + ".5e3", Value(-inf)},
      {digits + "x", Value(digits + "x")},
      {"0x" + digits + "z", Value("0x" + digits + "z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar.substr(0, 40));
    auto got = DecodeYaml(c.scalar);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->kind(), c.want.kind());
    EXPECT_EQ(*got, c.want) << got->ToText().substr(0, 40);
  }
}

TEST(YamlValueTest, AliasesAreRefused) {
  // A value set through the configuration service comes from a plugin: a
  // few nested aliases would expand into gigabytes when decoded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        c, static_cast<char>(c - 1));
  }
  auto bombed = DecodeYaml(bomb);
  ASSERT_FALSE(bombed.has_value());
  EXPECT_EQ(bombed.error().Message(), "line 2: YAML aliases are not allowed");

  auto anchored = DecodeYaml("a: &only [1, 2]\n");
  ASSERT_TRUE(anchored.has_value()) << anchored.error().Message();
}

}  // namespace
}  // namespace kelmoria::config
