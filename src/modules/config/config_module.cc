#include "modules/config/config_module.h"

#include "config/store.h"
#include "config/yaml_value.h"
#include "logging/operational.h"
#include "modulehost/registry.h"
#include "modules/config/reader_access.h"

namespace kelmoria::modules::config {

namespace {

constexpr char kExchange[] = "config.v1.service";
constexpr char kKeyHeader[] = "X-Config-Key";
const core::Metadata& YamlReply() {
  static const auto* md = new core::Metadata{{"content-type", "application/yaml"}};
  return *md;
}

}  // namespace

const core::Error& ErrKeyNotFound() {
  // The module's own text, the core's identity: a requester across the bus
  // can tell a missing key from a failure.
  static const auto* e = new core::Error("config key not found", core::ErrConfigKeyNotFound());
  return *e;
}
const core::Error& ErrInvalidInput() {
  static const auto* e = new core::Error("invalid input");
  return *e;
}
const core::Error& ErrInternal() {
  static const auto* e = new core::Error("internal error");
  return *e;
}
const core::Error& ErrPermissionDenied() {
  static const auto* e = new core::Error("permission denied");
  return *e;
}

ConfigServiceModule::ConfigServiceModule()
    : log_(logging::NewModuleLogger("agent-core:config-module")) {}

ConfigServiceModule::~ConfigServiceModule() { ctx_watch_.reset(); }

core::Error ConfigServiceModule::SetPluginVersion(const std::string& plugin_name,
                                                  const std::string& version) {
  return kelmoria::config::Set("plugins." + plugin_name + ".version", version);
}

core::Error ConfigServiceModule::Start(const core::Context& ctx, const std::string&,
                                       std::shared_ptr<core::MessageBus> bus,
                                       std::shared_ptr<const core::AgentConfigInterface>,
                                       std::shared_ptr<core::RpcManagerInterface>) {
  bus_ = bus;
  log_.Debug("starting");
  return StartServing(ctx, bus, nullptr);
}

core::Error ConfigServiceModule::StartWithVersion(const core::Context& ctx, const std::string&,
                                                  std::shared_ptr<core::MessageBus> bus,
                                                  std::shared_ptr<const core::AgentConfigInterface>,
                                                  std::shared_ptr<core::RpcManagerInterface>,
                                                  const std::string& agent_version) {
  bus_ = bus;
  log_.Debug("config module received agent version", {{"agent_version", agent_version}});
  return StartServing(ctx, bus, &agent_version);
}

core::Error ConfigServiceModule::StartServing(const core::Context& ctx,
                                              std::shared_ptr<core::MessageBus> bus,
                                              const std::string* version) {
  if (!kelmoria::config::IsLoaded()) {
    return core::Error(
        "global config not loaded - ensure config.LoadWithDefaults() is called before starting "
        "modules");
  }
  if (version) {
    if (core::Error err = kelmoria::config::SetAgentVersion(*version)) {
      log_.Error("failed to set agent version", {logging::Err(err)});
    } else {
      log_.Debug("stored agent version", {{"agent_version", *version}});
    }
  } else if (core::Error err = kelmoria::config::SetAgentVersion("unknown")) {
    logging::LogDegradation(
        log_, "default agent version not stored",
        "configuration service rejected the startup placeholder version",
        "startup continues; later runtime version injection will retry the value",
        "default agent version storage failure details", err);
  }
  if (core::Error err = bus->Serve(
          kExchange, [this](const core::RpcRequest& r) { return HandleRpcRequest(r); })) {
    log_.Error("error serving rpc handler", {{"exchange", kExchange}, logging::Err(err)});
    return core::Wrap(err, "failed to serve config RPC handler");
  }
  log_.Debug("config module ready");
  // Runs at once when the context has ended already.
  ctx_watch_.emplace(ctx.StopToken(), std::function<void()>([this] {
                       if (!ended_.exchange(true))
                         log_.Info("context cancelled, stop initiated externally");
                     }));
  return core::Error();
}

core::Error ConfigServiceModule::Stop() {
  log_.Info("config module stopping");
  if (!ended_.exchange(true)) log_.Info("stop signal received");
  ctx_watch_.reset();  // waits for a callback under way
  return core::Error();
}

core::RpcResult ConfigServiceModule::HandleRpcRequest(const core::RpcRequest& r) const {
  const std::string& requester = r.source;
  if (r.exchange != kExchange) {
    log_.Error("handler received request for unexpected exchange",
               {{"exchange", r.exchange}, {"requester", requester}});
    return core::RpcResult::Fail(
        core::Errorf("handler received request for unexpected exchange: {}", r.exchange));
  }
  auto it = r.metadata.find(kKeyHeader);
  if (it == r.metadata.end() || it->second.empty()) {
    log_.Debug("config request rejected without metadata key",
               {{"requester", requester}, {"method", r.method}, {"required_key", kKeyHeader}});
    return core::RpcResult::Fail(ErrInvalidInput());
  }
  const std::string& key = it->second;
  if (r.method == "get") {
    const bool restricted = !ReadsEverything(requester);
    // Refused before the look-up, so the answer does not tell whether the
    // key is set.
    if (restricted && IsDeploymentKey(key)) {
      log_.Warn("config key read refused",
                {{"reason", "the deployment key is given only to the api-gateway plugin"},
                 {"action", "request was refused; the plugin must not read the deployment key"},
                 {"key", key},
                 {"requester", requester}});
      return core::RpcResult::Fail(core::Error(
          fmt::format("{}: config key '{}' is readable only by the api-gateway plugin and the "
                      "agent itself",
                      ErrPermissionDenied(), key),
          ErrPermissionDenied()));
    }
    auto value = kelmoria::config::Get(key);
    if (!value) {
      log_.Debug("config key not found", {{"key", key}, {"requester", requester}});
      return core::RpcResult::Fail(ErrKeyNotFound());
    }
    if (restricted) value = ForRestrictedReader(key, *value);
    auto yaml = kelmoria::config::EncodeYaml(*value);
    if (!yaml) {
      log_.Error("failed to encode config value",
                 {{"key", key}, {"requester", requester}, logging::Err(yaml.error())});
      return core::RpcResult::Fail(
          core::Error(fmt::format("{}: failed to marshal value for key '{}': {}", ErrInternal(),
                                  key, yaml.error()),
                      ErrInternal()));
    }
    log_.Debug("handled get request", {{"key", key}, {"requester", requester}});
    return core::RpcResult::Ok(*yaml, YamlReply());
  }
  if (r.method == "set") {
    if (r.payload.empty()) {
      log_.Debug("config set request rejected without payload",
                 {{"key", key}, {"requester", requester}});
      return core::RpcResult::Fail(ErrInvalidInput());
    }
    auto value = kelmoria::config::DecodeYaml(r.payload);
    if (!value) {
      log_.Error("failed to parse set request payload",
                 {{"key", key}, {"requester", requester}, logging::Err(value.error())});
      return core::RpcResult::Fail(
          core::Error(fmt::format("{}: failed to unmarshal payload for key '{}': {}",
                                  ErrInvalidInput(), key, value.error()),
                      ErrInvalidInput()));
    }
    if (core::Error err = kelmoria::config::Set(key, *value)) {
      log_.Error("failed to set config value",
                 {{"key", key}, {"requester", requester}, logging::Err(err)});
      return core::RpcResult::Fail(core::Error(
          fmt::format("{}: failed to set value for key '{}': {}", ErrInternal(), key, err),
          ErrInternal()));
    }
    log_.Debug("handled set request", {{"key", key}, {"requester", requester}});
    return core::RpcResult::Ok("", YamlReply());
  }
  if (r.method == "delete") {
    log_.Debug("handling delete request", {{"key", key}, {"requester", requester}});
    if (core::Error err = kelmoria::config::Delete(key)) {
      log_.Error("failed to delete config key",
                 {{"key", key}, {"requester", requester}, logging::Err(err)});
      return core::RpcResult::Fail(
          core::Error(fmt::format("{}: failed to delete key '{}': {}", ErrInternal(), key, err),
                      ErrInternal()));
    }
    log_.Debug("handled delete request", {{"key", key}, {"requester", requester}});
    return core::RpcResult::Ok("", YamlReply());
  }
  log_.Debug("unknown config method rejected", {{"method", r.method}, {"requester", requester}});
  return core::RpcResult::Fail(core::Errorf("unknown method: {}", r.method));
}

namespace {
modulehost::StaticRegistration registration(
    std::static_pointer_cast<modulehost::ConfigModule>(std::make_shared<ConfigServiceModule>()));
}  // namespace

}  // namespace kelmoria::modules::config
