/*
 * Turns cron text into bit sets, one bit per allowed value, and searches them forward in a zone's
 * civil time. Both public parsers end in ParseFields, which splits the text and has ParseField
 * read each part against its FieldSpec. Next starts from the civil minute after the given time,
 * lets DayMatches filter the days, then tries hours and minutes and converts each candidate to an
 * instant. Parse errors travel up as core::Result, and the first bad field decides the message.
 */
#include "modules/scheduler/cron.h"

#include <absl/time/civil_time.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

#include "core/ascii.h"

namespace kelmoria::modules::scheduler {
namespace {

// The longest gap between two matches of a valid expression is a leap day
// across a century year (eight years); past ten years nothing will match.
constexpr int kSearchDays = 366 * 10;

// Both bounds are inclusive. A max of 7 is also how ParseField recognises the day of week, so no
// other field may use it.
struct FieldSpec {
  const char* name;
  int min;
  int max;
  // Names for the values min, min+1, ...; empty when the field has none.
  std::vector<std::string_view> names;
};

// The index is the field's position in the expression. The table is built on first use and never
// freed, so the references stay valid until the process ends.
const FieldSpec& Spec(int index) {
  static const auto* specs = new std::array<FieldSpec, 5>{{
      {"minute", 0, 59, {}},
      {"hour", 0, 23, {}},
      {"day of month", 1, 31, {}},
      {"month",
       1,
       12,
       {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"}},
      // 7 is Sunday as well; it is folded onto 0 after parsing.
      {"day of week", 0, 7, {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"}},
  }};
  return specs->at(static_cast<size_t>(index));
}

// Tries the names first, as whole words, then a decimal number. "TUE" gives 0 + 2 = 2 and "jan"
// gives 1 + 0 = 1, while "JANUARY" fails both ways.
core::Result<int> ParseValue(std::string_view text, const FieldSpec& spec) {
  for (size_t i = 0; i < spec.names.size(); ++i) {
    if (core::EqualFoldAscii(text, spec.names[i])) return spec.min + static_cast<int>(i);
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters such as "5x"; a number too large for int is reported
  // through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return core::Unexpected(core::Errorf("invalid {} value {:?}", spec.name, std::string(text)));
  }
  if (value < spec.min || value > spec.max) {
    return core::Unexpected(
        core::Errorf("{} value {} out of range {}-{}", spec.name, value, spec.min, spec.max));
  }
  return value;
}

// The values of one field as bits (bit v set for value v).
core::Result<std::bitset<64>> ParseField(std::string_view text, const FieldSpec& spec,
                                         bool day_field) {
  std::bitset<64> bits;
  if (text.empty()) return core::Unexpected(core::Errorf("empty {} field", spec.name));
  size_t pos = 0;
  // Each pass adds one item's values to the same set, so overlapping or repeated items do no harm.
  // After a trailing comma the next item is empty and is refused.
  while (true) {
    const size_t comma = text.find(',', pos);
    std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    if (item.empty())
      return core::Unexpected(
          core::Errorf("empty item in {} field {:?}", spec.name, std::string(text)));
    std::string_view range = item;
    int step = 1;
    const size_t slash = item.find('/');
    if (slash != std::string_view::npos) {
      range = item.substr(0, slash);
      std::string_view step_text = item.substr(slash + 1);
      auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      // A step of 0 would keep the loop that sets the bits from ending, and a negative one would
      // run below the field's minimum.
      if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() ||
          step <= 0) {
        return core::Unexpected(
            core::Errorf("invalid step in {} field {:?}", spec.name, std::string(item)));
      }
    }
    int lo = spec.min;
    int hi = spec.max;
    // In the other fields "?" falls through to ParseValue, which refuses it.
    if (range == "*" || (day_field && range == "?")) {
      if (spec.max == 7) hi = 6;  // "*" of the day of week is each day once
    } else {
      // Without a dash the whole text is the first value. With a leading dash that value is empty,
      // so "-1" is an error and not a negative number.
      const size_t dash = range.find('-');
      auto first = ParseValue(range.substr(0, dash), spec);
      if (!first) return core::Unexpected(first.error());
      lo = *first;
      if (dash != std::string_view::npos) {
        auto last = ParseValue(range.substr(dash + 1), spec);
        if (!last) return core::Unexpected(last.error());
        hi = *last;
        // Ranges do not wrap: SAT-SUN is 6-0 and refused, while 6-7 covers the weekend.
        if (hi < lo) {
          return core::Unexpected(
              core::Errorf("{} range {:?} ends before it starts", spec.name, std::string(range)));
        }
      } else if (slash == std::string_view::npos) {
        // Only a plain value narrows the range to itself. With a step, hi keeps the field's
        // maximum, so "30/10" in the minutes gives 30, 40 and 50.
        hi = lo;
      } else if (spec.max == 7) {
        // "a/step" runs through Saturday: past it, 7 would fold onto a
        // Sunday the expression never named. "7/step" is Sunday alone.
        hi = std::max(lo, 6);
      }
    }
    // "9-17/4" sets 9, 13 and 17. ParseValue has kept the bounds within the field, so the index
    // stays below 64.
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<size_t>(v));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return bits;
}

// Bits from N up are dropped silently. For the sizes ParseFields uses, that affects bit 7 of the
// day of week alone, which it reads from the wide set instead.
template <size_t N>
std::bitset<N> Narrow(const std::bitset<64>& bits) {
  std::bitset<N> out;
  for (size_t i = 0; i < N; ++i) out[i] = bits[i];
  return out;
}

// The views point into `text`, which must outlive them. Leading, trailing and repeated white space
// yields no empty fields.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end > pos) fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Needed because absl's enumeration starts with Monday, whereas the bits count from Sunday.
int WeekdayIndex(absl::Weekday w) {
  switch (w) {
    case absl::Weekday::sunday:
      return 0;
    case absl::Weekday::monday:
      return 1;
    case absl::Weekday::tuesday:
      return 2;
    case absl::Weekday::wednesday:
      return 3;
    case absl::Weekday::thursday:
      return 4;
    case absl::Weekday::friday:
      return 5;
    case absl::Weekday::saturday:
      return 6;
  }
  return 0;
}

}  // namespace

core::Result<absl::TimeZone> LoadZone(std::string_view name) {
  // The empty name must be settled here, since name.front() below needs a character. UTC also
  // works without a database lookup this way.
  if (name.empty() || name == "UTC") return absl::UTCTimeZone();
  absl::TimeZone zone;
  // The database also resolves relative paths; a zone name never has one.
  if (name.find("..") != std::string_view::npos || name.front() == '/' ||
      !absl::LoadTimeZone(std::string(name), &zone)) {
    return core::Unexpected(core::Errorf("unknown time zone {}", name));
  }
  return zone;
}

core::Result<CronSchedule> CronSchedule::ParseFields(std::string_view text, absl::TimeZone zone) {
  std::vector<std::string_view> fields = SplitFields(text);
  if (fields.size() != 5) {
    return core::Unexpected(core::Errorf("expected exactly 5 fields, found {}: {:?}", fields.size(),
                                         std::string(text)));
  }
  CronSchedule s;
  std::array<std::bitset<64>, 5> bits;
  for (int i = 0; i < 5; ++i) {
    // Positions 2 and 4 are the two day fields, where "?" is allowed.
    auto parsed = ParseField(fields[static_cast<size_t>(i)], Spec(i), i == 2 || i == 4);
    if (!parsed) return core::Unexpected(parsed.error());
    bits[static_cast<size_t>(i)] = *parsed;
  }
  s.minutes_ = Narrow<60>(bits[0]);
  s.hours_ = Narrow<24>(bits[1]);
  s.days_of_month_ = Narrow<32>(bits[2]);
  s.months_ = Narrow<13>(bits[3]);
  s.days_of_week_ = Narrow<7>(bits[4]);
  // "5-7" thus becomes Friday, Saturday and Sunday.
  if (bits[4][7]) s.days_of_week_.set(0);
  auto restricted = [](std::string_view f) { return f.front() != '*' && f.front() != '?'; };
  s.dom_restricted_ = restricted(fields[2]);
  s.dow_restricted_ = restricted(fields[4]);
  s.zone_ = zone;
  return s;
}

core::Result<CronSchedule> CronSchedule::ParseStrict(std::string_view expression,
                                                     absl::TimeZone zone) {
  return ParseFields(expression, zone);
}

// The zone prefix is taken off before descriptors are looked up, so it applies to them too:
// "TZ=Asia/Tokyo @daily" fires at midnight in Tokyo.
core::Result<CronSchedule> CronSchedule::ParseJob(std::string_view spec) {
  absl::TimeZone zone = absl::UTCTimeZone();
  std::string_view rest = spec;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
    rest.remove_prefix(1);
  if (rest.starts_with("TZ=")) {
    const size_t space = rest.find_first_of(" \t");
    if (space == std::string_view::npos) {
      return core::Unexpected(
          core::Errorf("missing fields after time zone: {:?}", std::string(spec)));
    }
    // Skips the three characters of "TZ=". In "TZ= 0 3 * * *" the space is at 3, the name is empty
    // and the zone is UTC.
    auto loaded = LoadZone(rest.substr(3, space - 3));
    if (!loaded) return core::Unexpected(loaded.error());
    zone = *loaded;
    rest.remove_prefix(space);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
      rest.remove_prefix(1);
  }
  std::vector<std::string_view> words = SplitFields(rest);
  // Only a lone word is taken as a descriptor; "@every 5m" has two and fails the field count.
  if (words.size() == 1 && words[0].starts_with("@")) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDescriptors = {{
        {"@yearly", "0 0 1 1 *"},
        {"@annually", "0 0 1 1 *"},
        {"@monthly", "0 0 1 * *"},
        {"@weekly", "0 0 * * 0"},
        {"@daily", "0 0 * * *"},
        {"@midnight", "0 0 * * *"},
        {"@hourly", "0 * * * *"},
    }};
    for (const auto& [name, fields] : kDescriptors) {
      // The match is exact, including case. The replacement text takes the ordinary parsing path,
      // so a descriptor has no rules of its own.
      if (words[0] == name) return ParseFields(fields, zone);
    }
    return core::Unexpected(core::Errorf("unrecognized descriptor: {}", words[0]));
  }
  return ParseFields(rest, zone);
}

bool CronSchedule::DayMatches(const absl::CivilDay& day) const {
  if (!months_[static_cast<size_t>(day.month())]) return false;
  const bool dom = days_of_month_[static_cast<size_t>(day.day())];
  const bool dow = days_of_week_[static_cast<size_t>(WeekdayIndex(absl::GetWeekday(day)))];
  if (dom_restricted_ && dow_restricted_) return dom || dow;
  return dom && dow;
}

std::optional<WallTime> CronSchedule::Next(WallTime after_wall) const {
  const absl::Time after = absl::FromChrono(after_wall);
  // Drops the seconds and moves on one minute: after 10:07:30 the search starts at 10:08, and
  // after 10:00:00 at 10:01.
  const absl::CivilMinute start = absl::CivilMinute(zone_.At(after).cs) + 1;
  const absl::CivilDay first_day(start);
  for (int d = 0; d < kSearchDays; ++d) {
    // Civil-day arithmetic carries over month and year ends.
    const absl::CivilDay day = first_day + d;
    if (!DayMatches(day)) continue;
    const bool first = d == 0;
    for (int h = first ? start.hour() : 0; h < 24; ++h) {
      if (!hours_[static_cast<size_t>(h)]) continue;
      // The starting minute counts only in the starting hour of the first day; any later hour
      // begins at minute 0.
      const bool first_hour = first && h == start.hour();
      for (int m = first_hour ? start.minute() : 0; m < 60; ++m) {
        if (!minutes_[static_cast<size_t>(m)]) continue;
        // For New York on 2026-03-08, 02:30 is SKIPPED and trans is 07:00Z. For a repeated time,
        // pre uses the offset before the change and so gives the earlier instant.
        const absl::TimeZone::TimeInfo info =
            zone_.At(absl::CivilSecond(day.year(), day.month(), day.day(), h, m, 0));
        // See the header: a skipped time fires when the gap ends, a
        // repeated one at its first occurrence.
        const absl::Time at =
            info.kind == absl::TimeZone::TimeInfo::SKIPPED ? info.trans : info.pre;
        // Local order and real order differ in a repeated hour. In New York on 2026-11-01, 06:10Z
        // is the second 01:10; the candidate 01:30 maps back to 05:30Z, which has passed, so the
        // search goes on to the next day.
        if (at > after) return absl::ToChronoTime(at);
      }
    }
  }
  return std::nullopt;
}

}  // namespace kelmoria::modules::scheduler
