/*
 * Reads the plugin manager's settings from the config system and returns them as one Settings
 * value. Read takes the plugin list from the agent's configuration and fetches the other keys over
 * the bus through GetConfigValue, for intervals by way of GetDurationConfig and ParseDuration. An
 * empty plugin list or a failed look-up of the plugin directory ends the read with an error; the
 * other settings fall back to defaults. ParseDuration adds up an unsigned magnitude and applies
 * the sign last.
 */
#include "modules/plugin_manager/settings.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "configutil/configutil.h"
#include "logging/record.h"

namespace kelmoria::modules::plugin_manager {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative duration; positive ones stop one below.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

// Microseconds may be written "us" or with the micro sign U+00B5. The Greek letter mu, U+03BC,
// looks the same but is not accepted.
std::optional<uint64_t> UnitOf(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

// Unlike std::isdigit, this is defined for negative char values, such as the bytes of a micro
// sign, and ignores the locale.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

core::Error Invalid(std::string_view text) { return core::Errorf("invalid duration {:?}", text); }

}  // namespace

// Takes an optional sign and then one or more pairs of number and unit, which are added: "1h30m"
// is 5400 s and "-1.5s" is -1500000000 ns. Only zero may stand without a unit, so "0" passes and
// "30" is an error.
core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return core::Unexpected(Invalid(text));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigit(s.front()) && s.front() != '.') return core::Unexpected(Invalid(text));
    // The whole part, exact; overflow makes the text invalid.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      // Tested before multiplying, so `whole` cannot pass 2^63 or wrap. After 922337203685477580 a
      // digit 8 is still accepted, giving exactly 2^63, while a 9 is refused.
      if (whole > (kMagnitudeLimit - digit) / 10) return core::Unexpected(Invalid(text));
      whole = whole * 10 + digit;
    }
    const bool whole_digits = i > 0;
    s.remove_prefix(i);
    // The fraction, as many digits as still change the value.
    uint64_t fraction = 0;
    double scale = 1;
    bool fraction_digits = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        fraction_digits = true;
        if (saturated) continue;
        // When one more digit could overflow, the rest are read but not used. `scale` stops
        // growing together with `fraction`, so their ratio stays right and only precision is lost.
        if (fraction > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          saturated = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      s.remove_prefix(i);
    }
    // One side of the dot may be empty: ".5s" and "1.s" pass, ".s" does not.
    if (!whole_digits && !fraction_digits) return core::Unexpected(Invalid(text));
    // The unit runs to the next digit or dot, which splits "1h30m" into two pairs. A space counts
    // as part of the unit, so "1h 30m" fails on the unknown unit "h ".
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return core::Unexpected(core::Errorf("missing unit in duration {:?}", text));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const std::optional<uint64_t> unit = UnitOf(unit_text);
    if (!unit) {
      return core::Unexpected(core::Errorf("unknown unit {:?} in duration {:?}", unit_text, text));
    }
    // Dividing the limit avoids an overflow in the product below: "2562047h" passes, "2562048h"
    // does not.
    if (whole > kMagnitudeLimit / *unit) return core::Unexpected(Invalid(text));
    uint64_t value = whole * *unit;
    if (fraction > 0) {
      // For "1.5s" this is 5 * (1000000000 / 10) = 500000000 ns on top of the whole second. The
      // cast below drops what is less than a nanosecond, so "1.5ns" becomes 1 ns.
      const long double part = static_cast<long double>(fraction) *
                               (static_cast<long double>(*unit) / static_cast<long double>(scale));
      if (part >= static_cast<long double>(kMagnitudeLimit)) return core::Unexpected(Invalid(text));
      value += static_cast<uint64_t>(part);
      if (value > kMagnitudeLimit) return core::Unexpected(Invalid(text));
    }
    // Compared by subtraction because both sides can reach 2^63, and their sum would then wrap to
    // 0.
    if (value > kMagnitudeLimit - total) return core::Unexpected(Invalid(text));
    total += value;
  }
  if (negative) {
    // A magnitude of 2^63 has no positive int64 counterpart to negate, so the minimum is returned
    // directly.
    if (total == kMagnitudeLimit)
      return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  if (total >= kMagnitudeLimit) return core::Unexpected(Invalid(text));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

SettingsReader::SettingsReader(core::Context ctx, std::shared_ptr<core::MessageBus> bus,
                               logging::Logger log)
    : ctx_(std::move(ctx)), bus_(std::move(bus)), log_(std::move(log)) {}

// The value is usable in either case: the stored one with no error, or `fallback` with the reason.
// Callers that have a default take `.first` and ignore the error.
std::pair<std::string, core::Error> SettingsReader::GetConfigValue(
    const std::string& key, const std::string& fallback) const {
  std::string value;
  core::Error err =
      bus_ ? configutil::Get(ctx_, bus_, key, &value)
           : core::Errorf("config get request failed for key '{}': no message bus", key);
  if (err) {
    log_.Debug("config value not found",
               {{"key", key}, logging::Err(err), {"using default", fallback}});
    return {fallback, err};
  }
  log_.Debug("config value retrieved", {{"config_key", key}, {"value", value}});
  return {value, core::Error()};
}

std::chrono::nanoseconds SettingsReader::GetDurationConfig(const std::string& key,
                                                           const std::string& fallback,
                                                           std::string_view label) const {
  // A key that cannot be read yields `fallback` here, which then goes through the same checks as a
  // configured text.
  const std::string configured = GetConfigValue(key, fallback).first;
  if (configured == "skip") {
    log_.Debug(fmt::format("{} explicitly disabled", label), {{"configured", configured}});
    return std::chrono::nanoseconds(0);
  }
  auto parsed = ParseDuration(configured);
  std::chrono::nanoseconds value{0};
  // "-5s" parses but is refused here, so it gets the warning without the parse details logged
  // further down.
  if (parsed && parsed->count() >= 0) {
    value = *parsed;
  } else {
    log_.Warn("plugin manager duration defaulted",
              {{"reason", "configured duration is invalid or negative"},
               {"action", "safe default applied; configure a valid non-negative duration"},
               {"setting", label},
               {"configured", configured},
               {"default", fallback}});
    if (!parsed) {
      log_.Debug("plugin manager duration parse failure details",
                 {{"setting", label}, logging::Err(parsed.error())});
    }
    value = ParseDuration(fallback).value_or(std::chrono::nanoseconds(0));
  }
  log_.Debug(fmt::format("{} configured", label), {{"value", value}});
  return value;
}

core::Result<Settings> SettingsReader::Read(const core::AgentConfigInterface& agent) const {
  Settings out;
  out.plugins = agent.GetPlugins();
  if (out.plugins.empty())
    return core::Unexpected(core::Error("no plugins configured (check config system)"));
  std::vector<logging::Value> names(out.plugins.begin(), out.plugins.end());
  log_.Debug("plugins configured", {{"plugins", logging::Value::List(std::move(names))}});

  auto [plugin_dir, dir_err] = GetConfigValue(kPluginDirKey, "");
  // The directory has no default, so this is the one bus look-up whose error ends the read.
  if (dir_err) return core::Unexpected(core::Wrap(dir_err, "failed to get plugin directory"));
  out.plugin_dir = std::move(plugin_dir);

  out.manifest_url = GetConfigValue(kManifestUrlKey, kDefaultManifestUrl).first;
  out.check_interval =
      GetDurationConfig(kCheckIntervalKey, kDefaultCheckInterval, kCheckIntervalLabel);

  const std::string behavior =
      GetConfigValue(kUpgradeBeforeStartKey, kDefaultUpgradeBeforeStart).first;
  if (auto parsed = ParseUpgradeBehavior(behavior)) {
    out.upgrade_before_start = *parsed;
  } else {
    log_.Warn("invalid upgrade before start value, using default",
              {{"reason", "configured upgrade behavior is not supported"},
               {"action", "safe default applied; configure a supported upgrade behavior"},
               {"configured", behavior},
               {"default", kDefaultUpgradeBeforeStart}});
    // Has to name the same behavior as kDefaultUpgradeBeforeStart, which the warning above reports
    // as the value in use.
    out.upgrade_before_start = UpgradeBehavior::kUpgrade;
  }
  log_.Debug("plugin upgrade before start configured",
             {{"behavior", UpgradeBehaviorText(out.upgrade_before_start)}});

  out.upgrade_after_start =
      GetDurationConfig(kUpgradeAfterStartKey, kDefaultUpgradeAfterStart, kUpgradeAfterStartLabel);
  return out;
}

}  // namespace kelmoria::modules::plugin_manager
