// The module record of the plugin runtime: start and stop, settings,
// lifecycle events, the control exchange and the gateways' callbacks.
#include "modules/plugin_runtime/plugin_runtime.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "configutil/configutil.h"
#include "core/duration.h"
#include "core/wait.h"
#include "logging/operational.h"
#include "modules/plugin_runtime/instance.h"
#include "platform/child_process.h"
#include "pluginidentity/pluginidentity.h"
#include "shared/version.h"
#include "plugin/plugin.pb.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// Integer settings: leading blanks and a sign allowed, text after the
// digits ignored; nothing when the text does not begin with an integer.
std::optional<int64_t> ParseLeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  s.remove_prefix(i);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr == s.data()) return std::nullopt;
  return v;
}

}  // namespace

PluginRuntime::PluginRuntime(RuntimeOptions options)
    : options_(std::move(options)), logger_(logging::NewModuleLogger(kModuleName)) {}

PluginRuntime::~PluginRuntime() {
  if (started_) Stop();
  tasks_.JoinAll();
}

core::Error PluginRuntime::Start(const core::Context& ctx, const std::string& /*name*/,
                                 std::shared_ptr<core::MessageBus> bus,
                                 std::shared_ptr<const core::AgentConfigInterface> config,
                                 std::shared_ptr<core::RpcManagerInterface> rpc) {
  module_ctx_ = ctx;
  bus_ = std::move(bus);
  agent_config_ = std::move(config);
  rpc_manager_ = std::move(rpc);
  if (!agent_config_) return core::Error("plugin runtime module requires AgentConfig");
  // A write to a dead plugin's input must fail with EPIPE, not end us.
  platform::IgnoreSigpipe();

  logger_.Debug("starting");
  ReadSettings();

  core::Error err = bus_ ? bus_->Serve(kControlExchange, [this](const core::RpcRequest& r) { return HandleRpcRequest(r); })
                         : core::Error("message bus is not initialized");
  if (err) {
    logger_.Error("error serving rpc handler", {{"exchange", kControlExchange}, logging::Err(err)});
    return core::Wrap(err, "failed to serve plugin control RPC handler");
  }
  logger_.Debug("serving rpc requests", {{"exchange", kControlExchange}});

  std::stop_token module_stop = stop_signal_.Token();
  std::stop_token ctx_stop = module_ctx_.StopToken();
  tasks_.Spawn([this, module_stop, ctx_stop](std::stop_token st) {
    int which = core::WaitAny({module_stop, ctx_stop, st});
    if (which == 0) {
      logger_.Debug("stop signal received");
    } else if (which == 1) {
      logger_.Debug("context cancelled, stop initiated externally");
    }
  });
  started_ = true;
  return core::Error();
}

core::Error PluginRuntime::Stop() {
  std::call_once(stop_once_, [this] {
    logger_.Info("plugin runtime shutting down");
    stop_signal_.Close();
    std::vector<std::string> order;
    {
      std::lock_guard lock(mu_);
      order = start_order_;
    }
    std::reverse(order.begin(), order.end());
    if (!order.empty()) {
      logger_.Debug("stopping plugins in reverse dependency order during shutdown",
                    {{"order", logging::Value::List({order.begin(), order.end()})}});
      for (const auto& name : order) {
        auto inst = FindRunningByName(name);
        if (!inst) continue;
        logger_.Debug("stopping plugin during shutdown", {{"plugin", name}, {"plugin_id", inst->instance_id}});
        if (core::Error err = StopPluginDetailed(inst->instance_id, "shutdown").error) {
          logger_.Error("error stopping plugin during shutdown", {{"plugin_id", inst->instance_id}, logging::Err(err)});
        }
      }
    }
    // Whatever is left (a second instance of a plugin, an instance that
    // never registered, one whose start is still waiting) would outlive the
    // agent as an orphan: stop it too.
    std::vector<std::string> rest;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, inst] : running_) rest.push_back(id);
    }
    for (const auto& id : rest) {
      logger_.Debug("stopping plugin during shutdown", {{"plugin_id", id}});
      StopResult r = StopPluginDetailed(id, "shutdown");
      if (r.error && !r.not_found) {
        logger_.Error("error stopping plugin during shutdown", {{"plugin_id", id}, logging::Err(r.error)});
      }
    }
    tasks_.JoinAll();
    PurgeRetired();
    logger_.Info("plugin runtime stopped");
  });
  return core::Error();
}

core::RpcHandlerTable PluginRuntime::GetRpcHandlers() {
  auto not_implemented = [](const core::RpcRequest&) { return core::RpcResult::Fail(core::ErrNotImplemented()); };
  return {{"actions.v1.core",
           {{"prepare_host_transition", not_implemented},
            {"query_host_transition", not_implemented},
            {"restore_host_transition", not_implemented}}}};
}

// --- settings ---------------------------------------------------------

std::string PluginRuntime::FetchConfigValue(const std::string& key, const std::string& fallback) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), configutil::kRequestTimeout);
  std::string value;
  core::Error err = bus_ ? configutil::Get(ctx, bus_, key, &value) : core::Error("message bus is not initialized");
  cancel();
  if (err) {
    if (err.Is(core::ErrConfigKeyNotFound())) {
      logger_.Debug("config key not found, using fallback value", {{"config_key", key}, {"fallback", fallback}});
    } else {
      logger_.Debug("failed to get/parse config key as string, using fallback",
                    {{"config_key", key}, logging::Err(err), {"fallback", fallback}});
    }
    return fallback;
  }
  if (value.empty()) {
    logger_.Debug("config key is empty, using fallback value", {{"config_key", key}, {"fallback", fallback}});
    return fallback;
  }
  return value;
}

void PluginRuntime::ReadSettings() {
  // Without an answer from the configuration service the settings record's
  // folder is used: an empty folder would resolve plugins against our
  // current folder.
  plugin_dir_ = FetchConfigValue("agent.plugin_dir", agent_config_->GetPluginDir());

  const int64_t configured = agent_config_->GetHeartbeatIntervalSeconds();
  std::string hb = FetchConfigValue("agent.heartbeat_interval_seconds", std::to_string(configured));
  if (auto v = ParseLeadingInt(hb)) {
    heartbeat_interval_secs_ = *v;
  } else {
    heartbeat_interval_secs_ = configured;
    logging::LogDegradation(logger_, "plugin heartbeat interval defaulted", "configured heartbeat interval is invalid",
                            "correct the plugin heartbeat interval configuration",
                            "failed to parse plugin heartbeat interval",
                            core::Errorf("invalid integer {}", pluginidentity::Quote(hb)),
                            {{"heartbeat_value", hb}, {"default_seconds", configured}});
  }

  default_restart_policy_ = FetchConfigValue("agent.plugins.restart_policy", "always");
  default_restart_delay_secs_ = ParseLeadingInt(FetchConfigValue("agent.plugins.restart_delay_seconds", "10")).value_or(10);

  logger_.Debug("configuration loaded", {{"plugin_dir", plugin_dir_},
                                         {"heartbeat", heartbeat_interval_secs_},
                                         {"restart_policy", default_restart_policy_},
                                         {"restart_delay", default_restart_delay_secs_}});
}

int64_t PluginRuntime::CurrentHeartbeatIntervalSecs() {
  auto v = ParseLeadingInt(
      FetchConfigValue("agent.heartbeat_interval_seconds", std::to_string(heartbeat_interval_secs_)));
  if (!v || *v <= 0) return heartbeat_interval_secs_;
  return *v;
}

std::chrono::seconds PluginRuntime::CurrentPluginStartTimeout() {
  auto v = ParseLeadingInt(FetchConfigValue("agent.plugin_start_timeout_seconds", "30"));
  if (!v || *v <= 0) return 30s;
  return std::chrono::seconds(*v);
}

// --- events -----------------------------------------------------------

void PluginRuntime::PublishPluginEvent(const std::string& event, const std::string& instance_id,
                                       const core::Metadata& metadata) {
  if (!bus_) {
    logger_.Warn("plugin event publication unavailable",
                 {{"reason", "message bus is not initialized"}, {"action", "verify plugin runtime initialization"}});
    return;
  }
  std::string topic = event + "." + instance_id;
  if (core::Error err = bus_->Publish(kEventExchange, topic, kModuleName, metadata, "")) {
    logger_.Error("failed to publish event", {{"topic", topic}, logging::Err(err)});
  }
}

// --- table look-ups -----------------------------------------------------

std::shared_ptr<PluginInstance> PluginRuntime::FindInstance(const std::string& instance_id) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(instance_id);
  return it == running_.end() ? nullptr : it->second;
}

std::shared_ptr<PluginInstance> PluginRuntime::FindRunningByName(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, inst] : running_) {
    if (inst->plugin_name == name) return inst;
  }
  return nullptr;
}

std::vector<PluginRuntime::InstanceInfo> PluginRuntime::RunningInstances() const {
  std::lock_guard lock(mu_);
  std::vector<InstanceInfo> out;
  for (const auto& [id, inst] : running_) {
    out.push_back({inst->plugin_name, inst->instance_id, inst->version, inst->Pid(), inst->restart_policy});
  }
  return out;
}

void PluginRuntime::TrackPluginStart(const std::string& name) {
  std::lock_guard lock(mu_);
  if (std::find(start_order_.begin(), start_order_.end(), name) == start_order_.end()) start_order_.push_back(name);
}

// --- the control exchange ---------------------------------------------

core::RpcResult PluginRuntime::HandleRpcRequest(const core::RpcRequest& request) {
  logger_.Debug("handling rpc request",
                {{"exchange", request.exchange}, {"method", request.method}, {"caller", request.source}});
  if (request.method == "start") return HandleStartRequest(request);
  if (request.method == "stop") return HandleStopRequest(request);
  if (request.method == "are_plugins_stopped") return HandleArePluginsStoppedRequest();
  logger_.Debug("unknown method topic", {{"method", request.method}, {"exchange", request.exchange}});
  return core::RpcResult::Fail(core::Errorf("unknown method topic: {}", request.method));
}

core::RpcResult PluginRuntime::HandleStartRequest(const core::RpcRequest& request) {
  if (!rpc_manager_) {
    logger_.Error("cannot handle start request", {{"error", "RpcManager dependency was not injected"}});
    return core::RpcResult::Fail(SentinelError(core::ErrInternal(), "RpcManager not available"));
  }
  const std::string& name = request.payload;
  if (name.empty()) {
    logger_.Debug("received empty plugin name in start request");
    return core::RpcResult::Fail(core::ErrInvalidInput());
  }
  auto meta = [&](const char* key) {
    auto it = request.metadata.find(key);
    return it == request.metadata.end() ? std::string() : it->second;
  };
  const std::string version = meta("version");
  const bool fallback = meta("fallback") == "true";
  // Both become parts of paths: refuse anything that could leave the
  // plugin directory before a path is built.
  if (!pluginidentity::IsValidPart(name) || (!version.empty() && !shared::IsParseableVersion(version))) {
    logger_.Debug("refusing start request with invalid plugin name or version",
                  {{"plugin", name}, {"version", version}});
    return core::RpcResult::Fail(core::ErrInvalidInput());
  }
  logger_.Debug("start options", {{"plugin", name}, {"version", version}, {"fallback", fallback}});

  if (auto current = FindRunningByName(name)) {
    if (version.empty()) return core::RpcResult::Fail(core::Errorf("plugin {} is already running", name));
    if (current->version == version) {
      return core::RpcResult::Fail(core::Errorf("plugin {} is already running with version {}", name, version));
    }
    logger_.Info("stopping current plugin instance to start with different version",
                 {{"current_version", current->version}, {"new_version", version}});
    if (core::Error err = StopPluginDetailed(current->instance_id, "upgrade").error) {
      return core::RpcResult::Fail(core::Errorf("failed to stop current plugin instance: {}", err));
    }
  }

  auto id = StartPluginWithVersion(name, version, fallback, request.metadata);
  if (!id) {
    logger_.Error("failed to start plugin", {{"plugin", name}, logging::Err(id.error())});
    return core::RpcResult::Fail(id.error());
  }
  logger_.Debug("started plugin", {{"plugin", name}, {"id", *id}});
  return core::RpcResult::Ok(*id);
}

core::RpcResult PluginRuntime::HandleStopRequest(const core::RpcRequest& request) {
  const std::string& id = request.payload;
  if (id.empty()) {
    logger_.Debug("received empty plugin id in stop request");
    return core::RpcResult::Fail(core::ErrInvalidInput());
  }
  logger_.Debug("handling stop request for plugin id", {{"plugin_id", id}});
  StopResult r = StopPluginDetailed(id, "shutdown");
  if (r.error) {
    if (r.not_found) return core::RpcResult::Fail(r.error);
    logger_.Error("failed to stop plugin id", {{"plugin_id", id}, logging::Err(r.error)});
    return core::RpcResult::Fail(r.error);
  }
  logger_.Debug("stopped plugin id");
  return core::RpcResult::Ok("stopped");
}

core::RpcResult PluginRuntime::HandleArePluginsStoppedRequest() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, inst] : running_) ids.push_back(id);
  }
  nlohmann::json reply = {{"all_stopped", ids.empty()},
                          {"stopped_plugins", nlohmann::json::array()},
                          {"running_plugins", ids}};
  logger_.Debug("checking plugin status", {{"all_stopped", ids.empty()},
                                           {"running_count", static_cast<int64_t>(ids.size())},
                                           {"running_plugins", logging::Value::List({ids.begin(), ids.end()})}});
  return core::RpcResult::Ok(reply.dump());
}

// --- the gateways' callbacks --------------------------------------------

std::pair<core::PluginStreamHandlePtr, bool> PluginRuntime::AdmitPluginRPCStream(
    const std::string& instance_id, const std::function<core::PluginStreamHandlePtr()>& make) {
  if (!make) return {nullptr, false};
  std::chrono::steady_clock::time_point closed_at{};
  core::PluginStreamHandlePtr handle;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(instance_id);
    if (it == running_.end()) return {nullptr, false};
    PluginInstance& inst = *it->second;
    std::lock_guard state_lock(inst.rpc_stream_state_mu);
    if (inst.rpc_recovery_generation != 0 && inst.rpc_recovery_generation == inst.rpc_stream_generation) {
      // Logged below, outside the locks.
    } else {
      closed_at = inst.rpc_stream_closed_at;
      inst.rpc_stream_closed_at = {};
      inst.rpc_stream_warned = false;
      inst.rpc_stream_active = true;
      handle = make();
      if (handle) {
        inst.rpc_stream_id = handle->StreamID();
        inst.oversized_stream_reset = false;
      } else {
        inst.rpc_stream_active = false;
        inst.rpc_stream_closed_at = closed_at;
        return {nullptr, false};
      }
    }
  }
  if (!handle) {
    logger_.Debug("ignoring rpc stream reconnect after process recovery committed", {{"plugin_id", instance_id}});
    return {nullptr, false};
  }
  if (closed_at != std::chrono::steady_clock::time_point{}) {
    auto down = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - closed_at);
    logger_.Info("plugin connection restored", {{"plugin_id", instance_id}, {"downtime", down}});
  }
  return {handle, true};
}

void PluginRuntime::NotifyPluginRpcStreamClosed(const std::string& instance_id) {
  auto inst = FindInstance(instance_id);
  if (!inst) return;
  bool started_disconnect = false;
  {
    std::lock_guard lock(inst->rpc_stream_state_mu);
    inst->rpc_stream_active = false;
    inst->rpc_stream_id = 0;
    if (inst->rpc_stream_closed_at == std::chrono::steady_clock::time_point{}) {
      ++inst->rpc_stream_generation;
      inst->rpc_stream_closed_at = std::chrono::steady_clock::now();
      inst->rpc_stream_warned = false;
      inst->rpc_recovery_generation = 0;
      started_disconnect = true;
    }
  }
  if (started_disconnect) logger_.Debug("plugin rpc stream closed; awaiting recovery", {{"plugin_id", instance_id}});
}

void PluginRuntime::NotifyPluginOversizedMessage(const std::string& instance_id, int64_t observed_bytes,
                                                 int64_t limit_bytes) {
  auto inst = FindInstance(instance_id);
  if (!inst) return;
  if (inst->ProcessExited()) {
    logger_.Debug("oversized plugin message observed after process exit; keeping crash classification",
                  {{"plugin_id", instance_id}});
    return;
  }
  inst->oversized_stream_reset = true;
  logger_.Error("oversized plugin message",
                {{"reason", "plugin sent a message exceeding the plugin message-size ceiling; the rpc stream was reset"},
                 {"action", "reduce the plugin's message sizes; reconnect and restart do not consume crash backoff"},
                 {"plugin_id", instance_id},
                 {"plugin", inst->plugin_name},
                 {"observed_bytes", observed_bytes},
                 {"limit_bytes", limit_bytes}});
  PublishPluginEvent("oversized-message", instance_id,
                     {{"observed_bytes", std::to_string(observed_bytes)}, {"limit_bytes", std::to_string(limit_bytes)}});
}

void PluginRuntime::NotifyPluginDraining(const std::string& instance_id, const std::string& reason) {
  auto inst = FindInstance(instance_id);
  if (!inst) {
    logger_.Debug("ignoring drain notification for non-running plugin", {{"plugin_id", instance_id}, {"reason", reason}});
    return;
  }
  inst->draining = true;
  if (rpc_manager_) rpc_manager_->UnregisterPluginHandler(instance_id);
  logger_.Info("plugin entered drain mode", {{"plugin_id", instance_id}, {"reason", reason}});
}

void PluginRuntime::NotifyPluginWorkloadState(const std::string& instance_id, bool busy,
                                              const std::string& workload_class, const std::string& detail) {
  if (!FindInstance(instance_id)) return;
  {
    std::lock_guard lock(workload_mu_);
    workload_states_[instance_id] = WorkloadState{busy, workload_class, detail};
  }
  logger_.Debug("plugin workload state reported",
                {{"plugin_id", instance_id}, {"busy", busy}, {"class", workload_class}});
}

core::Result<std::string> PluginRuntime::StartPlugin(const std::string& plugin_name) {
  return StartByName(plugin_name, RestartPolicy{default_restart_policy_, default_restart_delay_secs_});
}

core::Error PluginRuntime::StopPlugin(const std::string& instance_id) {
  return StopPluginDetailed(instance_id, "shutdown").error;
}

core::Error PluginRuntime::UpdateRestartPolicyFromManifest(const std::string& instance_id,
                                                           const ::plugin::v1::RestartPolicy* policy) {
  if (policy == nullptr) return core::Error();
  std::string new_policy;
  int64_t new_delay = 0;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(instance_id);
    if (it == running_.end()) return core::Errorf("plugin {} not found", instance_id);
    RestartPolicy& current = it->second->restart_policy;
    if (current.policy != default_restart_policy_ || current.restart_delay_seconds != default_restart_delay_secs_) {
      new_delay = -1;
    } else {
      current.policy = policy->policy().empty() ? default_restart_policy_ : policy->policy();
      current.restart_delay_seconds =
          policy->restart_delay_seconds() > 0 ? policy->restart_delay_seconds() : default_restart_delay_secs_;
      new_policy = current.policy;
      new_delay = current.restart_delay_seconds;
    }
  }
  if (new_delay < 0) {
    logger_.Info("plugin restart policy was set from metadata, not overriding with manifest policy",
                 {{"plugin_id", instance_id}});
  } else {
    logger_.Debug("updated restart policy for plugin from manifest",
                  {{"plugin_id", instance_id},
                   {"policy", logging::Value::Group({{"policy", new_policy}, {"restart_delay_seconds", new_delay}})}});
  }
  return core::Error();
}

}  // namespace kelmoria::modules::plugin_runtime
