/*
 * Turns the plugin runtime's table view and its start and stop results into the plugin list and
 * errors the coordinator works with. Snapshot and the already-running check in Start both rest on
 * BuildSnapshot, while Stop first resolves the name to one instance identity and acts on that.
 */
#include "modules/plugin_runtime/host_transition/runtime_lifecycle.h"

#include <set>

namespace kelmoria::modules::plugin_runtime::host_transition {

std::vector<HostTransitionPlugin> BuildSnapshot(const RuntimeHooks::TableView& view) {
  std::set<std::string> running(view.instance_plugin_names.begin(),
                                view.instance_plugin_names.end());
  std::set<std::string> seen;
  std::vector<HostTransitionPlugin> out;
  for (const auto& name : view.start_order) {
    if (!seen.insert(name).second) continue;
    out.push_back({name, running.contains(name)});
  }
  for (const auto& name : running) {  // std::set: ascending byte order
    // Instances started outside the recorded order are listed last, so none is lost from the
    // snapshot.
    if (!seen.contains(name)) out.push_back({name, true});
  }
  return out;
}

std::vector<HostTransitionPlugin> RuntimeHostTransitionLifecycle::Snapshot() {
  return BuildSnapshot(hooks_.table());
}

core::Error RuntimeHostTransitionLifecycle::Start(const std::string& name) {
  for (const auto& p : Snapshot()) {
    if (p.name == name && p.running) return core::Error();
  }
  core::Error err = hooks_.start(name);
  if (err && err.Is(core::ErrOperationTimedOut())) {
    // ErrTimedOut() goes in as the second argument so that Is(ErrTimedOut()) holds on the longer
    // message.
    return core::Error(ErrTimedOut().Message() + ": plugin registration", ErrTimedOut());
  }
  return err;
}

core::Error RuntimeHostTransitionLifecycle::Stop(const std::string& name) {
  const std::string id = hooks_.find_instance(name);
  if (id.empty()) return ErrStopOutcomeUnconfirmed();
  RuntimeHooks::StopOutcome r = hooks_.stop(id, kStopReason);
  if (r.not_found) return ErrStopOutcomeUnconfirmed();
  // Without force, the hook's error is the whole answer, and an empty one means success. A forced
  // stop counts as a time-out even when its error is empty.
  if (!r.forced) return r.error;
  if (r.error) {
    return core::Error(fmt::format("{}: graceful plugin stop failed after its deadline: {}",
                                   ErrTimedOut().Message(), r.error.Message()),
                       ErrTimedOut());
  }
  return core::Error(ErrTimedOut().Message() + ": graceful plugin stop deadline missed",
                     ErrTimedOut());
}

}  // namespace kelmoria::modules::plugin_runtime::host_transition
