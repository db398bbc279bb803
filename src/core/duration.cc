#include "core/duration.h"

#include <cstdint>
#include <limits>

namespace kelmoria::core {

namespace {

// Appends v / 10^prec with trailing fractional zeros (and a bare point) removed.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  std::string digits = std::to_string(v);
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

}  // namespace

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
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  uint64_t hours = mins / 60;
  mins %= 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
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
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return Duration::max();
  if (ns <= static_cast<double>(std::numeric_limits<int64_t>::min())) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

}  // namespace kelmoria::core
