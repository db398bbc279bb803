// RuntimeHostTransitionLifecycle: the coordinator's view of the plugin
// runtime, over a few hooks the runtime fills in, so the mapping of the
// runtime's stop and start results is testable without plugin processes.
//
// Threads: any; the hooks must be safe to call from request tasks.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_RUNTIME_LIFECYCLE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_RUNTIME_LIFECYCLE_H_

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "modules/plugin_runtime/host_transition/coordinator.h"

namespace kelmoria::modules::plugin_runtime::host_transition {

// The stop reason of a transition: no workload grace.
inline constexpr char kStopReason[] = "suspend";

struct RuntimeHooks {
  // Read together under the instance-table lock: the start order (names
  // of first successful starts, each once) and the plugin name of every
  // instance in the table, whatever its condition.
  struct TableView {
    std::vector<std::string> start_order;
    std::vector<std::string> instance_plugin_names;
  };
  std::function<TableView()> table;
  // An instance identity of the plugin (any one of several), or "".
  std::function<std::string(const std::string& plugin_name)> find_instance;
  // The runtime's detailed stop of one instance with the given reason.
  struct StopOutcome {
    bool forced = false;     // the process had to be killed
    bool not_found = false;  // the instance had left the table meanwhile
    core::Error error;
  };
  std::function<StopOutcome(const std::string& instance_id, const std::string& reason)> stop;
  // The runtime's start at the installed version with the default restart
  // policy and delay, waiting for registration.
  std::function<core::Error(const std::string& plugin_name)> start;
};

// The snapshot rule on one table view: the start order (repeats skipped),
// then the running names outside it in ascending byte order.
std::vector<HostTransitionPlugin> BuildSnapshot(const RuntimeHooks::TableView& view);

class RuntimeHostTransitionLifecycle : public HostTransitionLifecycle {
 public:
  explicit RuntimeHostTransitionLifecycle(RuntimeHooks hooks) : hooks_(std::move(hooks)) {}

  std::vector<HostTransitionPlugin> Snapshot() override;
  // Running already: success. A start that ran out of registration time
  // ("operation timed out") gives "host transition operation timed out:
  // plugin registration"; other errors come back unchanged.
  core::Error Start(const std::string& name) override;
  // No instance (also one that left the table before its stop began):
  // ErrStopOutcomeUnconfirmed(). A forced stop: "host transition operation
  // timed out: graceful plugin stop failed after its deadline: %v" or
  // "...: graceful plugin stop deadline missed". Otherwise the stop's error.
  core::Error Stop(const std::string& name) override;

 private:
  const RuntimeHooks hooks_;
};

}  // namespace kelmoria::modules::plugin_runtime::host_transition

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_RUNTIME_LIFECYCLE_H_
