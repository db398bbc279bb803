// Waiting for the first of several stop tokens (signals, contexts, stop
// requests of tasks).
#ifndef KELMORIA_CORE_WAIT_H_
#define KELMORIA_CORE_WAIT_H_

#include <chrono>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/clock.h"

namespace kelmoria::core {

// Blocks until one of `tokens` is stopped or `deadline` passes. Returns the
// index of a stopped token (the lowest one when several are), or -1 when the
// deadline passed first.
int WaitAny(const std::vector<std::stop_token>& tokens,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Sleeps on `clock` for `d` (a fake clock moves only when advanced) unless
// one of `tokens` is stopped first. Returns the index of a stopped token
// (the lowest), or -1 when the time passed.
int SleepForAny(Clock& clock, std::chrono::nanoseconds d,
                const std::vector<std::stop_token>& tokens);

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_WAIT_H_
