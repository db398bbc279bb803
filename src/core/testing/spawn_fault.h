// A test seam for TaskGroup::Spawn: while a ScopedSpawnFault lives, every
// spawn whose task name its rule accepts fails as a spawn at the system's
// thread limit does, without starting a thread. One at a time per process;
// the rule may be called from any thread.
#ifndef KELMORIA_CORE_TESTING_SPAWN_FAULT_H_
#define KELMORIA_CORE_TESTING_SPAWN_FAULT_H_

#include <functional>
#include <string_view>

namespace kelmoria::core::testing {

using SpawnFaultRule = std::function<bool(std::string_view task_name)>;

class ScopedSpawnFault {
 public:
  explicit ScopedSpawnFault(SpawnFaultRule rule);
  ~ScopedSpawnFault();
  ScopedSpawnFault(const ScopedSpawnFault&) = delete;
  ScopedSpawnFault& operator=(const ScopedSpawnFault&) = delete;

 private:
  const SpawnFaultRule rule_;
};

}  // namespace kelmoria::core::testing

#endif  // KELMORIA_CORE_TESTING_SPAWN_FAULT_H_
