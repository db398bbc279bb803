#include "modules/scheduler/cron.h"

#include <absl/time/civil_time.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmoria::modules::scheduler {
namespace {

// An RFC 3339 text as a wall time.
WallTime At(const std::string& rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << rfc3339 << ": " << err;
  return absl::ToChronoTime(t);
}

std::string Text(WallTime t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromChrono(t), absl::UTCTimeZone());
}

absl::TimeZone Zone(const std::string& name) {
  auto zone = LoadZone(name);
  EXPECT_TRUE(zone.has_value()) << name;
  return zone.value_or(absl::UTCTimeZone());
}

// Every expected time was worked out from the calendar by hand (the
// weekday of each date, the zone's offset on each side of its change) and
// is written in UTC.
TEST(CronNextTest, NextFireTimesInTheirZones) {
  struct Case {
    const char* expression;
    const char* zone;
    const char* after;
    std::vector<const char*> want;  // the following fire times in order
  };
  const std::vector<Case> cases = {
      // Steps, lists, ranges.
      {"*/15 * * * *",
       "UTC",
       "2026-12-16T10:07:30Z",
       {"2026-12-16T10:15:00Z", "2026-12-16T10:30:00Z"}},
      {"0 * * * *", "UTC", "2026-12-16T10:00:00Z", {"2026-12-16T11:00:00Z"}},  // strictly after
      {"5,10 0 1 * *",
       "UTC",
       "2026-12-16T00:00:00Z",
       {"2027-01-01T00:05:00Z", "2027-01-01T00:10:00Z", "2027-02-01T00:05:00Z"}},
      {"0 9-17/4 * * MON-FRI",
       "UTC",
       "2026-12-18T17:00:00Z",  // a Friday evening
       {"2026-12-21T09:00:00Z", "2026-12-21T13:00:00Z", "2026-12-21T17:00:00Z",
        "2026-12-22T09:00:00Z"}},
      {"30 4/8 * * *",
       "UTC",
       "2026-12-16T05:00:00Z",
       {"2026-12-16T12:30:00Z", "2026-12-16T20:30:00Z"}},
      {"0 0 1 jan,Jul *",
       "UTC",
       "2026-12-16T00:00:00Z",
       {"2027-01-01T00:00:00Z", "2027-07-01T00:00:00Z"}},
      // Day of month and day of week: either, when both are restricted.
      {"0 0 13 * FRI",
       "UTC",
       "2026-12-16T00:00:00Z",  // Wed 16th
       {"2026-12-18T00:00:00Z", "2026-12-25T00:00:00Z", "2027-01-01T00:00:00Z",
        "2027-01-08T00:00:00Z", "2027-01-13T00:00:00Z"}},
      // ... both, when one of them begins with "*".
      {"0 0 */10 * MON",
       "UTC",
       "2026-12-01T00:00:00Z",  // days 1, 11, 21, 31 that are Mondays
       {"2026-12-21T00:00:00Z", "2027-01-11T00:00:00Z"}},
      {"0 0 13 * ?", "UTC", "2026-12-16T00:00:00Z", {"2027-01-13T00:00:00Z"}},
      {"0 0 * * 7", "UTC", "2026-12-16T00:00:00Z", {"2026-12-20T00:00:00Z"}},  // 7 is Sunday
      {"0 0 * * 0", "UTC", "2026-12-16T00:00:00Z", {"2026-12-20T00:00:00Z"}},
      // A start with a step runs through Saturday, not on to Sunday as 7.
      {"0 0 * * 1/2",
       "UTC",
       "2026-12-18T00:00:00Z",  // Mon, Wed, Fri
       {"2026-12-21T00:00:00Z", "2026-12-23T00:00:00Z", "2026-12-25T00:00:00Z",
        "2026-12-28T00:00:00Z"}},
      {"0 0 * * 5/1",
       "UTC",
       "2026-12-16T00:00:00Z",  // Fri, Sat
       {"2026-12-18T00:00:00Z", "2026-12-19T00:00:00Z", "2026-12-25T00:00:00Z"}},
      {"0 0 * * 7/2",
       "UTC",
       "2026-12-16T00:00:00Z",
       {"2026-12-20T00:00:00Z", "2026-12-27T00:00:00Z"}},
      // Month ends and the leap day.
      {"0 0 31 * *",
       "UTC",
       "2024-01-31T00:00:00Z",
       {"2024-03-31T00:00:00Z", "2024-05-31T00:00:00Z"}},
      {"0 12 29 2 *",
       "UTC",
       "2024-03-01T00:00:00Z",
       {"2028-02-29T12:00:00Z", "2032-02-29T12:00:00Z"}},
      {"0 0 29 2 *",
       "UTC",
       "2096-03-01T00:00:00Z",
       {"2104-02-29T00:00:00Z"}},  // 2100 is no leap year
      // A zone with an offset: 09:00 in Tokyo is 00:00 UTC.
      {"0 9 * * *", "Asia/Tokyo", "2026-12-16T00:00:00Z", {"2026-12-17T00:00:00Z"}},
      // New York springs forward on Sun 2026-03-08 at 02:00 EST (07:00Z)
      // to 03:00 EDT: 02:30 does not exist and fires when the gap ends.
      {"30 2 * * *",
       "America/New_York",
       "2026-03-07T12:00:00Z",
       {"2026-03-08T07:00:00Z", "2026-03-09T06:30:00Z"}},
      {"*/20 2 * * *",
       "America/New_York",
       "2026-03-07T12:00:00Z",  // 02:00, 02:20, 02:40 meet at 03:00
       {"2026-03-08T07:00:00Z", "2026-03-09T06:00:00Z"}},
      // New York falls back on Sun 2026-11-01 at 02:00 EDT (06:00Z) to
      // 01:00 EST: 01:30 comes twice and fires at the first.
      {"30 1 * * *",
       "America/New_York",
       "2026-10-31T12:00:00Z",
       {"2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"}},
      // Berlin springs forward on Sun 2026-03-29 at 02:00 CET (01:00Z).
      {"15 2 * * *",
       "Europe/Berlin",
       "2026-03-28T12:00:00Z",
       {"2026-03-29T01:00:00Z", "2026-03-30T00:15:00Z"}},
      // Berlin falls back on Sun 2026-10-25 at 03:00 CEST (01:00Z) to 02:00
      // CET; the repeated hour does not fire again.
      {"30 2 * * *",
       "Europe/Berlin",
       "2026-10-24T12:00:00Z",
       {"2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"}},
      {"0 * * * *",
       "Europe/Berlin",
       "2026-10-24T23:30:00Z",
       {"2026-10-25T00:00:00Z", "2026-10-25T02:00:00Z", "2026-10-25T03:00:00Z"}},
      {"59 23 * * *", "UTC", "2026-12-31T23:59:00Z", {"2027-01-01T23:59:00Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " in " + c.zone + " after " + c.after);
    auto schedule = CronSchedule::ParseStrict(c.expression, Zone(c.zone));
    ASSERT_TRUE(schedule.has_value()) << schedule.error().Message();
    WallTime t = At(c.after);
    for (const char* want : c.want) {
      std::optional<WallTime> next = schedule->Next(t);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(Text(*next), want);
      t = *next;
    }
  }
}

TEST(CronNextTest, AnExpressionThatNeverMatchesHasNoNextTime) {
  for (const char* expression : {"0 0 30 2 *", "0 0 31 4,6,9,11 *"}) {
    auto schedule = CronSchedule::ParseStrict(expression, absl::UTCTimeZone());
    ASSERT_TRUE(schedule.has_value());
    EXPECT_FALSE(schedule->Next(At("2026-01-01T00:00:00Z")).has_value()) << expression;
  }
}

TEST(CronParseTest, StrictParserRefusesAllButFiveValidFields) {
  struct Case {
    const char* expression;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"0 0 * *", "expected exactly 5 fields, found 4: \"0 0 * *\""},
      {"0 0 0 * * *", "expected exactly 5 fields, found 6: \"0 0 0 * * *\""},
      {"", "expected exactly 5 fields, found 0: \"\""},
      {"@daily", "expected exactly 5 fields, found 1: \"@daily\""},
      {"TZ=UTC 0 0 * * *", "expected exactly 5 fields, found 6: \"TZ=UTC 0 0 * * *\""},
      {"60 * * * *", "minute value 60 out of range 0-59"},
      {"* 24 * * *", "hour value 24 out of range 0-23"},
      {"* * 0 * *", "day of month value 0 out of range 1-31"},
      {"* * 32 * *", "day of month value 32 out of range 1-31"},
      {"* * * 13 *", "month value 13 out of range 1-12"},
      {"* * * * 8", "day of week value 8 out of range 0-7"},
      {"5-1 * * * *", "minute range \"5-1\" ends before it starts"},
      {"*/0 * * * *", "invalid step in minute field \"*/0\""},
      {"*/ * * * *", "invalid step in minute field \"*/\""},
      {"a * * * *", "invalid minute value \"a\""},
      {"-1 * * * *", "invalid minute value \"\""},
      {"1,,2 * * * *", "empty item in minute field \"1,,2\""},
      {"? * * * *", "invalid minute value \"?\""},
      {"* * * JANUARY *", "invalid month value \"JANUARY\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto schedule = CronSchedule::ParseStrict(c.expression, absl::UTCTimeZone());
    ASSERT_FALSE(schedule.has_value());
    EXPECT_EQ(schedule.error().Message(), c.error);
  }
}

TEST(CronParseTest, JobParserTakesTheZonePrefixAndDescriptors) {
  struct Case {
    const char* spec;
    const char* after;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"TZ=UTC 0 3 * * *", "2026-12-16T04:00:00Z", "2026-12-17T03:00:00Z"},
      {"TZ=Europe/Berlin 0 3 * * *", "2026-12-16T04:00:00Z", "2026-12-17T02:00:00Z"},
      {"0 3 * * *", "2026-12-16T04:00:00Z", "2026-12-17T03:00:00Z"},
      {"TZ= 0 3 * * *", "2026-12-16T04:00:00Z", "2026-12-17T03:00:00Z"},
      {"@hourly", "2026-12-16T04:10:00Z", "2026-12-16T05:00:00Z"},
      {"TZ=Asia/Tokyo @daily", "2026-12-16T04:00:00Z", "2026-12-16T15:00:00Z"},
      {"@midnight", "2026-12-16T04:00:00Z", "2026-12-17T00:00:00Z"},
      {"@weekly", "2026-12-16T04:00:00Z", "2026-12-20T00:00:00Z"},
      {"@monthly", "2026-12-16T04:00:00Z", "2027-01-01T00:00:00Z"},
      {"@yearly", "2026-12-16T04:00:00Z", "2027-01-01T00:00:00Z"},
      {"@annually", "2026-12-16T04:00:00Z", "2027-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto schedule = CronSchedule::ParseJob(c.spec);
    ASSERT_TRUE(schedule.has_value()) << schedule.error().Message();
    EXPECT_EQ(Text(schedule->Next(At(c.after)).value()), c.want);
    // What the job scheduler takes beyond the five fields, the strict
    // parser refuses.
    if (std::string(c.spec).find_first_of("@=") != std::string::npos) {
      EXPECT_FALSE(CronSchedule::ParseStrict(c.spec, absl::UTCTimeZone()).has_value());
    }
  }
  struct Refused {
    const char* spec;
    const char* error;
  };
  const std::vector<Refused> refused = {
      {"TZ=Nowhere/City 0 0 * * *", "unknown time zone Nowhere/City"},
      {"TZ=../../etc/passwd 0 0 * * *", "unknown time zone ../../etc/passwd"},
      {"TZ=UTC", "missing fields after time zone: \"TZ=UTC\""},
      {"@every 5m", "expected exactly 5 fields, found 2: \"@every 5m\""},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"TZ=UTC 0 0 * *", "expected exactly 5 fields, found 4: \"0 0 * *\""},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.spec);
    auto schedule = CronSchedule::ParseJob(r.spec);
    ASSERT_FALSE(schedule.has_value());
    EXPECT_EQ(schedule.error().Message(), r.error);
  }
}

TEST(CronZoneTest, EmptyAndUtcAreUtcAndUnknownNamesFail) {
  EXPECT_EQ(LoadZone("").value(), absl::UTCTimeZone());
  EXPECT_EQ(LoadZone("UTC").value(), absl::UTCTimeZone());
  EXPECT_EQ(LoadZone("America/New_York").value().name(), "America/New_York");
  EXPECT_EQ(LoadZone("Mars/Olympus").error().Message(), "unknown time zone Mars/Olympus");
}

}  // namespace
}  // namespace kelmoria::modules::scheduler
