// Cron expressions of the scheduler and their next fire times in a time
// zone.
//
// Five fields: minute (0-59), hour (0-23), day of month (1-31), month (1-12
// or JAN-DEC) and day of week (0-7 or SUN-SAT; 0 and 7 are Sunday). A field
// is "*", or a comma-separated list of items, each a value, a range "a-b",
// or either of them or "*" followed by "/step"; "a/step" runs from a to the
// field's maximum (Saturday in the day of week: "5/1" is Friday and
// Saturday, "7/step" Sunday alone). "?" stands for "*" in the two day fields. Names match
// without regard to case.
//
// Day of month and day of week: when both fields are restricted (neither
// begins with "*" or "?"), a day matches when either matches; otherwise it
// must match both (the unrestricted one matches every day).
//
// Two parsers:
// - ParseStrict: exactly the five fields, nothing else (catch-up checks).
// - ParseJob: the job scheduler's form, "TZ=<zone> <fields>" with the
//   fields or one of the descriptors @yearly (@annually), @monthly,
//   @weekly, @daily (@midnight) and @hourly; without the prefix the zone is
//   UTC.
//
// Next fire times follow the zone's wall clock, with one rule for daylight
// saving: every matching local time fires once, at its first occurrence.
// - A local time that a change skips (the hour of a spring-forward) fires
//   at the instant the gap ends, so a daily 02:30 job still runs on that day
//   (at 03:00 in most zones); several skipped times that meet at that
//   instant fire once.
// - A local time that a change repeats (the hour of a fall-back) fires only
//   at its first occurrence, so a daily 01:30 job runs once that day, and an
//   hourly job does not run again in the repeated hour.
//
// Values are immutable after parsing and safe to share between threads.
#ifndef KELMORIA_MODULES_SCHEDULER_CRON_H_
#define KELMORIA_MODULES_SCHEDULER_CRON_H_

#include <absl/time/time.h>

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelmoria::modules::scheduler {

using WallTime = std::chrono::system_clock::time_point;

// The zone called `name` from the system's time-zone database; empty text
// and "UTC" are UTC. Fails with "unknown time zone <name>".
core::Result<absl::TimeZone> LoadZone(std::string_view name);

class CronSchedule {
 public:
  static core::Result<CronSchedule> ParseStrict(std::string_view expression, absl::TimeZone zone);
  static core::Result<CronSchedule> ParseJob(std::string_view spec);

  // The first fire time strictly after `after`; nothing when the
  // expression matches no day within the next ten years (for example
  // "0 0 30 2 *").
  std::optional<WallTime> Next(WallTime after) const;

  const absl::TimeZone& zone() const { return zone_; }

 private:
  CronSchedule() = default;
  static core::Result<CronSchedule> ParseFields(std::string_view fields, absl::TimeZone zone);
  bool DayMatches(const absl::CivilDay& day) const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // bit 0 unused
  std::bitset<13> months_;         // bit 0 unused
  std::bitset<7> days_of_week_;    // 0 is Sunday
  bool dom_restricted_ = false;
  bool dow_restricted_ = false;
  absl::TimeZone zone_;
};

}  // namespace kelmoria::modules::scheduler

#endif  // KELMORIA_MODULES_SCHEDULER_CRON_H_
