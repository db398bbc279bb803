/*
 * Turns control requests from the bus into calls on the launcher, the stopper and the instance
 * table, and encodes their outcomes as replies. Handle picks a member function by method name.
 * Single starts and listed starts meet at the per-name start lock, which covers both the check for
 * a running instance and the launch. Bulk requests are first narrowed to a list of names and then
 * worked through in order or handed over as a set. Bind must come before requests are served,
 * because it writes its two pointers without a lock. Pending-upgrade records are the only state
 * kept here that changes while requests run.
 */
#include "modules/plugin_runtime/control.h"

#include <algorithm>
#include <set>

#include "core/channel.h"
#include "core/thread_name.h"
#include "core/wait.h"
#include "logging/operational.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/launcher.h"
#include "modules/plugin_runtime/ordered_start.h"
#include "modules/plugin_runtime/readiness.h"
#include "modules/plugin_runtime/restarter.h"
#include "modules/plugin_runtime/runtime_settings.h"
#include "modules/plugin_runtime/stopper.h"
#include "modules/plugin_runtime/workload.h"
#include "plugincontrol/names.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

namespace pc = plugincontrol;

// Drops duplicates and the order of the names, so it suits look-ups and the parallel stop but not
// the ordered one.
std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// A selection whose names break the identity rules is refused whole: read
// as "no filter" it would act on every plugin instead of the few it meant
// to name, or to spare.
bool IsRefusedSelection(const core::Error& err) { return err.Is(core::ErrInvalidInput()); }

// The selection of a "stop" or "start" request (`verb`): a name or version
// that fails its rule refuses the whole request, so that it stops or starts
// nothing; any other undecodable body means no filter.
core::Result<pc::PluginListRequest> DecodeSelection(const std::string& payload,
                                                    std::string_view verb,
                                                    const logging::Logger& logger) {
  // Default-built, this is the "no filter" value. It is returned for an empty payload without a
  // log line, and after an undecodable body with a degradation logged.
  pc::PluginListRequest filter;
  if (payload.empty()) return filter;
  auto decoded = pc::DecodePluginListRequest(payload);
  if (decoded) return std::move(*decoded);
  const std::string v(verb);
  // Only an identity failure ends the request. The fallback further down would widen it to every
  // plugin, which is tolerable for a garbled body but not for a list that meant particular names.
  if (IsRefusedSelection(decoded.error())) {
    logger.Error("refusing plugin " + v + " request with invalid plugin names",
                 {logging::Err(decoded.error())});
    return core::Unexpected(core::Wrap(decoded.error(), "invalid plugin " + v + " request"));
  }
  logging::LogDegradation(logger, "plugin " + v + " request used default filters",
                          "request payload is invalid",
                          "inspect the plugin " + v + " request publisher",
                          "failed to parse plugin " + v + " request payload", decoded.error());
  return filter;
}

}  // namespace

// Everything but the hooks is held by reference, so those objects must outlive this one.
// options.clock is dereferenced here and must not be null. Both hooks must be set, since calling
// an empty std::function throws.
ControlExchange::ControlExchange(const RuntimeOptions& options, const logging::Logger& logger,
                                 InstanceTable& table, const RuntimeSettings& settings,
                                 WorkloadBook& workload, Launcher& launcher, Restarter& restarter,
                                 Stopper& stopper, core::KeyedMutex& start_locks,
                                 core::TaskGroup& tasks, Hooks hooks)
    : options_(options),
      clock_(*options.clock),
      logger_(logger),
      table_(table),
      settings_(settings),
      workload_(workload),
      launcher_(launcher),
      restarter_(restarter),
      stopper_(stopper),
      start_locks_(start_locks),
      tasks_(tasks),
      hooks_(std::move(hooks)) {}

// The readiness waiter is not owned. It must be set before an ordered start arrives, because
// StartAllOrdered dereferences it.
void ControlExchange::Bind(std::shared_ptr<core::RpcManagerInterface> rpc,
                           ReadinessWaiter* readiness) {
  rpc_manager_ = std::move(rpc);
  readiness_ = readiness;
}

core::RpcResult ControlExchange::Handle(const core::RpcRequest& request) {
  logger_.Debug(
      "handling rpc request",
      {{"exchange", request.exchange}, {"method", request.method}, {"caller", request.source}});
  using Handler = core::RpcResult (ControlExchange::*)(const core::RpcRequest&);
  // Built once, on the first call, and only read after that, so concurrent callers need no lock.
  // The entries are member pointers, applied to this object at the end. A new method needs an
  // entry here, or it is answered as unknown.
  static const std::map<std::string, Handler, std::less<>> kHandlers = {
      {pc::kMethodStart, &ControlExchange::HandleStartRequest},
      {pc::kMethodStop, &ControlExchange::HandleStopRequest},
      {pc::kMethodStopAllOrdered, &ControlExchange::HandleStopAllOrderedRequest},
      {pc::kMethodStartAllOrdered, &ControlExchange::HandleStartAllOrderedRequest},
      {pc::kMethodArePluginsStopped, &ControlExchange::HandleArePluginsStoppedRequest},
      {pc::kMethodGetRunningPlugins, &ControlExchange::HandleGetRunningPluginsRequest},
      {pc::kMethodGetWorkloadState, &ControlExchange::HandleGetWorkloadStateRequest},
      {pc::kMethodSetPendingUpgrade, &ControlExchange::HandleSetPendingUpgradeRequest},
      {pc::kMethodClearPendingUpgrade, &ControlExchange::HandleClearPendingUpgradeRequest},
      {pc::kMethodGetPluginInstanceId, &ControlExchange::HandleGetPluginInstanceIdRequest},
      {pc::kMethodExpectedHostTransition, &ControlExchange::HandleExpectedHostTransitionRequest},
  };
  auto it = kHandlers.find(request.method);
  if (it == kHandlers.end()) {
    logger_.Debug("unknown method topic",
                  {{"method", request.method}, {"exchange", request.exchange}});
    return core::RpcResult::Fail(pc::UnknownMethodError(request.method));
  }
  return (this->*(it->second))(request);
}

// --- start and stop -----------------------------------------------------

core::Result<std::string> ControlExchange::StartFromControl(const std::string& name,
                                                            const core::Metadata& metadata,
                                                            StartCause cause) {
  // rpc_manager_ is null until Bind has run, so a start that comes too early fails as an internal
  // error before anything is touched.
  if (!rpc_manager_) {
    logger_.Error("cannot handle start request",
                  {{"error", "RpcManager dependency was not injected"}});
    return core::Unexpected(SentinelError(core::ErrInternal(), "RpcManager not available"));
  }
  if (name.empty()) {
    logger_.Debug("received empty plugin name in start request");
    return core::Unexpected(core::ErrInvalidInput());
  }
  // The name and version become parts of paths: refused before any path
  // is built when they could leave the plugin directory.
  auto options = pc::DecodeStartRequest(name, metadata);
  if (!options) {
    // contains is asked first because at throws for a missing key, and a request need not carry a
    // version.
    logger_.Debug(
        "refusing start request with invalid plugin name or version",
        {{"plugin", name},
         {"version", metadata.contains(pc::kMetaVersion) ? metadata.at(pc::kMetaVersion) : ""}});
    return core::Unexpected(options.error());
  }
  const std::string& version = options->version;
  logger_.Debug("start options",
                {{"plugin", name}, {"version", version}, {"fallback", options->fallback}});

  // Taken after the request has been checked, so a refused one never waits for a slow start. It is
  // held to the end of the method, which keeps another start of this name out of the gap between
  // stopping the old version and launching the new one.
  core::KeyedMutex::Guard serialised = start_locks_.Lock(name);
  // Say 1.2.0 is running. A request without a version fails as already running, and so does one
  // for 1.2.0. A request for 1.3.0 stops the instance and goes on to the launch. The comparison is
  // plain string equality, so an older version is handled in the same way as a newer one.
  if (auto current = table_.FirstByName(name)) {
    if (version.empty())
      return core::Unexpected(core::Errorf("plugin {} is already running", name));
    if (current->version == version) {
      return core::Unexpected(
          core::Errorf("plugin {} is already running with version {}", name, version));
    }
    logger_.Info("stopping current plugin instance to start with different version",
                 {{"current_version", current->version}, {"new_version", version}});
    // An error here ends the request before the launch, so the new version is not started beside
    // an old one that may still be running.
    if (core::Error err =
            stopper_.Stop(current->instance_id, ShutdownPlan(options_, "upgrade")).error) {
      return core::Unexpected(core::Errorf("failed to stop current plugin instance: {}", err));
    }
    // Replaces the cause the caller passed, so a version change is launched as an upgrade whether
    // it came from a single or an ordered start.
    cause = StartCause::kUpgrade;
  }

  // A start asked for begins the back-off afresh.
  restarter_.ResetBackoff(name);
  // The version may be empty here, when nothing was running and the request named none. The policy
  // is worked out from the request's metadata and the configured default.
  auto id = launcher_.Start({name, version, options->fallback,
                             PolicyFromMetadata(metadata, settings_.DefaultPolicy()), cause});
  if (!id) {
    // A start cut short by the runtime's own stop is expected, so it is logged at debug level
    // only. The caller still receives the error.
    if (id.error().Is(ErrRuntimeStopped())) {
      logger_.Debug("plugin start ended by the runtime's stop", {{"plugin", name}});
    } else {
      logger_.Error("failed to start plugin", {{"plugin", name}, logging::Err(id.error())});
    }
    return id;
  }
  logger_.Debug("started plugin", {{"plugin", name}, {"id", *id}});
  return id;
}

// The payload is the plugin's name, while HandleStopRequest takes an instance id. On success the
// reply is the new instance's id, which is what a later stop request needs.
core::RpcResult ControlExchange::HandleStartRequest(const core::RpcRequest& request) {
  auto id = StartFromControl(request.payload, request.metadata, StartCause::kControl);
  if (!id) return core::RpcResult::Fail(id.error());
  return core::RpcResult::Ok(*id);
}

core::RpcResult ControlExchange::HandleStopRequest(const core::RpcRequest& request) {
  const std::string& id = request.payload;
  if (id.empty()) {
    logger_.Debug("received empty plugin id in stop request");
    return core::RpcResult::Fail(core::ErrInvalidInput());
  }
  logger_.Debug("handling stop request for plugin id", {{"plugin_id", id}});
  Stopper::Result r = stopper_.Stop(id, ShutdownPlan(options_));
  if (r.error) {
    // An unknown id goes back to the caller without an error line in the log; other failures are
    // logged as well as returned.
    if (r.not_found) return core::RpcResult::Fail(r.error);
    logger_.Error("failed to stop plugin id", {{"plugin_id", id}, logging::Err(r.error)});
    return core::RpcResult::Fail(r.error);
  }
  logger_.Debug("stopped plugin id");
  return core::RpcResult::Ok(pc::kReplyStopped);
}

// --- selections -----------------------------------------------------------

std::vector<std::string> ControlExchange::FilterPluginList(
    const pc::PluginListRequest& request) const {
  std::vector<std::string> base = table_.StartOrder();
  // The configured roster stands in only when the start order is empty; the two lists are never
  // merged. Both the stop and the start form of the bulk requests select through here.
  if (base.empty()) base = settings_.ConfiguredPlugins();
  return pc::FilterPluginList(base, request);
}

core::RpcResult ControlExchange::HandleStopAllOrderedRequest(const core::RpcRequest& request) {
  logger_.Info("stopping plugins");
  auto selected = DecodeSelection(request.payload, "stop", logger_);
  if (!selected) return core::RpcResult::Fail(selected.error());
  pc::PluginListRequest filter = std::move(*selected);
  std::vector<std::string> selection = FilterPluginList(filter);
  if (!filter.except.empty())
    logger_.Info("keeping plugins running", {{"plugins", logging::Value::TextList(filter.except)}});
  logger_.Info("plugins to stop", {{"plugins", logging::Value::TextList(selection)}});

  auto suspend = request.metadata.find(pc::kMetaSuspend);
  // Only a value equal to kTrue selects the parallel form. A missing key or any other value leads
  // to the sequential one. In both forms the failures of single plugins do not change the reply.
  if (suspend != request.metadata.end() && suspend->second == pc::kTrue) {
    logger_.Info("suspend-triggered shutdown, using parallel fast shutdown");
    StopPluginsInParallel(selection);
  } else {
    logger_.Info("normal shutdown, using sequential ordered shutdown");
    StopPluginsSequential(selection);
  }
  return core::RpcResult::Ok(pc::kReplyStopped);
}

void ControlExchange::StopPluginsSequential(const std::vector<std::string>& selection) {
  if (selection.empty()) {
    logger_.Debug("no plugins to stop");
    return;
  }
  // Every busy plugin gets its grace at once rather than one after another;
  // that uses up each instance's one grace, so the stops below do not wait
  // for workload again.
  stopper_.AwaitWorkloadGrace(table_.ByNames(AsSet(selection)));

  // Reversed so that what comes last in the selection stops first: a, b, c is stopped as c, b, a.
  std::vector<std::string> order(selection.rbegin(), selection.rend());
  logger_.Debug("stopping plugins in reverse order", {{"order", logging::Value::TextList(order)}});
  for (const auto& name : order) {
    // Looked up afresh on each turn, because the stops before it take time and this plugin may
    // have ended or been replaced meanwhile.
    InstancePtr inst = table_.FirstByName(name);
    if (!inst) {
      logger_.Debug("plugin not running, skipping", {{"plugin", name}});
      continue;
    }
    // A copy of the id, which the task below captures in its turn, so the stop does not depend on
    // this loop's variables.
    const std::string id = inst->instance_id;
    logger_.Info("stopping plugin in order", {{"plugin", name}, {"instance_id", id}});
    // The stop runs on its own task so that one plugin that does not stop
    // holds the sequence up for the bound only; it goes on behind us.
    core::Channel<Stopper::Result> result(1);
    core::Signal done;
    // The captures are by value because the task may still be running after the loop has moved on;
    // references to id, result or done would then dangle. If the task cannot be started, this
    // plugin is logged and skipped, and the others still get their turn.
    if (core::Error err = tasks_.Spawn(core::ThreadName("rt-ostop", core::InstanceTag(id)),
                                       [this, id, result, done](std::stop_token) {
                                         // The result is sent before the signal closes, so the
                                         // waiting loop finds it in the channel as soon as it
                                         // wakes.
                                         result.TrySend(stopper_.Stop(id, ShutdownPlan(options_)));
                                         done.Close();
                                       })) {
      logger_.Error("failed to stop plugin",
                    {{"plugin", name}, {"instance_id", id}, logging::Err(err)});
      continue;
    }
    // Zero means that the done signal ended the wait. Anything else is treated as the bound
    // running out, and the loop moves on without cancelling the stop.
    if (core::SleepForAny(clock_, options_.ordered_stop_bound, {done.Token()}) != 0) {
      logger_.Error("plugin stop timed out, continuing to next plugin",
                    {{"plugin", name}, {"instance_id", id}});
      continue;
    }
    std::optional<Stopper::Result> r = result.TryRecv();
    // not_found means that the instance had gone before the stop reached it, which is the state
    // wanted here, so it is not reported as a failure.
    if (r && r->error && !r->not_found) {
      logger_.Error("failed to stop plugin",
                    {{"plugin", name}, {"instance_id", id}, logging::Err(r->error)});
    }
  }
  logger_.Info("plugins stopped in reverse order");
}

void ControlExchange::StopPluginsInParallel(const std::vector<std::string>& selection) {
  const core::Clock::MonoTime began = clock_.SteadyNow();
  logger_.Info("starting parallel shutdown", {{"count", static_cast<int64_t>(selection.size())}});
  const std::set<std::string> names = AsSet(selection);
  // The second test covers a selection that names plugins of which none has an instance, for
  // example when the names came from the configured roster.
  if (names.empty() || table_.ByNames(names).empty()) {
    logger_.Info("no plugins to stop");
    return;
  }
  // The names go over as one set, with no order among them, and with the suspend plan in place of
  // the ordinary shutdown plan.
  stopper_.StopEach(names, SuspendPlan(options_));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - began);
  logger_.Info("parallel shutdown complete", {{"total_ms", static_cast<int64_t>(elapsed.count())}});
}

core::RpcResult ControlExchange::HandleStartAllOrderedRequest(const core::RpcRequest& request) {
  if (!request.payload.empty()) {
    auto ordered = pc::DecodeAutostartRequest(request.payload);
    // One method accepts two payload forms, and the ordered one is tried first. It applies only
    // when it decodes and names at least one plugin; its reply is then an encoded result instead
    // of the plain started reply.
    if (ordered && !ordered->ordered_names.empty()) {
      logger_.Debug("received autostart request",
                    {{"count", static_cast<int64_t>(ordered->ordered_names.size())}});
      return core::RpcResult::Ok(pc::EncodeAutostartResult(StartAllOrdered(*ordered)));
    }
    // Must come before the second decoding below. Bad names in an ordered request are refused here
    // rather than leaving the payload to be read again as a filter.
    if (!ordered && IsRefusedSelection(ordered.error())) {
      logger_.Error("refusing plugin start request with invalid plugin names",
                    {logging::Err(ordered.error())});
      return core::RpcResult::Fail(core::Wrap(ordered.error(), "invalid plugin start request"));
    }
  }
  // Reached with an empty payload, with an ordered request that names nothing, or with a body that
  // did not decode as one. An empty payload selects the whole base list.
  auto selected = DecodeSelection(request.payload, "start", logger_);
  if (!selected) return core::RpcResult::Fail(selected.error());
  pc::PluginListRequest filter = std::move(*selected);
  std::vector<std::string> selection = FilterPluginList(filter);
  if (!filter.except.empty())
    logger_.Info("excluding plugins from start",
                 {{"plugins", logging::Value::TextList(filter.except)}});
  logger_.Debug("plugins to start", {{"count", static_cast<int64_t>(selection.size())},
                                     {"plugins", logging::Value::TextList(selection)}});
  StartPluginsListed(selection);
  return core::RpcResult::Ok(pc::kReplyStarted);
}

void ControlExchange::StartPluginsListed(const std::vector<std::string>& selection) {
  if (selection.empty()) {
    logger_.Debug("no plugins to start");
    return;
  }
  for (const auto& name : selection) {
    // One plugin at a time, in the order of the selection. A failure is logged and the loop goes
    // on, so one broken plugin does not keep the later ones from starting.
    core::Error err = StartIfNotRunning(name, StartCause::kAutostart);
    if (err && !err.Is(ErrRuntimeStopped()))
      logger_.Error("failed to start plugin", {{"plugin", name}, logging::Err(err)});
  }
  logger_.Info("plugins started", {{"count", static_cast<int64_t>(selection.size())}});
}

pc::AutostartResult ControlExchange::StartAllOrdered(const pc::AutostartRequest& request) {
  OrderedStartHooks hooks;
  hooks.running = [this](const std::string& name) { return table_.HasName(name); };
  // Goes through StartFromControl, so an ordered start gets the same name checks, start lock and
  // version change as a single request. The lock is taken per plugin, not for the whole sequence.
  hooks.start = [this](const std::string& name, const core::Metadata& metadata) {
    return StartFromControl(name, metadata, StartCause::kOrdered);
  };
  hooks.requires_of = [this](const std::string& name) {
    return RequiresOfNewestInstalled(settings_.PluginDir(), name);
  };
  // The namespace is needed: inside this class the bare name would find the member function, which
  // hides the free function that runs the sequence.
  return plugin_runtime::StartAllOrdered(request, hooks, *readiness_, logger_);
}

core::Error ControlExchange::StartIfNotRunning(const std::string& name, StartCause cause) {
  core::KeyedMutex::Guard serialised = start_locks_.Lock(name);
  // Checked under the lock, so a start of the same name that was in progress has finished by now
  // and its instance is seen. Without the lock two callers could both find nothing and both
  // launch.
  if (table_.HasName(name)) {
    logger_.Debug("plugin already running, skipping", {{"plugin", name}});
    return core::Error();
  }
  // The empty version asks for the default one, with no fallback and the configured policy. Unlike
  // StartFromControl, this path leaves the restart back-off as it is.
  auto id = launcher_.Start({name, "", false, settings_.DefaultPolicy(), cause});
  return id ? core::Error() : id.error();
}

// --- look-ups -------------------------------------------------------------

core::RpcResult ControlExchange::HandleArePluginsStoppedRequest(
    const core::RpcRequest& /*request*/) {
  // The status is built from the ids in the instance table at this moment, so a start right after
  // it can make the answer out of date.
  pc::PluginsStoppedStatus status = pc::StoppedStatusFor(table_.Ids());
  const auto& ids = status.running_plugins;
  logger_.Debug("checking plugin status", {{"all_stopped", status.all_stopped},
                                           {"running_count", static_cast<int64_t>(ids.size())},
                                           {"running_plugins", logging::Value::TextList(ids)}});
  return core::RpcResult::Ok(pc::EncodePluginsStoppedStatus(status));
}

core::RpcResult ControlExchange::HandleGetRunningPluginsRequest(
    const core::RpcRequest& /*request*/) {
  std::vector<pc::RunningPluginStatus> running;
  for (const auto& inst : table_.Snapshot()) running.push_back({inst->plugin_name, inst->version});
  return core::RpcResult::Ok(pc::EncodeRunningPlugins(std::move(running)));
}

core::RpcResult ControlExchange::HandleGetWorkloadStateRequest(const core::RpcRequest& request) {
  if (request.payload.empty()) return core::RpcResult::Fail(pc::WorkloadStateNeedsPluginName());
  pc::WorkloadStateReply reply;
  // A plugin without an instance, or an instance without a workload entry, is no error: the reply
  // goes out with its default values. Only an empty name fails.
  if (InstancePtr inst = table_.FirstByName(request.payload)) {
    if (auto state = workload_.Lookup(inst->instance_id)) {
      reply.busy = state->busy;
      reply.workload_class = state->workload_class;
      reply.detail = state->detail;
    }
  }
  return core::RpcResult::Ok(pc::EncodeWorkloadStateReply(reply));
}

core::RpcResult ControlExchange::HandleGetPluginInstanceIdRequest(const core::RpcRequest& request) {
  if (request.payload.empty()) return core::RpcResult::Fail(core::ErrInvalidInput());
  InstancePtr inst = table_.FirstByName(request.payload);
  if (!inst) return core::RpcResult::Fail(core::ErrPluginExecutableNotFound());
  // The id is the payload and the version travels as metadata, under the same key that a start
  // request uses for it.
  return core::RpcResult::Ok(inst->instance_id, {{pc::kMetaVersion, inst->version}});
}

core::RpcResult ControlExchange::HandleExpectedHostTransitionRequest(
    const core::RpcRequest& request) {
  // The caller's source is compared before the hook runs, so the hook itself sees requests from
  // this one source only.
  if (request.source != pc::kSourcePowerEvents) {
    return core::RpcResult::Fail(pc::UnauthorizedExpectedHostTransitionCaller(request.source));
  }
  return hooks_.expected_host_transition(request);
}

// --- pending upgrades -----------------------------------------------------

core::RpcResult ControlExchange::HandleSetPendingUpgradeRequest(const core::RpcRequest& request) {
  auto status = pc::DecodePendingUpgradeStatus(request.payload);
  if (!status) return core::RpcResult::Fail(status.error());
  {
    // The lock ends with this block, before the hook is called. The hook can therefore read
    // records through PendingUpgradeFor, which takes the same lock.
    core::MutexLock lock(pending_upgrades_mu_);
    // Keyed by plugin name, so a second record for the same plugin replaces the first.
    pending_upgrades_[status->plugin] = *status;
  }
  PendingUpgradesChanged();
  return core::RpcResult::Ok(pc::kReplyOk);
}

core::RpcResult ControlExchange::HandleClearPendingUpgradeRequest(const core::RpcRequest& request) {
  if (request.payload.empty())
    return core::RpcResult::Fail(pc::ClearPendingUpgradeNeedsPluginName());
  {
    core::MutexLock lock(pending_upgrades_mu_);
    // Erasing a name that has no record does nothing. The request still succeeds and a snapshot is
    // still published, so clearing can be repeated.
    pending_upgrades_.erase(request.payload);
  }
  PendingUpgradesChanged();
  return core::RpcResult::Ok(pc::kReplyOk);
}

std::optional<pc::PendingUpgradeStatus> ControlExchange::PendingUpgradeFor(
    const std::string& plugin) const {
  core::MutexLock lock(pending_upgrades_mu_);
  auto it = pending_upgrades_.find(plugin);
  if (it == pending_upgrades_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released even if the record is then
  // replaced or cleared.
  return it->second;
}

// Both writers call this after releasing the lock and before replying, so the hook runs on the
// request's own thread and the reply waits for it.
void ControlExchange::PendingUpgradesChanged() {
  // The health snapshot carries the records: it goes out at once.
  hooks_.publish_health();
}

}  // namespace kelmoria::modules::plugin_runtime
