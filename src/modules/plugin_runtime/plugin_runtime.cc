// The module record of the plugin runtime: start and stop, settings,
// lifecycle events, the control exchange and the gateways' callbacks.
#include "modules/plugin_runtime/plugin_runtime.h"

#include <algorithm>

#include "logging/interceptor.h"
#include "logging/operational.h"
#include "modules/plugin_runtime/control.h"
#include "modules/plugin_runtime/health_snapshot.h"
#include "modules/plugin_runtime/host_transition/runtime_lifecycle.h"
#include "modules/plugin_runtime/host_transition/service.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/instance_tasks.h"
#include "modules/plugin_runtime/launcher.h"
#include "modules/plugin_runtime/ondemand_dispatch.h"
#include "modules/plugin_runtime/readiness.h"
#include "modules/plugin_runtime/restarter.h"
#include "modules/plugin_runtime/stopper.h"
#include "modules/plugin_runtime/stream_supervisor.h"
#include "modules/plugin_runtime/testing/health_clock.h"
#include "platform/child_process.h"
#include "plugin/plugin.pb.h"
#include "plugincontrol/names.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

// The health snapshot's clock while a test's ScopedHealthClock lives; read
// once per runtime start.
std::atomic<core::Clock*> health_clock_override{nullptr};

}  // namespace

namespace testing {
// Reaches just the runtimes started while this object lives: StartServices loads the pointer once
// and keeps using it. The clock must therefore outlive such a runtime, not merely this object. The
// release store pairs with the acquire load there.
ScopedHealthClock::ScopedHealthClock(core::Clock& clock) {
  health_clock_override.store(&clock, std::memory_order_release);
}
// Resets to no override instead of restoring an earlier one, so two of these must not be nested.
ScopedHealthClock::~ScopedHealthClock() {
  health_clock_override.store(nullptr, std::memory_order_release);
}
}  // namespace testing

// Builds the parts and wires them by reference. The bus, the context and the RPC manager are not
// known yet; they reach the parts through Bind in Start, so nothing here may start a plugin or
// publish.
PluginRuntime::PluginRuntime(RuntimeOptions options)
    : options_(std::move(options)),
      clock_(*options_.clock),
      logger_(logging::NewModuleLogger(kModuleName)),
      settings_(logger_, options_.crash_dump_dir),
      events_(logger_),
      table_(std::make_unique<InstanceTable>()),
      host_transitions_(MakeHostTransitionService()) {
  // The restarter and the stopper report to the same method, so log forwarding and the health
  // snapshot follow a stop whichever of the two made it.
  Restarter::Hooks restart;
  restart.on_stopped = [this](const std::string& name, const std::string& id,
                              const std::string& reason) { OnPluginStopped(name, id, reason); };
  Stopper::Hooks stop;
  stop.on_stopped = [this](const std::string& name, const std::string& id,
                           const std::string& reason) { OnPluginStopped(name, id, reason); };
  // The order of construction matters from here on: the supervisor and the restarter take
  // *stopper_, the instance tasks take both of those, the launcher takes the instance tasks, and
  // the control exchange takes the launcher. Moving one up would dereference a null pointer.
  stopper_ = std::make_unique<Stopper>(options_, logger_, *table_, workload_, events_, tasks_,
                                       std::move(stop));
  supervisor_ = std::make_unique<StreamSupervisor>(
      options_, logger_, *table_, events_, *stopper_, stop_signal_, tasks_,
      StreamSupervisor::Hooks{[this] { PublishHealthSnapshot(); }});
  restarter_ = std::make_unique<Restarter>(options_, logger_, *table_, events_, backoff_,
                                           start_locks_, *stopper_, tasks_, std::move(restart));
  instance_tasks_ = std::make_unique<InstanceTasks>(options_, logger_, *table_, settings_,
                                                    *supervisor_, *restarter_, tasks_);
  Launcher::Hooks launch{
      [this](const std::string& name, const std::string& id) { OnPluginReady(name, id); }};
  launcher_ =
      std::make_unique<Launcher>(options_, logger_, *table_, settings_, events_, backoff_,
                                 *stopper_, *instance_tasks_, stop_signal_, std::move(launch));
  ControlExchange::Hooks control;
  control.publish_health = [this] { PublishHealthSnapshot(); };
  control.expected_host_transition = [this](const core::RpcRequest& r) {
    return host_transitions_->HandleExpectedHostTransition(r);
  };
  control_ = std::make_unique<ControlExchange>(options_, logger_, *table_, settings_, workload_,
                                               *launcher_, *restarter_, *stopper_, start_locks_,
                                               tasks_, std::move(control));
}

// A Start that failed leaves started_ false, so Stop is skipped, but tasks are joined in either
// case. After an explicit Stop the second call does nothing.
PluginRuntime::~PluginRuntime() {
  if (started_) (void)Stop();
  tasks_.JoinAll();
}

// Binds every part first, then serves the control exchange, then starts the services. On an error
// started_ stays false and neither the health timer nor the on-demand dispatch has begun.
core::Error PluginRuntime::Start(const core::Context& ctx, const std::string& /*name*/,
                                 std::shared_ptr<core::MessageBus> bus,
                                 std::shared_ptr<const core::AgentConfigInterface> config,
                                 std::shared_ptr<core::RpcManagerInterface> rpc) {
  module_ctx_ = ctx;
  bus_ = std::move(bus);
  rpc_manager_ = std::move(rpc);
  // Without a configuration nothing is bound or served. A null bus, in contrast, is reported
  // further down, in place of Serve's own error.
  if (!config) return core::Error("plugin runtime module requires AgentConfig");
  // A write to a dead plugin's input must fail with EPIPE, not end us.
  platform::IgnoreSigpipe();

  logger_.Debug("starting");
  // All the binding comes before Serve: a request may arrive as soon as the exchange is served,
  // and handling it can lead to the launcher, the restarter or the stopper.
  settings_.Bind(module_ctx_, bus_, std::move(config));
  events_.Bind(bus_);
  launcher_->Bind(bus_, rpc_manager_, this);
  // Closes a cycle: the launcher is built from the instance tasks and those from the restarter, so
  // the restarter cannot be given the launcher before now.
  restarter_->Bind(module_ctx_, *launcher_);
  stopper_->Bind(rpc_manager_);
  supervisor_->Bind(rpc_manager_, module_ctx_.StopToken());

  ReadinessWaiter::Options readiness;
  readiness.timeout = options_.readiness_timeout;
  readiness.clock = &clock_;
  // The deadline is a point in time on the monotonic clock, not a duration, so a wait for the
  // stream does not start a new full timeout.
  readiness.await_reachable = [this](const std::string& id, core::Clock::MonoTime deadline) {
    supervisor_->AwaitStream(id, deadline);
  };
  // Made before the control exchange is bound, which receives a plain pointer; the runtime stays
  // the owner.
  readiness_ =
      std::make_unique<ReadinessWaiter>(bus_, module_ctx_, stop_signal_, logger_, readiness);
  control_->Bind(rpc_manager_, readiness_.get());

  // A missing bus takes the same path as a failed Serve: logged, wrapped and returned.
  core::Error err =
      bus_ ? bus_->Serve(plugincontrol::kExchange,
                         [this](const core::RpcRequest& r) { return HandleRpcRequest(r); })
           : core::Error("message bus is not initialized");
  if (err) {
    logger_.Error("error serving rpc handler",
                  {{"exchange", plugincontrol::kExchange}, logging::Err(err)});
    return core::Wrap(err, "failed to serve plugin control RPC handler");
  }
  logger_.Debug("serving rpc requests", {{"exchange", plugincontrol::kExchange}});

  // Which came first is only logged: no task waits for it. Runs at once
  // when the context has ended already.
  ctx_watch_.emplace(module_ctx_.StopToken(), std::function<void()>([this] {
                       // The exchange lets the first of context end and Stop write its line; the
                       // other finds the flag set and stays silent.
                       if (!stop_seen_.exchange(true))
                         logger_.Debug("context cancelled, stop initiated externally");
                     }));
  // Creates health_ and ondemand_. Requests are already served at this point, so code that uses
  // either has to allow for null.
  StartServices();
  started_ = true;
  return core::Error();
}

// Runs its body once; a caller that arrives meanwhile waits for it to finish, and a later one
// returns at once. The steps build on each other: signal, close the table, grant the workload
// grace, stop in reverse order, sweep up the rest, join. Failed stops are logged, and the result
// is no error in either case.
core::Error PluginRuntime::Stop() {
  std::call_once(stop_once_, [this] {
    logger_.Info("plugin runtime shutting down");
    if (!stop_seen_.exchange(true)) logger_.Debug("stop signal received");
    // The launcher, the supervisor, the readiness waiter and the on-demand dispatcher were all
    // given this signal. It is closed first so that they can learn of the stop before their
    // plugins go.
    stop_signal_.Close();
    // From here on no start can add an instance that this stop would miss.
    table_->Close();
    // Read after the table is closed, so a start still in flight cannot add a name behind it.
    std::vector<std::string> order = table_->StartOrder();
    stopper_->AwaitWorkloadGrace(table_->Snapshot());
    // With the start order "database", "api-gateway" the gateway is stopped first, while the
    // database it relies on still runs.
    std::reverse(order.begin(), order.end());
    if (!order.empty()) {
      logger_.Debug("stopping plugins in reverse dependency order during shutdown",
                    {{"order", logging::Value::List({order.begin(), order.end()})}});
      for (const auto& name : order) {
        // Looked up afresh for each name, since an instance may have gone while earlier ones were
        // being stopped. One instance per name is taken here; the loop over the ids below gets any
        // others.
        auto inst = table_->FirstByName(name);
        if (!inst) continue;
        logger_.Debug("stopping plugin during shutdown",
                      {{"plugin", name}, {"plugin_id", inst->instance_id}});
        // Logged without leaving the loop: one plugin that fails to stop must not keep the rest
        // running.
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
      // An instance that vanished after the ids were listed is reported as not found, which is
      // what was wanted, so it is not logged as an error.
      if (r.error && !r.not_found) {
        logger_.Error("error stopping plugin during shutdown",
                      {{"plugin_id", id}, logging::Err(r.error)});
      }
    }
    // Comes after the stops because the stopper, the supervisor and the restarter share this task
    // group. The health timer's task in it ends through the signal closed above; without that the
    // join would not return.
    tasks_.JoinAll();
    ctx_watch_.reset();  // waits for a callback under way
    logger_.Info("plugin runtime stopped");
  });
  return core::Error();
}

// These are the host transition handlers alone; control requests come in through the exchange
// served in Start. The service is made in the constructor, so the table can be asked for before
// Start.
core::RpcHandlerTable PluginRuntime::GetRpcHandlers() { return host_transitions_->Handlers(); }

core::RpcResult PluginRuntime::HandleRpcRequest(const core::RpcRequest& request) {
  return control_->Handle(request);
}

std::optional<plugincontrol::PendingUpgradeStatus> PluginRuntime::PendingUpgradeFor(
    const std::string& plugin) const {
  return control_->PendingUpgradeFor(plugin);
}

// A snapshot goes out for each plugin that becomes ready, as its state is part of the health
// picture. Just "monitoring" also switches log forwarding on.
void PluginRuntime::OnPluginReady(const std::string& name, const std::string& /*instance_id*/) {
  if (name == "monitoring") {
    logging::EnableLogForwarding();
    logger_.Debug("monitoring plugin ready, log forwarding enabled");
  }
  PublishHealthSnapshot();
}

// The counterpart of OnPluginReady, reached through the hooks of both the stopper and the
// restarter. The name alone decides about forwarding; the id and the reason play no part.
void PluginRuntime::OnPluginStopped(const std::string& name, const std::string& /*instance_id*/,
                                    const std::string& /*reason*/) {
  if (name == "monitoring") logging::DisableLogForwarding();
  PublishHealthSnapshot();
}

// --- table look-ups -----------------------------------------------------

std::vector<PluginRuntime::InstanceInfo> PluginRuntime::RunningInstances() const {
  std::vector<InstanceInfo> out;
  for (const auto& inst : table_->Snapshot()) {
    RestartPolicy policy;
    // The policy can be replaced by UpdateRestartPolicyFromManifest at any time, so it is copied
    // under the table's lock. If the instance has left the table since the snapshot, the entry
    // carries a default policy.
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

std::pair<core::PluginStreamHandlePtr, bool> PluginRuntime::AdmitPluginRPCStream(
    const std::string& instance_id, const std::function<core::PluginStreamHandlePtr()>& make) {
  // `make` is handed on uncalled, so the supervisor decides whether a stream handle is created at
  // all.
  return supervisor_->Admit(instance_id, make);
}

void PluginRuntime::NotifyPluginRpcStreamClosed(const std::string& instance_id) {
  supervisor_->Closed(instance_id);
}

void PluginRuntime::NotifyPluginOversizedMessage(const std::string& instance_id,
                                                 int64_t observed_bytes, int64_t limit_bytes) {
  supervisor_->Oversized(instance_id, observed_bytes, limit_bytes);
}

void PluginRuntime::NotifyPluginDraining(const std::string& instance_id,
                                         const std::string& reason) {
  supervisor_->Draining(instance_id, reason);
}

void PluginRuntime::NotifyPluginWorkloadState(const std::string& instance_id, bool busy,
                                              const std::string& workload_class,
                                              const std::string& detail) {
  // The book compares the report with what it holds, and its answer tells whether this one made
  // the instance idle. Each report is logged, but only such a change publishes an event.
  const bool went_idle = workload_.Report(instance_id, busy, workload_class, detail);
  logger_.Debug("plugin workload state reported", {{"plugin_id", instance_id},
                                                   {"busy", busy},
                                                   {"workload_class", workload_class},
                                                   {"detail", detail}});
  if (went_idle) PublishWorkloadIdleTransition(instance_id);
}

// The event's topic carries the plugin name while the gateway reports an instance id, so the table
// has to translate.
void PluginRuntime::PublishWorkloadIdleTransition(const std::string& instance_id) {
  // An instance whose stop has begun is out of the table: no event.
  if (auto inst = table_->Find(instance_id))
    events_.PublishWorkloadIdle(inst->plugin_name, instance_id);
}

// Asks the settings for the default policy at each call, as an on-demand start does; the two
// differ in the name they are given and in the cause.
core::Result<std::string> PluginRuntime::StartPlugin(const std::string& plugin_name) {
  return launcher_->Start(
      {plugin_name, "", false, settings_.DefaultPolicy(), StartCause::kAutostart});
}

core::Result<PluginFileInfo> PluginRuntime::ResolvePluginVersion(const std::string& name,
                                                                 const std::string& version) {
  return launcher_->Resolve(name, version);
}

// Keeps just the error of the detailed result; a caller that must tell a forced stop or an unknown
// instance apart uses StopPluginDetailed.
core::Error PluginRuntime::StopPlugin(const std::string& instance_id) {
  return StopPluginDetailed(instance_id, "shutdown").error;
}

PluginRuntime::StopResult PluginRuntime::StopPluginDetailed(const std::string& instance_id,
                                                            const std::string& reason) {
  return stopper_->Stop(instance_id, ShutdownPlan(options_, reason));
}

// Takes plugin names, not instance ids, and follows the suspend plan where a single stop follows
// the shutdown plan.
std::vector<std::string> PluginRuntime::StopPluginsParallel(const std::set<std::string>& names,
                                                            const std::string& reason) {
  return stopper_->StopEach(names, SuspendPlan(options_, reason));
}

// Merges the policy a plugin's manifest brings into the instance's own. PolicyWithManifest
// decides: it returns a policy when the manifest's may take effect and nothing when the present
// one stands.
core::Error PluginRuntime::UpdateRestartPolicyFromManifest(
    const std::string& instance_id, const ::plugin::v1::RestartPolicy* policy) {
  // No policy in the manifest means no change, and the id is not looked up, so even an unknown
  // instance gives no error here.
  if (policy == nullptr) return core::Error();
  bool replaced = false;
  RestartPolicy now;
  // Decision and write happen in one hold of the table's lock, so no other change can slip in
  // between. The result is copied to `now`, and the logging is done after the lock is released.
  bool found = table_->UnderLock(instance_id, [&](PluginInstance& inst) {
    if (auto merged = PolicyWithManifest(inst.restart_policy, settings_.DefaultPolicy(),
                                         policy->policy(), policy->restart_delay_seconds())) {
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

// --- the services beside supervision ---------------------------------------
// On-demand dispatch of "api.v1.ondemand", the health snapshot on
// "agent-health.v1.event" and host transitions on "actions.v1.core": each is
// its own owner; these bind them to the table and to the runtime's start
// and stop.

std::shared_ptr<host_transition::HostTransitionService> PluginRuntime::MakeHostTransitionService() {
  // Called from the constructor's initialiser list, before stopper_ and control_ exist. The hooks
  // therefore just capture `this` and must not be called until construction is complete, while
  // logger_ and clock_ are used at once and have to be initialised earlier.
  host_transition::RuntimeHooks hooks;
  hooks.table = [this] {
    // Order and instances come from one call, not two, between which a start or stop could change
    // the table.
    auto [order, instances] = table_->StartOrderAndSnapshot();
    host_transition::RuntimeHooks::TableView view{std::move(order), {}};
    // One name per instance, so a plugin with two instances appears twice.
    for (const auto& inst : instances) view.instance_plugin_names.push_back(inst->plugin_name);
    return view;
  };
  hooks.find_instance = [this](const std::string& name) {
    auto inst = table_->FirstByName(name);
    return inst ? inst->instance_id : std::string();
  };
  hooks.stop = [this](const std::string& id, const std::string& reason) {
    // "Not found" and "forced" are passed on beside the error, so a transition can tell a plugin
    // that was already gone from one that failed to stop.
    StopResult r = StopPluginDetailed(id, reason);
    return host_transition::RuntimeHooks::StopOutcome{r.forced, r.not_found, r.error};
  };
  // Under the name's start lock, like a control start: one that is in
  // flight is waited for and its instance counts as running.
  hooks.start = [this](const std::string& name) {
    return control_->StartIfNotRunning(name, StartCause::kHostTransition);
  };
  host_transition::HostTransitionService::Options o;
  // Read afresh at each attempt to make the coordinator: until it exists, a
  // corrected setting takes effect at the next request.
  o.database_path = [this] { return settings_.Fetch("database.db_file_path", ""); };
  o.lifecycle = std::make_shared<host_transition::RuntimeHostTransitionLifecycle>(std::move(hooks));
  o.clock = &clock_;
  return std::make_shared<host_transition::HostTransitionService>(std::move(o), logger_);
}

// Called at the end of Start, once the control exchange is served. Sets up the health snapshot
// with its timer first, then the on-demand dispatch; both put their work into tasks_, which Stop
// joins.
void PluginRuntime::StartServices() {
  HealthSnapshotter::Options h;
  h.plugin_dir = settings_.PluginDir();
  // Builds the view anew from the table at each call, so a snapshot shows the state at that moment
  // and not at the start.
  h.instances = [this] {
    std::vector<InstanceHealthView> out;
    for (const auto& inst : table_->Snapshot()) {
      InstanceHealthView v{inst->plugin_name,     inst->version,
                           inst->draining.load(), inst->stream.Active(),
                           inst->ProcessExited(), inst->stream.OversizedReset(),
                           std::nullopt};
      // Looked up by plugin name, so two instances of one plugin show the same pending upgrade.
      v.pending = PendingUpgradeFor(inst->plugin_name);
      out.push_back(std::move(v));
    }
    return out;
  };
  // The snapshot's time stamps are wall-clock times, and its timer is no
  // wait the runtime's clock governs.
  core::Clock* health_clock = health_clock_override.load(std::memory_order_acquire);
  // Without a live override this is the real clock, even when the options give the runtime another
  // one.
  if (health_clock == nullptr) health_clock = &core::RealClock();
  h.bus = bus_;
  h.clock = health_clock;
  h.source = kModuleName;
  health_ = std::make_unique<HealthSnapshotter>(std::move(h), logger_);
  std::stop_token module_stop = stop_signal_.Token();
  std::stop_token ctx_stop = module_ctx_.StopToken();
  core::Error health_err =
      tasks_.Spawn("rt-health", [this, module_stop, ctx_stop, health_clock](std::stop_token st) {
        // The publisher takes a single stop token, so module stop, context end and the task
        // group's own stop are merged into one source. A stop callback runs at once if its token
        // has already fired, so a stop that came before this task began is not lost. `end` is
        // declared first and thus destroyed last, after the callbacks that refer to it are gone.
        std::stop_source end;
        auto request = [&end] { end.request_stop(); };
        std::stop_callback on_module(module_stop, request);
        std::stop_callback on_ctx(ctx_stop, request);
        std::stop_callback on_group(st, request);
        RunHealthPublisher(*health_, *health_clock, end.get_token());
      });
  // Snapshots still go out on every change; only the timer's are missing.
  if (health_err) {
    logger_.Error("health snapshot timer could not start", {logging::Err(health_err)});
  }

  OnDemandDispatcher::Hooks hooks;
  auto routable = [this](const std::string& name) {
    // One usable instance is enough: a draining one beside a fresh one with an active stream still
    // makes the name routable. An instance whose process has exited does not count, even if its
    // stream still looks active.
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
    // The guard lives until the lambda returns and so covers both the second test and the start.
    // Testing before locking would let two starts of the same name pass.
    core::KeyedMutex::Guard serialised = start_locks_.Lock(name);
    if (routable(name)) return std::string();
    return launcher_->Start({name, "", false, settings_.DefaultPolicy(), StartCause::kOnDemand});
  };
  hooks.stop = [this](const std::string& id, const std::string& reason) {
    return StopPluginDetailed(id, reason).error;
  };
  OnDemandDispatcher::Options o;
  // The same bound the ordered start's waiter is given.
  o.ready_timeout = options_.readiness_timeout;
  o.clock = &clock_;
  o.start_keys = &start_locks_;
  o.await_reachable = [this](const std::string& id, core::Clock::MonoTime deadline) {
    supervisor_->AwaitStream(id, deadline);
  };
  ondemand_ = std::make_unique<OnDemandDispatcher>(bus_, module_ctx_, stop_signal_,
                                                   std::move(hooks), logger_, o);
  // The dispatcher's tasks join the common group, so they are waited for in Stop like the others.
  ondemand_->Start(tasks_);
}

void PluginRuntime::PublishHealthSnapshot() {
  // The hooks may call this before StartServices has made the snapshotter, for instance for a
  // control request served early; that snapshot is skipped.
  if (health_) health_->PublishHealthSnapshot();
}

OnDemandCounts PluginRuntime::OnDemandOutcomes() const {
  // Before the services have started there is no dispatcher, and default counts are returned.
  return ondemand_ ? ondemand_->Counts() : OnDemandCounts();
}

}  // namespace kelmoria::modules::plugin_runtime
