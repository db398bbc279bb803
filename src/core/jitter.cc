/*
 * Scales one random draw into an offset around the duration, then limits and rounds the sum.
 */
#include "core/jitter.h"

#include <cmath>
#include <limits>

namespace kelmoria::core {

std::chrono::nanoseconds AddJitter(std::chrono::nanoseconds d, double fraction,
                                   core::Random& random) {
  // Written as a negation so that a NaN fraction also returns d unchanged.
  if (d.count() <= 0 || !(fraction > 0)) return d;
  double r = random.Float64();
  double ns = static_cast<double>(d.count());
  double jittered = std::trunc(ns + (2 * r - 1) * (fraction * ns));
  // Saturate rather than overflow for huge fractions.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
  if (jittered >= kMax) jittered = kMax;
  int64_t whole = static_cast<int64_t>(jittered);
  whole -= whole % 1'000'000'000;
  // A fraction above 1 can get here: 10s with 3.0 and r = 0 gives -20s, returned as 0.
  if (whole < 0) whole = 0;
  return std::chrono::nanoseconds(whole);
}

}  // namespace kelmoria::core
