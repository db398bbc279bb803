#include "modules/plugin_manager/repository/runtime_lookup.h"

#include "plugincontrol/names.h"

namespace kelmoria::modules::plugin_manager {

RuntimeLookup LookUpRunningPlugin(const plugincontrol::ControlClient& control,
                                  const std::string& plugin, std::chrono::nanoseconds timeout) {
  auto ref = control.GetPluginInstanceId(plugin, timeout);
  if (ref) return {Running::kYes, ref->instance_id, ref->version, core::Error()};
  const core::Error& err = ref.error();
  // Over the bus the runtime's answer arrives as the tail of the error text.
  const std::string& not_found = core::ErrPluginExecutableNotFound().Message();
  const std::string& text = err.Message();
  // Nobody serves the control exchange yet (the runtime starts after the
  // plugin manager, so the start-up check meets this): no runtime, no
  // instance.
  const std::string unserved =
      "no handler registered for exchange '" + std::string(plugincontrol::kExchange) + "'";
  const bool absent =
      text == not_found || text.ends_with(": " + not_found) || text.ends_with(": " + unserved);
  // The client refuses an empty reply body as invalid; the runtime sends
  // one only when it has no instance to name.
  if (absent || err.Is(plugincontrol::ErrInvalidReply())) return {Running::kNo, "", "", {}};
  return {Running::kUnknown, "", "", err};
}

}  // namespace kelmoria::modules::plugin_manager
