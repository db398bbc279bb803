/*
 * Runs tables of inputs through the duration formatter, the parser and the setting helpers. The
 * parser's table pairs each text with either a value or the full error message, so the wording of
 * errors is fixed here too. The last test also adds the limited settings to real clock readings to
 * show that the sums do not wrap.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace kelmoria::core {
namespace {

using namespace std::chrono_literals;

// Covers each unit, the carry into minutes and hours, the sign, and the dropping of trailing
// zeros: 1001 ms keeps its inner zeros as "1.001s", while 1500 ms ends as "1.5s".
TEST(FormatDurationTest, Table) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {1s, "1s"},
      {10s, "10s"},       {5min, "5m0s"},
      {500ms, "500ms"},   {1500ms, "1.5s"},
      {1h, "1h0m0s"},     {2h + 3min + 4500ms, "2h3m4.5s"},
      {250ms, "250ms"},   {1500ns, "1.5\xC2\xB5s"},
      {7ns, "7ns"},       {-1500ms, "-1.5s"},
      {3620s, "1h0m20s"}, {100us, "100\xC2\xB5s"},
      {1001ms, "1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// Several rows sit on the edge of int64 nanoseconds, about 9223372036.85 s. 2562047h is 9223369200
// s and fits; adding 47m17s makes 9223372037 s, just too much. In the row with 22 decimals the
// last digit is worth far less than a nanosecond, so the result is exactly 1s.
TEST(ParseDurationTest, Table) {
  struct Case {
    const char* text;
    Duration want;
    // Empty when the text must parse. Otherwise it is the whole expected message, and want is not
    // looked at.
    const char* error;
  } cases[] = {
      {"300s", 300s, ""},
      {"24h", 24h, ""},
      {"1h30m", 90min, ""},
      {"1.5h", 90min, ""},
      {"0", 0s, ""},
      {"0s", 0s, ""},
      {"-1h", -1h, ""},
      {"+5m", 5min, ""},
      {".5s", 500ms, ""},
      {"1.s", 1s, ""},
      {"2ms3us4ns", 2ms + 3us + 4ns, ""},
      {"1\xC2\xB5s", 1us, ""},
      {"1.0000000000000000000001s", 1s, ""},
      {"9223372036854775807ns", Duration::max(), ""},
      {"-9223372036854775808ns", Duration::min(), ""},
      {"300", 0s, "missing unit in duration \"300\""},
      {"1h5", 0s, "missing unit in duration \"1h5\""},
      {"10x", 0s, "unknown unit \"x\" in duration \"10x\""},
      {"10 s", 0s, "unknown unit \" s\" in duration \"10 s\""},
      {"", 0s, "invalid duration \"\""},
      {"-", 0s, "invalid duration \"-\""},
      {"s", 0s, "invalid duration \"s\""},
      {".s", 0s, "invalid duration \".s\""},
      {"1h-1m", 0s, "unknown unit \"h-\" in duration \"1h-1m\""},
      {"skip", 0s, "invalid duration \"skip\""},
      {"9223372036854775808ns", 0s, "invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0s, "invalid duration \"3000000h\""},
      {"+0", 0s, ""},
      {"-0", 0s, ""},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns, ""},
      {"1.000000001s", 1000000001ns, ""},
      {"2562047h", 2562047h, ""},
      {"1.5", 0s, "missing unit in duration \"1.5\""},
      {"1h 30m", 0s, "unknown unit \"h \" in duration \"1h 30m\""},
      {"1e3s", 0s, "unknown unit \"e\" in duration \"1e3s\""},
      {"5S", 0s, "unknown unit \"S\" in duration \"5S\""},
      {".", 0s, "invalid duration \".\""},
      {" 5s", 0s, "invalid duration \" 5s\""},
      {"--5s", 0s, "invalid duration \"--5s\""},
      {"2562048h", 0s, "invalid duration \"2562048h\""},
      {"2562047h47m17s", 0s, "invalid duration \"2562047h47m17s\""},
      {"99999999999999999999s", 0s, "invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    if (c.error[0] == '\0') {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      // The streamed text is evaluated only when the assertion fails, which is when got holds a
      // value to print.
      ASSERT_FALSE(got) << FormatDuration(*got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// A setting past the ceiling is held there, so a deadline made from it and
// any clock reading lies ahead of that reading instead of wrapping.
TEST(SettingDurationTest, HugeSettingsSaturateAtTheCeiling) {
  constexpr auto kCeiling = kSettingDurationCeiling;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // Computed while the table is built. The rows write int64_t{60} because a plain int would
    // convert equally well to either SettingSeconds overload and not compile.
    std::optional<Duration> got;
    std::optional<Duration> want;
  } cases[] = {
      {"60", SettingSeconds(int64_t{60}), 60s},
      {"9.3e9 whole", SettingSeconds(int64_t{9'300'000'000}), kCeiling},
      {"int64 max", SettingSeconds(std::numeric_limits<int64_t>::max()), kCeiling},
      {"int64 min", SettingSeconds(std::numeric_limits<int64_t>::min()), -kCeiling},
      {"120.9", SettingSeconds(120.9), 120s},
      {"-0.5", SettingSeconds(-0.5), 0s},
      {"1e10", SettingSeconds(1e10), kCeiling},
      {"1e300", SettingSeconds(1e300), kCeiling},
      {"-inf", SettingSeconds(-kInf), -kCeiling},
      {"inf", SettingSeconds(kInf), kCeiling},
      {"nan", SettingSeconds(std::nan("")), std::nullopt},
      {"2562047h", SettingDuration(2562047h), kCeiling},
      {"duration min", SettingDuration(Duration::min()), -kCeiling},
      {"90m", SettingDuration(90min), 90min},
  };
  // One reading of each clock serves all rows, so the comparisons do not depend on time passing
  // during the loop.
  const auto wall = std::chrono::system_clock::now();
  const auto steady = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    // Leaves out the rows that cannot lie ahead of now: NaN has no value to add, and -0.5
    // truncates to zero.
    if (!c.got || *c.got <= Duration::zero()) continue;
    // A sum that wrapped would come out earlier than the reading it started from.
    EXPECT_GT(wall + *c.got, wall);
    EXPECT_GT(steady + *c.got, steady);
  }
}

}  // namespace
}  // namespace kelmoria::core
