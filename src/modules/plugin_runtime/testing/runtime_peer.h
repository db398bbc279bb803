// What the runtime's tests read of a PluginRuntime beyond its public face:
// the tasks its task group holds and the users of a name's start lock.
// Test equipment only; the runtime names it as a friend.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_RUNTIME_PEER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_RUNTIME_PEER_H_

#include <cstddef>
#include <string>

#include "modules/plugin_runtime/plugin_runtime.h"

namespace kelmoria::modules::plugin_runtime::testing {

class RuntimePeer {
 public:
  explicit RuntimePeer(PluginRuntime& runtime) : runtime_(runtime) {}

  // Tasks of the runtime's task group not yet joined (a finished one may
  // still count until the next task start or end joins it).
  size_t Tasks() const { return runtime_.tasks_.Size(); }
  // Starts of `name` holding or waiting for its start lock, and on-demand
  // commands sharing one: a test that races a start against another sees
  // by it that the second has arrived.
  int StartsOf(const std::string& name) const { return runtime_.start_locks_.Users(name); }

 private:
  PluginRuntime& runtime_;
};

}  // namespace kelmoria::modules::plugin_runtime::testing

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_RUNTIME_PEER_H_
