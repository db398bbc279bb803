/*
 * Checks the calendar arithmetic against fixed dates, called directly and through UtcTm, so both
 * must give the same fields.
 */
#include "core/civil_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelmoria::core {
namespace {

std::string Fields(const std::tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d w%d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday);
  return buf;
}

// The calendar computed without the C library, which Windows needs for
// every instant before 1970.
TEST(CivilTimeTest, UtcFieldsOverTheWholeRange) {
  // For -1 the division gives day 0 and remainder -1, which must become day -1 and second 86399:
  // 23:59:59 on a Wednesday. 951782400 falls on the leap day of a year divisible by 400.
  const struct {
    int64_t t;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00 w4"},           {-1, "1969-12-31T23:59:59 w3"},
      {951782400, "2000-02-29T00:00:00 w2"},   {-11644473600, "1601-01-01T00:00:00 w1"},
      {-9223372037, "1677-09-21T00:12:43 w2"}, {253402300799, "9999-12-31T23:59:59 w5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fields(CivilUtcTm(static_cast<std::time_t>(c.t))), c.want) << c.t;
    EXPECT_EQ(Fields(UtcTm(static_cast<std::time_t>(c.t))), c.want) << c.t;
  }
}

}  // namespace
}  // namespace kelmoria::core
