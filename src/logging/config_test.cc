/*
 * Tests the default settings, the reading of "file" output options and the texts accepted as
 * booleans. The option test is table driven: each case pairs a raw option map with the full
 * FileOutputConfig expected from it, so a refused value shows up as its default.
 */
#include "logging/config.h"

#include <gtest/gtest.h>

namespace kelmoria::logging {
namespace {

TEST(ConfigTest, DefaultConfig) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.level, "info");
  EXPECT_EQ(c.format, "text");
  EXPECT_FALSE(c.add_source);
  ASSERT_EQ(c.outputs.size(), 1u);
  EXPECT_EQ(c.outputs[0].type, "stderr");
  EXPECT_TRUE(c.outputs[0].config.empty());
  EXPECT_TRUE(c.components.empty());
  EXPECT_EQ(c.mute_attrs, 0);
  EXPECT_EQ(c.debug_show_all, 0);
  EXPECT_FALSE(c.enable_forwarding);
}

TEST(ConfigTest, FileOptionsCoerceOrKeepTheirDefaults) {
  struct Case {
    const char* name;
    std::map<std::string, Value> options;
    FileOutputConfig want;
  };
  // The wanted values are path, max_size, max_age, max_files and compress, in that order. A
  // "max_age" of 9223372036854775808 is one above INT64_MAX, so it is refused and 7 stays; -3 is
  // kept, since ParseFileConfig checks no range.
  const Case cases[] = {
      {"defaults", {{"path", "/l/agent.log"}}, {"/l/agent.log", 100, 7, 3, true}},
      {"empty path accepted", {{"path", ""}}, {"", 100, 7, 3, true}},
      {"integers and texts",
       {{"path", "p"},
        {"max_size", " 50 "},
        {"max_age", 2},
        {"max_files", uint64_t{5}},
        {"compress", "0"}},
       {"p", 50, 2, 5, false}},
      {"signs", {{"path", "p"}, {"max_size", "+7"}, {"max_age", "-3"}}, {"p", 7, -3, 3, true}},
      {"refused values keep defaults",
       {{"path", "p"},
        {"max_size", 12.5},
        {"max_age", "1e3"},
        {"max_files", "+-2"},
        {"compress", "yes"}},
       {"p", 100, 7, 3, true}},
      {"more refusals",
       {{"path", "p"}, {"max_size", "5 5"}, {"max_files", true}, {"compress", 1}},
       {"p", 100, 7, 3, true}},
      {"bool texts", {{"path", "p"}, {"compress", " F "}}, {"p", 100, 7, 3, false}},
      {"bool value",
       {{"path", "p"}, {"compress", false}, {"max_age", "9223372036854775808"}},
       {"p", 100, 7, 3, false}},
  };
  for (const auto& c : cases) {
    auto got = ParseFileConfig(c.options);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->path, c.want.path) << c.name;
    EXPECT_EQ(got->max_size, c.want.max_size) << c.name;
    EXPECT_EQ(got->max_age, c.want.max_age) << c.name;
    EXPECT_EQ(got->max_files, c.want.max_files) << c.name;
    EXPECT_EQ(got->compress, c.want.compress) << c.name;
  }
  // A missing path and an integer path give the same error; the integer is not turned into text.
  for (const auto& bad :
       {std::map<std::string, Value>{}, std::map<std::string, Value>{{"path", 5}}}) {
    auto got = ParseFileConfig(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "file output requires 'path' parameter");
  }
}

TEST(ConfigTest, CoerceBoolAcceptsExactlyTheListedTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Here and in the next loop b starts as the opposite of the expected result, so a CoerceBool
    // that returned true without writing b would fail.
    bool b = false;
    EXPECT_TRUE(CoerceBool(Value(t), &b) && b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(CoerceBool(Value(f), &b) && !b) << f;
  }
  // Letter case must match a listed form exactly: "tRUE" is refused though "TRUE" passes.
  for (const char* x : {"yes", "no", "tRUE", "2", ""}) {
    bool b = false;
    EXPECT_FALSE(CoerceBool(Value(x), &b)) << x;
  }
}

}  // namespace
}  // namespace kelmoria::logging
