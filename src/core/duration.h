// Duration text in the form the agent's messages use everywhere:
// "1.5s", "5m0s", "2h3m4.5s", "500ms", "1.5µs", "0s".
#ifndef KELMORIA_CORE_DURATION_H_
#define KELMORIA_CORE_DURATION_H_

#include <chrono>
#include <string>

namespace kelmoria::core {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Seconds as a Duration, saturating instead of overflowing.
Duration Seconds(double s);

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_DURATION_H_
