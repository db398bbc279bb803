// The module record of the plugin runtime: start and stop, settings,
// lifecycle events, the control exchange and the gateways' callbacks.
#include "modules/plugin_runtime/plugin_runtime.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "configutil/configutil.h"
#include "core/duration.h"
#include "core/wait.h"
#include "logging/interceptor.h"
#include "logging/operational.h"
#include "modules/plugin_runtime/health_snapshot.h"
#include "modules/plugin_runtime/host_transition/service.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/ondemand_dispatch.h"
#include "modules/plugin_runtime/readiness.h"
#include "platform/child_process.h"
#include "plugin/plugin.pb.h"
#include "pluginidentity/pluginidentity.h"
#include "shared/version.h"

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
    : options_(std::move(options)),
      clock_(*options_.clock),
      logger_(logging::NewModuleLogger(kModuleName)),
      table_(std::make_unique<InstanceTable>()),
      host_transitions_(MakeHostTransitionService()) {
  on_pending_upgrades_changed_ = [this] { PublishHealthSnapshot(); };
}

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

  ReadinessWaiter::Options readiness;
  readiness.timeout = options_.readiness_timeout;
  readiness.clock = &clock_;
  readiness.await_reachable = [this](const std::string& id, core::Clock::MonoTime deadline) {
    AwaitRpcStream(id, deadline);
  };
  readiness_ =
      std::make_unique<ReadinessWaiter>(bus_, module_ctx_, stop_signal_, logger_, readiness);

  core::Error err =
      bus_ ? bus_->Serve(kControlExchange,
                         [this](const core::RpcRequest& r) { return HandleRpcRequest(r); })
           : core::Error("message bus is not initialized");
  if (err) {
    logger_.Error("error serving rpc handler", {{"exchange", kControlExchange}, logging::Err(err)});
    return core::Wrap(err, "failed to serve plugin control RPC handler");
  }
  logger_.Debug("serving rpc requests", {{"exchange", kControlExchange}});

  std::stop_token module_stop = stop_signal_.Token();
  std::stop_token ctx_stop = module_ctx_.StopToken();
  tasks_.Spawn("rt-stop-watch", [this, module_stop, ctx_stop](std::stop_token st) {
    int which = core::WaitAny({module_stop, ctx_stop, st});
    if (which == 0) {
      logger_.Debug("stop signal received");
    } else if (which == 1) {
      logger_.Debug("context cancelled, stop initiated externally");
    }
  });
  StartServices();
  started_ = true;
  return core::Error();
}

core::Error PluginRuntime::Stop() {
  std::call_once(stop_once_, [this] {
    logger_.Info("plugin runtime shutting down");
    stop_signal_.Close();
    // From here on no start can add an instance that this stop would miss.
    table_->Close();
    std::vector<std::string> order = table_->StartOrder();
    AwaitWorkloadGraceForAllRunning();
    std::reverse(order.begin(), order.end());
    if (!order.empty()) {
      logger_.Debug("stopping plugins in reverse dependency order during shutdown",
                    {{"order", logging::Value::List({order.begin(), order.end()})}});
      for (const auto& name : order) {
        auto inst = table_->FirstByName(name);
        if (!inst) continue;
        logger_.Debug("stopping plugin during shutdown",
                      {{"plugin", name}, {"plugin_id", inst->instance_id}});
        if (core::Error err = StopPluginDetailed(inst->instance_id, "shutdown").error) {
          logger_.Error("error stopping plugin during shutdown",
                        {{"plugin_id", inst->instance_id}, logging::Err(err)});
        }
      }
    }
    // Whatever is left (a second instance of a plugin, an instance that
    // never registered, one whose start is still waiting) would outlive the
    // agent as an orphan: stop it too.
    for (const auto& id : table_->Ids()) {
      logger_.Debug("stopping plugin during shutdown", {{"plugin_id", id}});
      StopResult r = StopPluginDetailed(id, "shutdown");
      if (r.error && !r.not_found) {
        logger_.Error("error stopping plugin during shutdown",
                      {{"plugin_id", id}, logging::Err(r.error)});
      }
    }
    tasks_.JoinAll();
    logger_.Info("plugin runtime stopped");
  });
  return core::Error();
}

core::RpcHandlerTable PluginRuntime::GetRpcHandlers() { return host_transitions_->Handlers(); }

// --- settings ---------------------------------------------------------

std::string PluginRuntime::FetchConfigValue(const std::string& key, const std::string& fallback) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), configutil::kRequestTimeout);
  std::string value;
  core::Error err = bus_ ? configutil::Get(ctx, bus_, key, &value)
                         : core::Error("message bus is not initialized");
  cancel();
  if (err) {
    if (err.Is(core::ErrConfigKeyNotFound())) {
      logger_.Debug("config key not found, using fallback value",
                    {{"config_key", key}, {"fallback", fallback}});
    } else {
      logger_.Debug("failed to get/parse config key as string, using fallback",
                    {{"config_key", key}, logging::Err(err), {"fallback", fallback}});
    }
    return fallback;
  }
  if (value.empty()) {
    logger_.Debug("config key is empty, using fallback value",
                  {{"config_key", key}, {"fallback", fallback}});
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
    logging::LogDegradation(logger_, "plugin heartbeat interval defaulted",
                            "configured heartbeat interval is invalid",
                            "correct the plugin heartbeat interval configuration",
                            "failed to parse plugin heartbeat interval",
                            core::Errorf("invalid integer {}", pluginidentity::Quote(hb)),
                            {{"heartbeat_value", hb}, {"default_seconds", configured}});
  }

  default_policy_ = RestartPolicy::Parse(
      FetchConfigValue("agent.plugins.restart_policy", "always"),
      ParseLeadingInt(FetchConfigValue("agent.plugins.restart_delay_seconds", "10")).value_or(10));

  logger_.Debug("configuration loaded", {{"plugin_dir", plugin_dir_},
                                         {"heartbeat", heartbeat_interval_secs_},
                                         {"restart_policy", default_policy_.Name()},
                                         {"restart_delay", default_policy_.restart_delay_seconds}});
}

int64_t PluginRuntime::CurrentHeartbeatIntervalSecs() {
  auto v = ParseLeadingInt(FetchConfigValue("agent.heartbeat_interval_seconds",
                                            std::to_string(heartbeat_interval_secs_)));
  if (!v || *v <= 0) return heartbeat_interval_secs_;
  return *v;
}

std::chrono::seconds PluginRuntime::CurrentPluginStartTimeout() {
  auto v = ParseLeadingInt(FetchConfigValue("agent.plugin_start_timeout_seconds", "30"));
  if (!v || *v <= 0) return 30s;
  return core::SettingSeconds(*v);
}

CrashDumpFolder PluginRuntime::CrashDumpDir() {
  namespace fs = std::filesystem;
  if (!options_.crash_dump_dir.empty()) {
    return {options_.crash_dump_dir, fs::path(options_.crash_dump_dir).parent_path().string()};
  }
  if (bus_) {
    std::string log_file = FetchConfigValue("agent.log_file_path", "");
    if (!log_file.empty()) {
      fs::path folder = fs::path(log_file).parent_path();
      return {(folder / "crash-dumps").string(), folder.string()};
    }
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return {(tmp / "kelmoria-agent" / "crash-dumps").string(), tmp.string()};
}

void PluginRuntime::OnPluginReady(const std::string& name, const std::string& /*instance_id*/) {
  backoff_.MarkReady(name, clock_.SteadyNow());
  if (name == "monitoring") {
    logging::EnableLogForwarding();
    logger_.Debug("monitoring plugin ready, log forwarding enabled");
  }
  PublishHealthSnapshot();
}

void PluginRuntime::OnPluginStopped(const std::string& name, const std::string& /*instance_id*/,
                                    const std::string& /*reason*/) {
  if (name == "monitoring") logging::DisableLogForwarding();
  PublishHealthSnapshot();
}

// --- events -----------------------------------------------------------

void PluginRuntime::PublishPluginEvent(const std::string& event, const std::string& instance_id,
                                       const core::Metadata& metadata) {
  if (!bus_) {
    logger_.Warn("plugin event publication unavailable",
                 {{"reason", "message bus is not initialized"},
                  {"action", "verify plugin runtime initialization"}});
    return;
  }
  std::string topic = event + "." + instance_id;
  if (core::Error err = bus_->Publish(kEventExchange, topic, kModuleName, metadata, "")) {
    logger_.Error("failed to publish event", {{"topic", topic}, logging::Err(err)});
  }
}

// --- table look-ups -----------------------------------------------------

std::vector<PluginRuntime::InstanceInfo> PluginRuntime::RunningInstances() const {
  std::vector<InstanceInfo> out;
  for (const auto& inst : table_->Snapshot()) {
    RestartPolicy policy;
    table_->UnderLock(inst->instance_id, [&](PluginInstance& i) { policy = i.restart_policy; });
    out.push_back({inst->plugin_name, inst->instance_id, inst->version, inst->Pid(), policy});
  }
  return out;
}

std::vector<std::string> PluginRuntime::StartOrder() const { return table_->StartOrder(); }

std::optional<WorkloadBook::Snapshot> PluginRuntime::WorkloadState(
    const std::string& instance_id) const {
  return workload_.Lookup(instance_id);
}

// --- the gateways' callbacks --------------------------------------------

void PluginRuntime::NotifyPluginWorkloadState(const std::string& instance_id, bool busy,
                                              const std::string& workload_class,
                                              const std::string& detail) {
  const bool went_idle = workload_.Report(instance_id, busy, workload_class, detail);
  logger_.Debug("plugin workload state reported", {{"plugin_id", instance_id},
                                                   {"busy", busy},
                                                   {"workload_class", workload_class},
                                                   {"detail", detail}});
  if (went_idle) PublishWorkloadIdleTransition(instance_id);
}

void PluginRuntime::PublishWorkloadIdleTransition(const std::string& instance_id) {
  if (!bus_) return;
  // An instance whose stop has begun is out of the table: no event.
  auto inst = table_->Find(instance_id);
  if (!inst) return;
  if (core::Error err = bus_->Publish(kEventExchange, "workload.idle." + inst->plugin_name,
                                      kModuleName, {}, instance_id)) {
    logger_.Debug("workload idle event publish failed",
                  {{"plugin_id", instance_id}, logging::Err(err)});
  }
}

core::Result<std::string> PluginRuntime::StartPlugin(const std::string& plugin_name) {
  return StartByName(plugin_name, default_policy_);
}

core::Error PluginRuntime::StopPlugin(const std::string& instance_id) {
  return StopPluginDetailed(instance_id, "shutdown").error;
}

core::Error PluginRuntime::UpdateRestartPolicyFromManifest(
    const std::string& instance_id, const ::plugin::v1::RestartPolicy* policy) {
  if (policy == nullptr) return core::Error();
  bool replaced = false;
  RestartPolicy now;
  bool found = table_->UnderLock(instance_id, [&](PluginInstance& inst) {
    if (auto merged = PolicyWithManifest(inst.restart_policy, default_policy_, policy->policy(),
                                         policy->restart_delay_seconds())) {
      inst.restart_policy = std::move(*merged);
      replaced = true;
    }
    now = inst.restart_policy;
  });
  if (!found) return core::Errorf("plugin {} not found", instance_id);
  if (!replaced) {
    logger_.Info("plugin restart policy was set from metadata, not overriding with manifest policy",
                 {{"plugin_id", instance_id}});
  } else {
    logger_.Debug("updated restart policy for plugin from manifest",
                  {{"plugin_id", instance_id},
                   {"policy", logging::Value::Group(
                                  {{"policy", now.Name()},
                                   {"restart_delay_seconds", now.restart_delay_seconds}})}});
  }
  return core::Error();
}

}  // namespace kelmoria::modules::plugin_runtime
