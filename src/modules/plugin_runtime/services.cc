// The runtime's services beside plugin supervision: on-demand dispatch of
// "api.v1.ondemand", the health snapshot on "agent-health.v1.event", and
// host transitions on "actions.v1.core". Each is its own owner; this file
// binds them to the instance table and to the runtime's start and stop.
#include <stop_token>
#include <utility>

#include "modules/plugin_runtime/health_snapshot.h"
#include "modules/plugin_runtime/host_transition/runtime_lifecycle.h"
#include "modules/plugin_runtime/host_transition/service.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/launcher.h"
#include "modules/plugin_runtime/ondemand_dispatch.h"
#include "modules/plugin_runtime/plugin_runtime.h"
#include "modules/plugin_runtime/stream_supervisor.h"

namespace kelmoria::modules::plugin_runtime {

std::shared_ptr<host_transition::HostTransitionService> PluginRuntime::MakeHostTransitionService() {
  host_transition::RuntimeHooks hooks;
  hooks.table = [this] {
    auto [order, instances] = table_->StartOrderAndSnapshot();
    host_transition::RuntimeHooks::TableView view{std::move(order), {}};
    for (const auto& inst : instances) view.instance_plugin_names.push_back(inst->plugin_name);
    return view;
  };
  hooks.find_instance = [this](const std::string& name) {
    auto inst = table_->FirstByName(name);
    return inst ? inst->instance_id : std::string();
  };
  hooks.stop = [this](const std::string& id, const std::string& reason) {
    StopResult r = StopPluginDetailed(id, reason);
    return host_transition::RuntimeHooks::StopOutcome{r.forced, r.not_found, r.error};
  };
  // Under the name's start lock, like a control start: one that is in
  // flight is waited for and its instance counts as running.
  hooks.start = [this](const std::string& name) {
    return StartIfNotRunning(name, StartCause::kHostTransition);
  };
  host_transition::HostTransitionService::Options o;
  // Read afresh at each attempt to make the coordinator: until it exists, a
  // corrected setting takes effect at the next request.
  o.database_path = [this] { return settings_.Fetch("database.db_file_path", ""); };
  o.lifecycle = std::make_shared<host_transition::RuntimeHostTransitionLifecycle>(std::move(hooks));
  o.clock = &clock_;
  return std::make_shared<host_transition::HostTransitionService>(std::move(o), logger_);
}

void PluginRuntime::StartServices() {
  HealthSnapshotter::Options h;
  h.plugin_dir = settings_.PluginDir();
  h.instances = [this] {
    std::vector<InstanceHealthView> out;
    for (const auto& inst : table_->Snapshot()) {
      InstanceHealthView v{inst->plugin_name,     inst->version,
                           inst->draining.load(), inst->stream.Active(),
                           inst->ProcessExited(), inst->stream.OversizedReset(),
                           std::nullopt};
      v.pending = PendingUpgradeFor(inst->plugin_name);
      out.push_back(std::move(v));
    }
    return out;
  };
  core::Clock* health_clock = options_.health_clock ? options_.health_clock : &core::RealClock();
  h.bus = bus_;
  h.clock = health_clock;
  h.source = kModuleName;
  health_ = std::make_unique<HealthSnapshotter>(std::move(h), logger_);
  std::stop_token module_stop = stop_signal_.Token();
  std::stop_token ctx_stop = module_ctx_.StopToken();
  tasks_.Spawn("rt-health", [this, module_stop, ctx_stop, health_clock](std::stop_token st) {
    std::stop_source end;
    auto request = [&end] { end.request_stop(); };
    std::stop_callback on_module(module_stop, request);
    std::stop_callback on_ctx(ctx_stop, request);
    std::stop_callback on_group(st, request);
    RunHealthPublisher(*health_, *health_clock, end.get_token());
  });

  OnDemandDispatcher::Hooks hooks;
  auto routable = [this](const std::string& name) {
    for (const auto& inst : table_->ByNames({name})) {
      if (!inst->draining && inst->stream.Active() && !inst->ProcessExited()) return true;
    }
    return false;
  };
  hooks.routable = routable;
  // The start lock of the name, as control starts take it, and the routable
  // test again under it: a control start of the same name that began first
  // (its instance not yet in the table when the dispatcher looked) is
  // waited for and its instance used, instead of a second instance beside
  // it. Only the start itself runs under the lock, never the readiness
  // wait, and no holder of a start lock waits for an on-demand start, so
  // the two cannot wait for each other.
  hooks.start = [this, routable](const std::string& name) -> core::Result<std::string> {
    core::KeyedMutex::Guard serialised = start_locks_.Lock(name);
    if (routable(name)) return std::string();
    return launcher_->Start({name, "", false, settings_.DefaultPolicy(), StartCause::kOnDemand});
  };
  hooks.stop = [this](const std::string& id, const std::string& reason) {
    return StopPluginDetailed(id, reason).error;
  };
  OnDemandDispatcher::Options o;
  o.ready_timeout = options_.readiness_timeout;
  o.clock = &clock_;
  o.start_keys = &start_locks_;
  o.await_reachable = [this](const std::string& id, core::Clock::MonoTime deadline) {
    supervisor_->AwaitStream(id, deadline);
  };
  ondemand_ = std::make_unique<OnDemandDispatcher>(bus_, module_ctx_, stop_signal_,
                                                   std::move(hooks), logger_, o);
  ondemand_->Start(tasks_);
}

void PluginRuntime::PublishHealthSnapshot() {
  if (health_) health_->PublishHealthSnapshot();
}

uint64_t PluginRuntime::OnDemandDropped() const { return ondemand_ ? ondemand_->Dropped() : 0; }

}  // namespace kelmoria::modules::plugin_runtime
