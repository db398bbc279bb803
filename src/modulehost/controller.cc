/*
 * Brings the agent's modules up one at a time and takes them down again. StartModules looks each
 * name up in the registry, enters the module in the active map, starts it and then registers its
 * RPC handlers; a failure at one module rolls back those before it. The active map is the shared
 * record of what has to be stopped: rollback and StopModules both claim modules from it through
 * TakeActive, so neither stops one the other has taken. Handlers go in after Start and come out
 * before Stop.
 */
#include "modulehost/controller.h"

#include <algorithm>

#include "logging/logger.h"
#include "modulehost/config_module.h"

namespace kelmoria::modulehost {

namespace {

const logging::Logger& Log() {
  static const auto* log =
      new logging::Logger(logging::NewModuleLogger("agent-core:module-controller"));
  return *log;
}

constexpr char kConfigModuleName[] = "agent-core:config-module";

std::string ModuleId(const std::string& name) { return "module." + name; }

}  // namespace

const std::vector<std::string>& DefaultStartOrder() {
  static const auto* order = new std::vector<std::string>{
      "agent-core:config-module", "agent-core:logging-config",     "agent-core:plugin-manager",
      "agent-core:agent-control", "agent-core:streams-controller", "agent-core:plugin-runtime",
      "agent-core:signal-relay",  "agent-core:scheduler",          "agent-core:agent-config",
      "agent-core:power-events",
  };
  return *order;
}

// The reverse of the start order except for one pair: plugin-runtime starts before signal-relay
// and also stops before it. A module added to the start order needs an entry here too, or
// StopModules passes it by.
const std::vector<std::string>& DefaultStopOrder() {
  static const auto* order = new std::vector<std::string>{
      "agent-core:power-events",   "agent-core:agent-config",   "agent-core:scheduler",
      "agent-core:plugin-runtime", "agent-core:signal-relay",   "agent-core:streams-controller",
      "agent-core:agent-control",  "agent-core:plugin-manager", "agent-core:logging-config",
      "agent-core:config-module",
  };
  return *order;
}

// The registry is kept by reference, so the one passed in must outlive the controller.
Controller::Controller(std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<core::RpcManagerInterface> rpc,
                       std::shared_ptr<const core::AgentConfigInterface> config,
                       std::string agent_version, const Registry& registry,
                       std::vector<std::string> start_order, std::vector<std::string> stop_order)
    : start_order_(std::move(start_order)),
      stop_order_(std::move(stop_order)),
      bus_(std::move(bus)),
      rpc_(std::move(rpc)),
      config_(std::move(config)),
      agent_version_(std::move(agent_version)),
      registry_(registry) {}

core::Error Controller::StartModules(const core::Context& ctx) {
  Log().Debug("starting modules", {{"count", start_order_.size()}});
  for (const std::string& name : start_order_) {
    auto module = registry_.Get(name);
    if (!module) {
      Log().Error("required module not found in registry", {{"target", name}});
      StopPreviouslyStartedModules(name);
      return core::Errorf("required module '{}' not registered", name);
    }
    {
      core::MutexLock lock(mu_);
      if (active_modules_.count(name)) {
        Log().Warn(
            "duplicate module start ignored",
            {{"reason", "module was already active when startup requested it again"},
             {"action", "existing module remains active; inspect duplicate startup sequencing"},
             {"target", name}});
        // Skips Start and handler registration alike: the order m1, m2, m1, m3 starts three
        // modules.
        continue;
      }
      // Entered before Start runs, so the failure paths below must take the name out again.
      active_modules_.emplace(name, module);
    }

    core::Error err;
    if (name == kConfigModuleName) {
      auto* config_module = dynamic_cast<ConfigModule*>(module.get());
      if (!config_module) {
        err = core::Errorf("module '{}' does not implement required StartWithVersion method", name);
      } else {
        err = config_module->StartWithVersion(ctx, name, bus_, config_, rpc_, agent_version_);
      }
    } else {
      err = module->Start(ctx, name, bus_, config_, rpc_);
    }
    if (err) {
      Log().Error("failed to start module", {{"target", name}, logging::Err(err)});
      // A module whose Start failed gets no Stop call; it is only dropped from the map.
      TakeActive(name);
      StopPreviouslyStartedModules(name);
      return core::Wrapf(err, "failed to start module {}", name);
    }

    if (auto* provider = dynamic_cast<core::RpcHandlerProvider*>(module.get())) {
      if (core::Error reg_err = RegisterModuleHandlers(name, *provider)) {
        // Start has succeeded here, so this module needs its own Stop: the rollback ends just
        // before its name and would not reach it. RegisterModuleHandlers has already withdrawn its
        // handlers.
        TakeActive(name);
        if (core::Error stop_err = module->Stop()) {
          Log().Error("failed to stop module after handler registration failure",
                      {{"target", name}, logging::Err(stop_err)});
        }
        StopPreviouslyStartedModules(name);
        return reg_err;
      }
    }
  }
  Log().Debug("all modules started");
  return core::Error();
}

core::Error Controller::RegisterModuleHandlers(const std::string& name,
                                               core::RpcHandlerProvider& provider) {
  const std::string id = ModuleId(name);
  for (const auto& [exchange, methods] : provider.GetRpcHandlers()) {
    for (const auto& [method, handler] : methods) {
      core::Error err = rpc_->RegisterModuleHandler(id, exchange, method, handler);
      if (!err) continue;
      Log().Error(
          "failed to register rpc handler",
          {{"target", name}, {"exchange", exchange}, {"method", method}, logging::Err(err)});
      // Goes through the whole table, including the method just refused and any later ones not yet
      // tried. If m2 of m1 and m2 is refused, unregistering is still requested for both.
      UnregisterModuleHandlers(name, provider);
      return core::Wrapf(err,
                         "failed to register RPC handler for module='{}' exchange='{}' method='{}'",
                         name, exchange, method);
    }
  }
  return core::Error();
}

// Asks the provider for its table again, so the exchange and method names must match those given
// at registration. A failure is logged and the loop goes on.
void Controller::UnregisterModuleHandlers(const std::string& name,
                                          core::RpcHandlerProvider& provider) {
  const std::string id = ModuleId(name);
  for (const auto& [exchange, methods] : provider.GetRpcHandlers()) {
    for (const auto& [method, handler] : methods) {
      if (core::Error err = rpc_->UnregisterModuleHandler(id, exchange, method)) {
        Log().Error(
            "failed to unregister rpc handler",
            {{"target", name}, {"exchange", exchange}, {"method", method}, logging::Err(err)});
      }
    }
  }
}

// Lookup and removal share one lock, so an entry is handed to a single caller; null means the name
// is not active. The returned pointer keeps the module alive for a Stop made after the lock is
// released.
std::shared_ptr<core::Module> Controller::TakeActive(const std::string& name) {
  core::MutexLock lock(mu_);
  auto it = active_modules_.find(name);
  if (it == active_modules_.end()) return nullptr;
  auto module = it->second;
  active_modules_.erase(it);
  return module;
}

void Controller::StopPreviouslyStartedModules(const std::string& failed) {
  Log().Info("rolling back modules due to startup failure", {{"failed", failed}});
  // With the order m1 to m5 and m4 failing, this leaves m1, m2, m3, which the loop stops as m3,
  // m2, m1.
  auto end = std::find(start_order_.begin(), start_order_.end(), failed);
  std::vector<std::string> before(start_order_.begin(), end);
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    auto module = TakeActive(*it);
    if (!module) continue;
    if (auto* provider = dynamic_cast<core::RpcHandlerProvider*>(module.get())) {
      UnregisterModuleHandlers(*it, *provider);
    }
    if (core::Error err = module->Stop()) {
      Log().Error("failed to stop module during rollback", {{"target", *it}, logging::Err(err)});
    }
  }
}

void Controller::StopModules() {
  std::vector<std::string> names;
  {
    core::MutexLock lock(mu_);
    for (const auto& name : stop_order_) {
      if (active_modules_.count(name)) names.push_back(name);
    }
  }
  Log().Info("stopping modules", {{"count", names.size()}});
  for (const auto& name : names) {
    auto module = TakeActive(name);
    if (!module) continue;
    if (auto* provider = dynamic_cast<core::RpcHandlerProvider*>(module.get())) {
      UnregisterModuleHandlers(name, *provider);
    }
    // A failed Stop does not hold up the rest. The module has already left the active map, so a
    // second StopModules would not retry it.
    if (core::Error err = module->Stop()) {
      Log().Error("failed to stop module", {{"target", name}, logging::Err(err)});
    }
  }
  Log().Info("all modules stopped");
}

}  // namespace kelmoria::modulehost
