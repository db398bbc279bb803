/*
 * Builds the configuration-sync engine in answer to a ready frame on the bus and takes it down on
 * Stop. Start keeps the bus and starts the listener, whose callback ProcessReadyFrame decodes the
 * frame, creates bridge, store and manager, registers the handlers and keeps the manager only once
 * Initialize has succeeded. The build and Stop meet under `mu_`, where the build hands over its
 * bridge and Stop sets `stopping_`. Applied plugin rosters go back out as a bus event through
 * NotifyAutostartChanged.
 */
#include "modules/agent_config/agent_config.h"

#include "config/store.h"
#include "logging/operational.h"
#include "modules/agent_config/lifecycle_handler.h"
#include "modules/agent_config/plugins_handler.h"
#include "modules/agent_config/power_events_handler.h"
#include "modules/agent_config/runtime_handler.h"
#include "plugincontrol/names.h"

namespace kelmoria::modules::agent_config {
namespace {

// A missing, empty or non-string setting gives "0.0.0"; a number such as 5 is not turned into
// text.
std::string DeclaredVersion() {
  auto v = config::Get("agent.version");
  if (v) {
    if (const std::string* s = v->IfString(); s && !s->empty()) return *s;
  }
  return "0.0.0";
}

}  // namespace

// Registration does not read this list: a type added here also needs its handler in
// ProcessReadyFrame, at the same position.
std::vector<std::string> ConfigTypes() {
  return {kPluginsType, kRuntimeType, kPowerEventsType, kLifecycleType};
}

// `ready_` takes `logger_`, which works because the header declares `logger_` first.
AgentConfigModule::AgentConfigModule()
    : logger_(logging::NewModuleLogger(kModuleName)), ready_(logger_) {}

// The ready callback captures `this`, so the listener is stopped before the members go. After an
// explicit Stop this does nothing.
AgentConfigModule::~AgentConfigModule() { (void)Stop(); }

core::Error AgentConfigModule::Start(const core::Context& ctx, const std::string&,
                                     std::shared_ptr<core::MessageBus> bus,
                                     std::shared_ptr<const core::AgentConfigInterface>,
                                     std::shared_ptr<core::RpcManagerInterface>) {
  // Must be set before the listener starts, because the callback dereferences `msg_bus_`.
  msg_bus_ = std::move(bus);
  logger_.Debug("starting agent-config module");
  if (core::Error err = ready_.Start(
          ctx, *msg_bus_, [this](const std::string& frame) { ProcessReadyFrame(frame); },
          "agcfg-db-ready")) {
    return err;
  }
  std::vector<logging::Value> types;
  for (const auto& t : ConfigTypes()) types.emplace_back(t);
  logger_.Debug("agent-config module ready",
                {{"config_types", logging::Value::List(std::move(types))}});
  return core::Error();
}

core::Error AgentConfigModule::Stop() {
  std::call_once(stop_once_, [this] {
    logger_.Info("stopping agent-config module");
    // Closing the bridge first cuts short an engine build under way on the
    // listener task; a build that starts later sees `stopping_`.
    std::shared_ptr<configbridge::CoreBus> bridge;
    {
      core::MutexLock lock(mu_);
      stopping_ = true;
      bridge = bus_bridge_;
    }
    // `mu_` is released by now, so a build that fails because of this Close can take it in `fail`.
    if (bridge) bridge->Close();
    ready_.Stop();
    logger_.Info("agent-config module stopped");
  });
  return core::Error();
}

bool AgentConfigModule::SyncInitialized() const {
  core::MutexLock lock(mu_);
  return sync_initialized_;
}

void AgentConfigModule::ProcessReadyFrame(const std::string& frame) {
  auto decoded = configbridge::DecodeBusMessage(frame);
  if (!decoded) {
    logging::LogDegradation(
        logger_, "database ready event rejected",
        "ready event did not match the configuration bridge envelope",
        "event was discarded; database readiness will be retried on the next event",
        "database ready event decode failure details", decoded.error());
    return;
  }
  // A failed build leaves the flag false, so the next ready frame passes here and starts over with
  // a new bridge.
  if (SyncInitialized()) {
    logger_.Debug("config sync already initialized, skipping on database restart");
    return;
  }
  logger_.Debug("database is ready, initializing agent config sync");
  const std::string version = DeclaredVersion();
  std::shared_ptr<configbridge::CoreBus> bridge = configbridge::NewCoreBus(
      *msg_bus_, kModuleName, logger_,
      {.accept_source = configbridge::FromPluginInstances(kPushSourcePlugin)});
  {
    // Check and hand-over share one lock: either Stop came first and the build ends here, or Stop
    // finds this bridge and closes it.
    core::MutexLock lock(mu_);
    if (stopping_) return;
    bus_bridge_ = bridge;
  }
  auto fail = [&] {
    bridge->Close();
    core::MutexLock lock(mu_);
    bus_bridge_.reset();
  };
  auto store = configbridge::NewDBStore(*msg_bus_, kModuleName);
  auto mgr = std::make_unique<configsync::Manager>(bridge, store, store, logger_, version);

  auto plugins = std::make_shared<PluginsHandler>();
  // Set before Initialize, so that a roster applied again from the store is announced like a
  // pushed one.
  plugins->OnApplied = [this] { NotifyAutostartChanged(); };
  const std::vector<std::shared_ptr<configsync::Handler>> handlers = {
      plugins, std::make_shared<RuntimeHandler>(), std::make_shared<PowerEventsHandler>(),
      std::make_shared<LifecycleHandler>()};
  for (const auto& h : handlers) {
    if (core::Error err = mgr->Register(h)) {
      logger_.Error("failed to register config handler",
                    {{"config_type", h->Type()}, logging::Err(err)});
      fail();
      return;
    }
  }
  if (core::Error err = mgr->Initialize()) {
    logger_.Error("failed to initialize agent config sync", {logging::Err(err)});
    fail();
    return;
  }
  {
    core::MutexLock lock(mu_);
    config_mgr_ = std::move(mgr);
    sync_initialized_ = true;
  }
  logger_.Debug("agent config sync initialized", {{"declared_version", version}});
}

void AgentConfigModule::NotifyAutostartChanged() {
  // The payload names the configuration type and the metadata stays empty. A failed publish is
  // only logged; the applied roster is not rolled back.
  if (core::Error err =
          msg_bus_->Publish(plugincontrol::kEventExchange, plugincontrol::kTopicAutostartChanged,
                            kModuleName, {}, kPluginsType)) {
    logger_.Error("failed to publish autostart change event", {logging::Err(err)});
  }
}

}  // namespace kelmoria::modules::agent_config
