/*
 * Converts between nanosecond durations and their text, and limits values that come from settings.
 * Parsing adds up number-and-unit pairs as an unsigned magnitude and applies the sign at the end;
 * formatting splits the magnitude into hours, minutes and seconds, or picks one smaller unit below
 * a second. The setting helpers clamp to a fixed ceiling, so their results can be added to a clock
 * reading.
 */
#include "core/duration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kelmoria::core {

namespace {

// Appends v / 10^prec with trailing fractional zeros (and a bare point) removed.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads with zeros until one digit stands before the point. With prec 3, 1500 splits into "1" and
  // "500" and gives "1.5"; with prec 9, 0 becomes ten zeros and gives "0".
  if (static_cast<int>(digits.size()) <= prec) {
    digits.insert(0, prec - digits.size() + 1, '0');
  }
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += whole;
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
}

// Double-quoted with backslash escapes for quotes, backslashes and
// control bytes; other bytes as they are.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and get
  // escaped as control bytes.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // micro sign, Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  // Zero stands for an unknown unit; the caller must test for it before dividing.
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Unexpected(Errorf("invalid duration {}", QuoteText(text))); };
  // 2^63 is the magnitude of the most negative int64 and one more than the largest positive one,
  // so it stays allowed until the sign is applied.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Keeps the next step inside uint64: whole is at most 922337203685477580 here, so ten times
      // it plus 9 still fits and the check below can reject it.
      if (whole > (kLimit - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflowed = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // The remaining digits are still stepped over, so that the unit is found behind them.
        if (overflowed) continue;
        if (frac > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          overflowed = true;  // later digits are below any unit's resolution
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so a space or sign becomes part of it: "1h 30m"
    // fails on the unit "h ".
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Unexpected(Errorf("missing unit in duration {}", QuoteText(text)));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Unexpected(
          Errorf("unknown unit {} in duration {}", QuoteText(unit_text), QuoteText(text)));
    }
    // Divides instead of multiplying, so the test itself cannot overflow. For hours the quotient
    // is 2562047, so 2562048h stops here.
    if (whole > kLimit / unit) return invalid();
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, which adds half of an hour's nanoseconds. The cast
      // drops what is below one nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) {
    // This magnitude has no positive int64 form to negate, so the minimum is returned directly.
    return Duration(total == kLimit ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Work in unsigned so the most negative value does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (neg) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // For 7384.5 s this leaves 4.5 s and 123 minutes, which become 2 hours and 3 minutes:
  // "2h3m4.5s".
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  uint64_t hours = mins / 60;
  mins %= 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
  // Zero minutes are written once there are hours: 3620 s is "1h0m20s".
  if (hours > 0 || mins > 0) {
    out += std::to_string(mins);
    out += 'm';
  }
  AppendFraction(out, secs_ns, 9);
  out += 's';
  return out;
}

Duration Seconds(double s) {
  double ns = s * 1e9;
  // As a double the int64 maximum rounds up to 2^63, which no longer fits, so equality must
  // saturate too.
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return Duration::max();
  if (ns <= static_cast<double>(std::numeric_limits<int64_t>::min())) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

std::chrono::seconds SettingSeconds(int64_t s) {
  // Clamped while still in seconds, since 9.3e9 s would overflow once converted to nanoseconds.
  return std::chrono::seconds(
      std::clamp(s, -kSettingDurationCeiling.count(), kSettingDurationCeiling.count()));
}

std::optional<std::chrono::seconds> SettingSeconds(double s) {
  // NaN compares false with both bounds, so it would pass through the clamp and reach a cast that
  // is undefined for it.
  if (std::isnan(s)) return std::nullopt;
  const auto ceiling = static_cast<double>(kSettingDurationCeiling.count());
  // Clamping comes before the cast so that 1e300 and the infinities fit an int64.
  return std::chrono::seconds(static_cast<int64_t>(std::trunc(std::clamp(s, -ceiling, ceiling))));
}

Duration SettingDuration(Duration d) {
  // The type is named because the bounds are in seconds and d is in nanoseconds; both bounds
  // convert exactly.
  return std::clamp<Duration>(d, -kSettingDurationCeiling, kSettingDurationCeiling);
}

}  // namespace kelmoria::core
