// The plugin runtime module: serves "plugin.v1.control" on the bus and
// offers the host-transition methods on "actions.v1.core".
#include <nlohmann/json.hpp>

#include <cstdio>

#include "module/registry.h"
#include "modules/common/listener_module.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

class PluginRuntime : public ListenerModule, public core::RpcHandlerProvider {
 public:
  PluginRuntime() : ListenerModule("agent-core:plugin-runtime", "", {}) {}

  core::Error Start(const core::Context& ctx, const std::string& name, std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override {
    if (core::Error err = ListenerModule::Start(ctx, name, bus, config, rpc)) return err;
    if (core::Error err = bus->Serve("plugin.v1.control", [](const core::RpcRequest& r) { return Handle(r); })) {
      ListenerModule::Stop();
      return core::Wrap(err, "failed to serve plugin control");
    }
    return core::Error();
  }

  core::RpcHandlerTable GetRpcHandlers() override {
    auto not_implemented = [](const core::RpcRequest&) { return core::RpcResult::Fail(core::ErrNotImplemented()); };
    return {{"actions.v1.core",
             {{"prepare_host_transition", not_implemented},
              {"query_host_transition", not_implemented},
              {"restore_host_transition", not_implemented}}}};
  }

 private:
  static core::RpcResult Handle(const core::RpcRequest& r) {
    if (r.method == "are_plugins_stopped") {
      // No plugin instances run yet, so the table of running ones is empty.
      nlohmann::json reply = {{"all_stopped", true},
                              {"stopped_plugins", nlohmann::json::array()},
                              {"running_plugins", nlohmann::json::array()}};
      return core::RpcResult::Ok(reply.dump());
    }
    return core::RpcResult::Fail(core::Errorf("unknown method: {}", r.method));
  }
};

void OnRegistrationFailure(const std::string& name, const core::Error& err) {
  std::fprintf(stderr, "register module %s: %s\n", name.c_str(), err.Message().c_str());
}

module::StaticRegistration registration(std::make_shared<PluginRuntime>(), &OnRegistrationFailure);

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
