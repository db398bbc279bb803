#include "modules/plugin_manager/plugin_manager.h"

#include "pluginidentity/pluginidentity.h"
#include "shared/version.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using namespace std::chrono_literals;

// A start waits for the plugin's registration (the start timeout), and a
// plugin that never registers is then stopped, which may take the stop
// timeout, the kill wait and the server's stop grace on top.
constexpr std::chrono::seconds kStopAllowance{20};
constexpr int kDefaultStartTimeoutSeconds = 60;

bool IsInstalled(const std::string& plugin_dir, const std::string& name) {
  if (!pluginidentity::IsValidPart(name)) return false;
  auto versions = shared::ScanPluginVersions(plugin_dir + "/" + name);
  return versions && !versions->empty();
}

}  // namespace

PluginManagerModule::PluginManagerModule() : ListenerModule(kModuleName, "plugin.v1.event", {"autostart.begin"}) {}

core::Error PluginManagerModule::Start(const core::Context& ctx, const std::string& name,
                                       std::shared_ptr<core::MessageBus> bus,
                                       std::shared_ptr<const core::AgentConfigInterface> config,
                                       std::shared_ptr<core::RpcManagerInterface> rpc) {
  {
    std::lock_guard lock(mu_);
    if (config) {
      roster_ = config->GetPlugins();
      plugin_dir_ = config->GetPluginDir();
    }
    int timeout = config ? config->GetPluginStartTimeoutSeconds() : 0;
    if (timeout <= 0) timeout = kDefaultStartTimeoutSeconds;
    start_request_timeout_ = std::chrono::seconds(timeout) + kStopAllowance;
  }
  return ListenerModule::Start(ctx, name, std::move(bus), std::move(config), std::move(rpc));
}

core::Error PluginManagerModule::Stop() {
  stopping_ = true;
  return ListenerModule::Stop();
}

core::RpcHandlerTable PluginManagerModule::GetRpcHandlers() {
  return {{"actions.v1.core",
           {{"discover_plugin_updates",
             [](const core::RpcRequest&) { return core::RpcResult::Fail(core::ErrNotImplemented()); }}}}};
}

void PluginManagerModule::OnEvent(const BusEvent& event) {
  log().Info("autostart sequence requested",
             {{"source", event.envelope.source}, {"payload", event.envelope.payload}});
  StartAutostartSequence();
}

std::vector<std::string> PluginManagerModule::StartAutostartSequence() {
  std::vector<std::string> roster;
  std::string plugin_dir;
  std::chrono::seconds timeout;
  {
    std::lock_guard lock(mu_);
    roster = roster_;
    plugin_dir = plugin_dir_;
    timeout = start_request_timeout_;
  }
  auto msg_bus = bus();
  std::vector<std::string> started;
  int failed = 0;
  for (const auto& name : roster) {
    if (stopping_ || !msg_bus) break;
    if (!IsInstalled(plugin_dir, name)) {
      log().Debug("autostart plugin not installed, skipping", {{"plugin", name}});
      continue;
    }
    core::RpcResult r = msg_bus->Request("plugin.v1.control", "start", kRequestSource, {}, name, timeout);
    if (r.error) {
      if (r.error.Message().ends_with("plugin " + name + " is already running")) {
        log().Debug("autostart plugin already running", {{"plugin", name}});
        continue;
      }
      ++failed;
      log().Warn("autostart plugin failed to start", {{"plugin", name}, logging::Err(r.error)});
      continue;
    }
    log().Info("autostart plugin started", {{"plugin", name}, {"plugin_id", r.payload}});
    started.push_back(r.payload);
  }
  log().Info("autostart sequence finished",
             {{"started", static_cast<int64_t>(started.size())}, {"failed", static_cast<int64_t>(failed)}});
  return started;
}

}  // namespace kelmoria::modules::plugin_manager
