// A test seam for the runtime's health snapshot: while a ScopedHealthClock
// lives, a runtime that starts runs its snapshot timer and time stamps on
// the given clock instead of the system's. The timer always sleeps, so a
// test that moves the runtime's own fake clock by its sleepers would never
// see the runtime idle if the two were one. One at a time per process.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_HEALTH_CLOCK_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_HEALTH_CLOCK_H_

#include "core/clock.h"

namespace kelmoria::modules::plugin_runtime::testing {

class ScopedHealthClock {
 public:
  // `clock` must outlive every runtime started meanwhile.
  explicit ScopedHealthClock(core::Clock& clock);
  ~ScopedHealthClock();
  ScopedHealthClock(const ScopedHealthClock&) = delete;
  ScopedHealthClock& operator=(const ScopedHealthClock&) = delete;
};

}  // namespace kelmoria::modules::plugin_runtime::testing

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_HEALTH_CLOCK_H_
