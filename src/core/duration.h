// Duration text in the form the agent's messages use everywhere:
// "1.5s", "5m0s", "2h3m4.5s", "500ms", "1.5µs", "0s".
#ifndef KELMORIA_CORE_DURATION_H_
#define KELMORIA_CORE_DURATION_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelmoria::core {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// The settings' duration text: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit ("ns", "us", "µs",
// "ms", "s", "m", "h"), such as "300s", "1h30m", "1.5h", "-2m"; "0" alone
// is also a duration. A number without a unit ("300") is not. Fails with
// "invalid duration %q", "missing unit in duration %q" or
// "unknown unit %q in duration %q"; a value past the int64 nanosecond
// range is invalid.
Result<Duration> ParseDuration(std::string_view text);

// Seconds as a Duration, saturating instead of overflowing.
Duration Seconds(double s);

// The ceiling of every duration read from a setting: a hundred years. A
// time point holds about 292 years of nanoseconds; any clock reading plus
// the ceiling stays inside them, so a huge setting means a very long time,
// never a deadline that wrapped into the past.
inline constexpr std::chrono::seconds kSettingDurationCeiling{int64_t{100} * 365 * 24 * 3600};

// A setting's duration held to -kSettingDurationCeiling..kSettingDurationCeiling:
// whole seconds, a floating-point number of seconds (truncated toward zero;
// the infinities saturate, NaN has no value) or a parsed duration text.
std::chrono::seconds SettingSeconds(int64_t s);
std::optional<std::chrono::seconds> SettingSeconds(double s);
Duration SettingDuration(Duration d);

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_DURATION_H_
