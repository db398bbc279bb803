/*
 * Carries a start request through to a registered plugin: a version is resolved on disk, a
 * gateway, process and session are built around a new instance, the instance is listed in the
 * table, its process and tasks start, and the caller waits for the registration. The first choice
 * and the fallback version take the same path through StartVersion and Launch. Until the table
 * holds the instance, a failure is undone on the spot; after that it ends through the stopper or
 * the exit handling. Bind has to run before Start, which refuses to work without an RPC manager.
 * The runtime's stop signal is checked before the work begins and again when the registration wait
 * ends.
 */
#include "modules/plugin_runtime/launcher.h"

#include "core/random.h"
#include "core/wait.h"
#include "logging/operational.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/instance_tasks.h"
#include "modules/plugin_runtime/plugin_events.h"
#include "modules/plugin_runtime/plugin_runtime.h"
#include "modules/plugin_runtime/runtime_settings.h"
#include "modules/plugin_runtime/stopper.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// With 62 symbols to draw from, 32 characters give at most about 190 bits.
constexpr size_t kOtpLength = 32;
// 62 to the power of 8 is about 218 trillion suffixes for one name. A repeat is unlikely but
// possible, so Launch still handles a collision on insert.
constexpr size_t kInstanceSuffixLength = 8;

struct Secrets {
  std::string otp;
  std::string instance_id;
};

// The one-time password and the instance id, from the operating system's
// secure source; a failing source fails the start.
core::Result<Secrets> NewSecrets(const std::string& name) {
  auto otp = core::SecureRandomString(kOtpLength, kAlphabet);
  if (!otp) return core::Unexpected(core::Wrap(otp.error(), "generate one-time password"));
  auto suffix = core::SecureRandomString(kInstanceSuffixLength, kAlphabet);
  if (!suffix) return core::Unexpected(core::Wrap(suffix.error(), "generate instance identity"));
  auto id = pluginidentity::Format(name, *suffix);
  if (!id) return core::Unexpected(core::Wrap(id.error(), "format plugin instance identity"));
  return Secrets{std::move(*otp), std::move(*id)};
}

// A start the agent made on its own has nobody to return a missing
// version to: it is announced on the event exchange instead.
bool AnnouncesMissingVersion(StartCause cause) {
  // Without a default label, a compiler that checks enum coverage can point out a cause added
  // later. Until it is listed here such a cause returns false, and its error goes to the caller
  // alone.
  switch (cause) {
    case StartCause::kAutostart:
    case StartCause::kRestart:
    case StartCause::kOnDemand:
    case StartCause::kHostTransition:
      return true;
    case StartCause::kControl:
    case StartCause::kOrdered:
    case StartCause::kUpgrade:
      break;
  }
  return false;
}

}  // namespace

const core::Error& ErrRuntimeStopped() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit. Callers recognise a stop by comparing against this one error with Is.
  static const core::Error* err = new core::Error("plugin runtime is stopped");
  return *err;
}

// `options.clock` is dereferenced unchecked and must be set, while a null package store or process
// factory selects the default one. `resolver_` is built from `store_`, so `store_` has to be
// declared ahead of it.
Launcher::Launcher(const RuntimeOptions& options, const logging::Logger& logger,
                   InstanceTable& table, const RuntimeSettings& settings, PluginEvents& events,
                   BackoffBook& backoff, Stopper& stopper, InstanceTasks& instance_tasks,
                   const core::Signal& stopped, Hooks hooks)
    : options_(options),
      clock_(*options.clock),
      logger_(logger),
      table_(table),
      settings_(settings),
      events_(events),
      backoff_(backoff),
      stopper_(stopper),
      instance_tasks_(instance_tasks),
      store_(options.package_store ? *options.package_store : FilesystemPackageStore()),
      processes_(options.process_factory ? *options.process_factory
                                         : platform::SystemProcessFactory()),
      resolver_(store_, logger),
      stopped_(stopped),
      hooks_(std::move(hooks)) {}

// Takes no lock, so it must be finished before another thread can call Start. A null `rpc` makes
// every start fail in CheckStartable; the bus and the controller are handed to the gateway
// unchecked.
void Launcher::Bind(std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<core::RpcManagerInterface> rpc,
                    core::PluginControllerInterface* controller) {
  bus_ = std::move(bus);
  rpc_manager_ = std::move(rpc);
  controller_ = controller;
}

core::Result<PluginFileInfo> Launcher::Resolve(const std::string& name,
                                               const std::string& version) const {
  return resolver_.Resolve(settings_.PluginDir(), name, version);
}

core::Error Launcher::CheckStartable() const {
  if (!rpc_manager_) {
    logger_.Error("cannot start plugin internal",
                  {{"error", "RpcManager dependency was not injected"}});
    return SentinelError(core::ErrInternal(), "RpcManager not available");
  }
  // A plugin started now would outlive the runtime's own stop.
  if (stopped_.IsClosed()) return ErrRuntimeStopped();
  if (settings_.PluginDir().empty()) return core::Error("plugin directory is not configured");
  return core::Error();
}

// Returns the instance id once the plugin has registered, so the caller blocks for up to the whole
// start timeout, and for a second one when a fallback is tried.
core::Result<std::string> Launcher::Start(const StartRequest& request) {
  const std::string& name = request.name;
  if (core::Error err = CheckStartable()) return core::Unexpected(err);
  logger_.Debug("starting plugin", {{"plugin", name}, {"version", request.version}});
  auto info = Resolve(name, request.version);
  if (!info) {
    if (!AnnouncesMissingVersion(request.cause)) return core::Unexpected(info.error());
    logger_.Error("failed to find plugin executable",
                  {{"plugin", name}, logging::Err(info.error())});
    // The id is made for this event alone and no instance ever carries it; the password is
    // dropped. If the random source fails, the event is skipped and the caller still gets the
    // resolve error.
    if (auto secrets = NewSecrets(name)) {
      events_.Publish("error.restart-failed", secrets->instance_id,
                      {{"error", "executable not found"}});
    }
    return core::Unexpected(info.error());
  }
  auto id = StartVersion(request, *info);
  // A fallback is for a version that was found but did not start; a failed resolve has already
  // returned above. After the runtime's stop a second attempt would only be refused as well.
  if (id || !request.fallback || id.error().Is(ErrRuntimeStopped())) return id;
  logging::LogDegradation(logger_, "plugin fallback start initiated",
                          "selected plugin version failed to start",
                          "inspect the selected version and verify fallback health",
                          "plugin start failed before fallback", id.error(),
                          {{"plugin", name}, {"version", info->version}});
  return StartFallback(request);
}

core::Result<std::string> Launcher::StartFallback(const StartRequest& request) {
  const std::string& name = request.name;
  // Read once, so that the lookup and the pointer written below refer to the same directory even
  // if the setting changes during the start.
  const std::string plugin_dir = settings_.PluginDir();
  auto info = resolver_.Fallback(plugin_dir, name);
  if (!info) return core::Unexpected(info.error());
  logger_.Info("starting fallback version", {{"plugin", name}, {"version", info->version}});
  auto id = StartVersion(request, *info);
  // The pointer moves only after the fallback has registered. If the fallback fails too, its error
  // is returned and the first one is found only in the log.
  if (!id) return id;
  // The plugin is already running here, so a pointer that cannot be written is logged and the
  // start still succeeds.
  if (core::Error err = store_.WritePointer(JoinPath(plugin_dir, name),
                                            packagestore::kActiveVersionFile, info->version)) {
    logging::LogDegradation(logger_, "plugin fallback state not persisted",
                            "active version pointer could not be updated",
                            "repair plugin directory permissions before the next restart",
                            "failed to update active version after fallback", err,
                            {{"plugin", name}, {"version", info->version}});
  }
  return id;
}

core::Result<std::string> Launcher::StartVersion(const StartRequest& request,
                                                 const PluginFileInfo& info) {
  const std::string& name = request.name;
  // Checked before the join below, since an entrypoint such as "../other" would lead out of the
  // version's own directory.
  if (!packagestore::IsPlainFileName(info.entrypoint)) {
    return core::Unexpected(SentinelError(core::ErrInvalidInput(),
                                          "entrypoint " + pluginidentity::Quote(info.entrypoint)));
  }
  const std::string exe = JoinPath(info.dir, info.entrypoint);
  if (core::Error err = store_.CheckExecutable(exe)) {
    if (err.Is(core::ErrPluginExecutableNotFound())) {
      logger_.Error("plugin executable not found", {{"plugin", name}, {"path", exe}});
    } else {
      logger_.Error("error checking plugin executable", {{"path", exe}, logging::Err(err)});
    }
    return core::Unexpected(err);
  }
  logger_.Debug("found plugin executable", {{"path", exe}});
  // A missing prerequisite only warns and the start goes on. The table is asked as it is now, so a
  // provider that has not been started yet counts as missing.
  for (const auto& req : info.requires_list) {
    if (table_.HasName(req)) continue;
    logger_.Warn("on-demand plugin prerequisite unavailable",
                 {{"reason", "required capability is not installed"},
                  {"action", "install and configure the required provider plugin"},
                  {"plugin", name},
                  {"requires", req}});
  }
  // Drawn for each attempt, so a fallback never reuses the id or password of the version that
  // failed before it.
  auto secrets = NewSecrets(name);
  if (!secrets) return core::Unexpected(secrets.error());
  return Launch(request, info, secrets->instance_id, secrets->otp, exe);
}

// The steps are ordered by what a failure has to undo: first only pipes and a session, then also a
// table entry, then a live process, and finally the tasks that watch it.
core::Result<std::string> Launcher::Launch(const StartRequest& request, const PluginFileInfo& info,
                                           const std::string& instance_id, const std::string& otp,
                                           const std::string& executable) {
  const std::string& name = request.name;
  auto inst = std::make_shared<PluginInstance>(name, instance_id, info.version);
  inst->restart_policy = request.policy;
  const auto infrastructure_failed = [] {
    return core::Unexpected(
        SentinelError(core::ErrPluginFailedToStart(), "failed to setup plugin infrastructure"));
  };

  // A copy, so the bounds applied from the settings affect this instance and not the shared
  // options.
  gateway::GatewayOptions gateway_options = options_.gateway;
  settings_.ApplyGatewayBounds(gateway_options.bounds);
  // The gateway gets the instance's own registration channel and signal. The serving's end and the
  // process's exit send into the same channel, so a plugin that dies before registering also ends
  // the wait.
  inst->gateway = gateway::NewPluginGRPCServer(
      instance_id, otp, bus_, rpc_manager_, settings_.HeartbeatIntervalSecs(), controller_,
      inst->registration_result, inst->registration_done, std::move(gateway_options));
  platform::ChildProcessOptions command;
  command.path = executable;
  // The password reaches the plugin through its environment rather than its arguments, which
  // process listings commonly show.
  command.env = platform::EnvironmentWith(kOtpVariable, otp);
  command.new_process_group = true;
  inst->process = processes_.Create(std::move(command));
  // Standard output is asked for only when standard input worked; otherwise `out` takes over that
  // error, so the single check below covers both.
  auto in = inst->process->StdinPipe();
  auto out = in ? inst->process->StdoutPipe()
                : core::Result<platform::PipeEnd>(core::Unexpected(in.error()));
  if (!out) {
    // No session owns this end yet, so it has to be closed by hand.
    if (in) platform::ClosePipe(*in);
    logger_.Error("failed to create host session", {logging::Err(out.error())});
    return infrastructure_failed();
  }
  auto conn = PluginConnection::Create(*inst->gateway, *in, *out, options_.session);
  if (!conn) {
    logger_.Error("failed to create host session", {logging::Err(conn.error())});
    return infrastructure_failed();
  }
  inst->connection = std::move(*conn);
  auto err_fd = inst->process->StderrPipe();
  if (!err_fd) {
    logger_.Error("failed to create stderr pipe", {logging::Err(err_fd.error())});
    (void)inst->connection->ForceClose();
    inst->connection.reset();
    return infrastructure_failed();
  }
  // InstanceTasks::Start later swaps this for kNoPipeEnd, which leaves the stderr forwarder as the
  // one holder of the pipe.
  inst->stderr_fd = *err_fd;

  // Listed before the process runs: a runtime stop that closes the table either finds this
  // instance in it or makes the insert fail, so no process starts unseen by the stop.
  const InstanceTable::InsertResult inserted = table_.Insert(inst);
  if (inserted != InstanceTable::InsertResult::kInserted) {
    (void)inst->connection->ForceClose();
    // No process has run, so there are no calls to give a grace period to.
    inst->connection->ShutdownServer(std::chrono::nanoseconds(0));
    inst->Teardown();
    // The stop's own error keeps Start from trying a fallback. A collision does allow one, which
    // then draws a new id.
    if (inserted == InstanceTable::InsertResult::kClosed)
      return core::Unexpected(ErrRuntimeStopped());
    logger_.Error("plugin id collision detected", {{"plugin_id", instance_id}});
    return core::Unexpected(core::ErrResourceAlreadyExists());
  }

  // The instance is listed by now, so a failure goes through the stopper's release first and the
  // teardown after it, the order the exit handling keeps too.
  if (core::Error err = inst->process->Start()) {
    logger_.Error("failed to start plugin process", {{"plugin", name}, logging::Err(err)});
    events_.Publish("error.processstart", instance_id, {{"error", err.Message()}});
    stopper_.Release(inst, ShutdownPlan(options_).server_grace, false, "error");
    inst->Teardown();
    return core::Unexpected(SentinelError(core::ErrPluginFailedToStart(),
                                          fmt::format("failed to execute command: {}", err)));
  }
  logger_.Debug("plugin process started",
                {{"plugin_id", instance_id}, {"pid", static_cast<int64_t>(inst->Pid())}});
  // Published before the tasks start, ahead of anything they report about this instance.
  events_.Publish("starting", instance_id);

  // Our own handle: once the tasks run, an exit can release and tear the
  // instance down while the registration wait still needs the gateway.
  const std::shared_ptr<gateway::PluginGRPCServer> gateway = inst->gateway;
  if (core::Error err = instance_tasks_.Start(inst)) {
    logger_.Error("failed to watch plugin process",
                  {{"plugin_id", instance_id}, logging::Err(err)});
    EndUnwatched(inst);
    return core::Unexpected(SentinelError(core::ErrPluginFailedToStart(), err.Message()));
  }
  auto registered = WaitForRegistration(inst, *gateway);
  if (!registered) {
    EndFailedStart(inst, registered.error());
    return registered;
  }
  // Reached only after a registration. TrackStart keeps a name's first place, so starting b, a and
  // b again leaves the order b, a.
  backoff_.MarkReady(name, clock_.SteadyNow());
  hooks_.on_ready(name, instance_id);
  table_.TrackStart(name);
  return registered;
}

core::Result<std::string> Launcher::WaitForRegistration(const InstancePtr& inst,
                                                        gateway::PluginGRPCServer& gateway) {
  const std::chrono::seconds timeout = settings_.PluginStartTimeout();
  logger_.Debug("waiting for plugin to register",
                {{"plugin_id", inst->instance_id}, {"timeout", timeout}});
  // Why the wait ended is not taken from its return value but read from the state below, so a
  // registration that arrives just as the timeout runs out still counts.
  core::SleepForAny(
      clock_, timeout,
      {inst->registration_done.Token(), inst->registration_wake.Token(), stopped_.Token()});
  std::optional<core::Error> outcome = inst->registration_result.TryRecv();
  // Three cases: no value means nothing was reported, a value holding an empty error means
  // registered, and a value holding a real error means the registration failed.
  if (outcome && !*outcome) {
    logger_.Debug("plugin registered", {{"plugin_id", inst->instance_id}});
    return inst->instance_id;
  }
  // The stop ends the session of every instance, so whatever the plugin
  // did last is the stop's doing.
  if (stopped_.IsClosed()) {
    gateway.SignalRegistrationDone();
    logger_.Debug("plugin start ended by the runtime's stop", {{"plugin_id", inst->instance_id}});
    return core::Unexpected(ErrRuntimeStopped());
  }
  if (outcome) {
    logger_.Error("plugin registration failed",
                  {{"plugin_id", inst->instance_id}, logging::Err(*outcome)});
    // Only the message is carried over, so EndFailedStart treats this as a plain error even when
    // the cause was itself a timeout.
    return core::Unexpected(SentinelError(core::ErrPluginFailedToStart(), outcome->Message()));
  }
  logger_.Error("timeout waiting for plugin to register", {{"plugin_id", inst->instance_id}});
  events_.Publish("error.registertimeout", inst->instance_id);
  gateway.SignalRegistrationDone();
  // This sentinel is what makes EndFailedStart stop the instance with the "timeout" reason instead
  // of "error".
  return core::Unexpected(core::ErrOperationTimedOut());
}

void Launcher::EndUnwatched(const InstancePtr& inst) {
  // Nothing but this start sees the process: it is killed and reaped here,
  // then released as any instance is.
  if (core::Error err = stopper_.Terminate(*inst->process)) {
    logger_.Error("failed to kill plugin process",
                  {{"plugin_id", inst->instance_id}, logging::Err(err)});
  }
  // The result is stored before the signal closes, as in MarkExited, so whoever wakes on
  // `process_exited` can already read it.
  inst->exit_result = inst->process->Wait();
  inst->process_exited.Close();
  stopper_.Release(inst, ShutdownPlan(options_).server_grace, false, "error");
  inst->Teardown();
}

// Decides who ends an instance that was started but did not register: the runtime's stop, a stop
// made here, or the exit handling.
void Launcher::EndFailedStart(const InstancePtr& inst, const core::Error& err) {
  // The runtime's stop takes every instance in the table, this one too.
  if (err.Is(ErrRuntimeStopped())) return;
  if (err.Is(core::ErrOperationTimedOut())) {
    stopper_.Stop(inst->instance_id, FailedStartPlan(options_, "timeout"));
    return;
  }
  StopPlan plan = FailedStartPlan(options_, "error");
  // A plugin whose session ended is mostly on its way out. An ended
  // process is the exit handling's, which follows the restart policy as for
  // any exit; so that which one ends the instance does not depend on
  // whether the session's end or the exit was seen first, the exit gets
  // the graceful wait before the stop takes the instance, and that stop
  // kills at once.
  if (inst->serve_done.IsClosed() && !inst->ProcessExited()) {
    // With a graceful wait of 5 seconds, a process that exits after 1 second ends the sleep early
    // and is left to the exit handling. One still running after 5 seconds is stopped with no
    // further wait, so the total stays at 5 and not 10.
    clock_.SleepFor(plan.graceful_wait, inst->process_exited.Token());
    plan.graceful_wait = std::chrono::nanoseconds(0);
  }
  // Asked again because the process may have ended during the sleep. If it ends just after this
  // check, the table still lets only one of the stop and the exit handling take the instance.
  if (inst->ProcessExited()) return;
  stopper_.Stop(inst->instance_id, plan);
}

}  // namespace kelmoria::modules::plugin_runtime
