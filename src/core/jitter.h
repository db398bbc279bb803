// Timer jitter for check timers and restart back-off. Stateless; the
// random source is the caller's (thread-safe when the source is).
#ifndef KELMORIA_CORE_JITTER_H_
#define KELMORIA_CORE_JITTER_H_

#include <chrono>

#include "core/random.h"

namespace kelmoria::core {

// d moved uniformly within ±fraction×d, truncated to whole seconds, never
// below zero. A d that is not positive or a fraction that is not positive
// comes back unchanged.
std::chrono::nanoseconds AddJitter(std::chrono::nanoseconds d, double fraction,
                                   core::Random& random = core::DefaultRandom());

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_JITTER_H_
