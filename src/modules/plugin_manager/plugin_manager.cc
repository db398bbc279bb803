// The plugin manager module: answers every "autostart.begin" with its
// autostart sequence.
#include <cstdio>
#include <cstdlib>

#include "module/registry.h"
#include "modules/common/listener_module.h"

namespace kelmoria::modules::plugin_manager {
namespace {

class PluginManagerModule : public ListenerModule, public core::RpcHandlerProvider {
 public:
  PluginManagerModule()
      : ListenerModule("agent-core:plugin-manager", "plugin.v1.event", {"autostart.begin"}) {}

  core::RpcHandlerTable GetRpcHandlers() override {
    return {{"actions.v1.core",
             {{"discover_plugin_updates",
               [](const core::RpcRequest&) { return core::RpcResult::Fail(core::ErrNotImplemented()); }}}}};
  }

 protected:
  void OnEvent(const BusEvent& event) override {
    log().Info("autostart sequence requested",
               {{"source", event.envelope.source()}, {"payload", event.envelope.payload()}});
  }
};

void OnRegistrationFailure(const std::string& name, const core::Error& err) {
  std::fprintf(stderr, "Failed to register %s module: %s\n", name.c_str(), err.Message().c_str());
}

module::StaticRegistration registration(std::make_shared<PluginManagerModule>(), &OnRegistrationFailure);

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
