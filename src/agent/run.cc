/*
 * Runs the agent for one process lifetime: locks the data folder, loads configuration, sets up
 * logging, brings up the message bus, starts the modules, then blocks until one of five stop
 * sources fires and shuts down in fixed phases. Stop requests come from other threads and reach
 * the main thread through core::Signal objects, whose copies share state, or through an OS signal
 * queue drained by a helper thread. Start-up order also sets tear-down order, because locals are
 * destroyed in reverse: the bus closes after the controller and listener are gone, and the folder
 * lock goes last.
 */
#include "agent/run.h"

#include <atomic>
#include <csignal>
#include <thread>

#include "buildinfo/agent_version.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "bus/v1/listener.h"
#include "config/file_util.h"
#include "config/settings.h"
#include "config/store.h"
#include "configutil/configutil.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/mutex.h"
#include "core/process_signals.h"
#include "core/thread_name.h"
#include "core/wait.h"
#include "logging/forwarder_slot.h"
#include "logging/interceptor.h"
#include "logging/logger.h"
#include "logging/operational.h"
#include "logging/setup.h"
#include "modules/agent_control/agent_control.h"
#include "platform/console.h"
#include "platform/durable_file.h"
#include "platform/paths.h"
#include "plugincontrol/client.h"
#include "plugincontrol/names.h"
#include "rpc/rpc_manager.h"
#include "streamutil/stream_socket.h"

namespace kelmoria::agent {

namespace {

using namespace std::chrono_literals;

// The logger is allocated once and never deleted, so code that logs late in process exit, or from
// the console handler's thread, still finds a live object.
const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::NewModuleLogger("agent-core"));
  return *log;
}

// Process-wide meeting point between whoever raises the service stop and the run that waits for
// it. The optional stays empty until one side asks for or installs a signal; mu covers both reads
// and replacement.
struct ServiceSignalSlot {
  core::Mutex mu;
  std::optional<core::Signal> signal KELMORIA_GUARDED_BY(mu);
};

ServiceSignalSlot& ServiceSlot() {
  static auto* s = new ServiceSignalSlot();
  return *s;
}

// Reads one "shutdown" message and raises `shutdown`; ends on the first
// message or when the subscription closes.
// The first shutdown request; later ones change nothing.
void OnShutdownRequest(const std::string& frame, core::Signal& shutdown) {
  Log().Debug("internal shutdown listener: received shutdown request message");
  std::string requester = "unknown";
  // A frame that can't be parsed still counts as a shutdown request; it is just logged with the
  // source "unknown".
  if (auto parsed = bus::v1::ParseFrame(frame)) {
    const auto& env = parsed->envelope;
    requester = env.source;
    // With source "updater" and triggered_by "schedule" the logged requester becomes "updater
    // (triggered by: schedule)"; without that key it is the bare source.
    auto it = env.metadata.find("triggered_by");
    if (it != env.metadata.end())
      requester = fmt::format("{} (triggered by: {})", env.source, it->second);
  }
  Log().Info("shutdown request received", {{"source", requester}});
  if (shutdown.Close()) {
    Log().Debug("internal shutdown listener: shutdown signal sent to main loop");
  } else {
    Log().Debug("internal shutdown listener: shutdown already in progress, discarding signal");
  }
}

// The plugins whose end an archive or a delete waits for, named in the log
// and in the question; the runtime's answer covers every plugin it runs.
const std::vector<std::string>& MonitoredPlugins() {
  static const auto* names = new std::vector<std::string>{"monitoring", "script_executor",
                                                          "terminal", "database", "api_gateway"};
  return *names;
}

// Asks the runtime whether any plugin still runs, until none does or the
// monitoring deadline passes.
void MonitorPluginShutdown(std::shared_ptr<core::MessageBus> bus, const RunOptions& opt) {
  Log().Debug("observing plugin shutdown before final agent exit");
  const plugincontrol::ControlClient control(std::move(bus), plugincontrol::kSourceCore);
  const std::vector<std::string>& monitored = MonitoredPlugins();
  // The steady clock keeps the deadline unaffected by wall-clock changes. It is tested only at the
  // top of the loop, so the last round can overrun it: with a 10 s deadline, a 2 s request timeout
  // and a 1 s interval, a round begun at 9.9 s may end near 12.9 s.
  auto deadline = opt.clock->SteadyNow() + opt.monitoring_deadline;
  bool stopped = false;
  while (opt.clock->SteadyNow() < deadline) {
    Log().Debug("checking status of plugins",
                {{"plugins", logging::Value::List({monitored.begin(), monitored.end()})}});
    auto status = control.ArePluginsStopped(opt.monitoring_request_timeout, monitored);
    // An error ends the wait at once instead of being retried. Since stopped is still false, the
    // function then leaves through the warning at its end, as it does when the deadline passes.
    if (!status) {
      const char* what = status.error().Is(plugincontrol::ErrInvalidReply())
                             ? "error parsing plugin status response"
                             : "error checking plugin status";
      Log().Debug(what, {logging::Err(status.error())});
      break;
    }
    const std::vector<std::string>& running = status->running_plugins;
    // The all_stopped flag alone decides; the list of running plugins serves only the log line
    // below.
    if (status->all_stopped) {
      Log().Debug("all monitored plugins have stopped");
      stopped = true;
      break;
    }
    Log().Debug("waiting for plugins to stop",
                {{"check_interval", opt.monitoring_interval},
                 {"running_plugins", logging::Value::List({running.begin(), running.end()})}});
    opt.clock->SleepFor(opt.monitoring_interval);
  }
  if (stopped) {
    Log().Debug("all monitored plugins stopped, agent exiting cleanly");
  } else {
    Log().Warn(
        "timeout waiting for plugins to stop, forcing agent exit",
        {{"reason", "one or more monitored plugins did not stop before the shutdown deadline"},
         {"action", "agent exit continues; inspect plugin shutdown diagnostics"},
         {"timeout", opt.monitoring_deadline}});
  }
}

// The console handler: every handled control type but log-off becomes an
// interrupt in the process-wide signal queue. The system sends log-off only
// to services, whenever any user logs off; the agent then keeps running, so
// the event is taken (the default handling would end the process) and
// nothing more.
bool ConsoleHandler(uint32_t type) {
  // Windows calls a console handler on a separate thread, so this one does no shutdown work
  // itself. Returning true marks the event as handled; returning false passes it to the next
  // handler or the default handling.
  switch (type) {
    case platform::kCtrlLogoffEvent:
      Log().Debug("console log-off event ignored", {{"control_type", type}});
      return true;
    case platform::kCtrlCEvent:
    case platform::kCtrlBreakEvent:
    case platform::kCtrlCloseEvent:
    case platform::kCtrlShutdownEvent:
      break;
    default:
      return false;
  }
  Log().Info("console control event received", {{"control_type", type}});
  // The injected interrupt takes the same path as a real one: into the subscribed queue, through
  // the "agent-signals" thread, and out as the last stop source in RunAgentMain.
  if (platform::InjectOsSignal(SIGINT)) Log().Debug("console handler triggered shutdown signal");
  return true;
}

// Neither failure here is fatal: it is logged, and the agent can still be stopped through the bus,
// the service signal, or an archive or delete request.
void SetupSignalHandling(core::Channel<platform::OsSignal> queue) {
  if (core::Error err = platform::NotifyOsSignals(queue)) {
    Log().Error("failed to subscribe to os signals", {logging::Err(err)});
  }
  // The queue is subscribed on each call, but the console handler is added once per process, as it
  // holds no state of a particular run. The flag is set before the attempt, so a failed
  // registration isn't tried again, and being a plain bool it expects calls from one thread at a
  // time.
  static bool registered = false;
  if (!registered) {
    registered = true;
    if (core::Error err = platform::AddConsoleCtrlHandler(&ConsoleHandler)) {
      Log().Error("failed to register console control handler", {logging::Err(err)});
    }
  }
}

// One agent per data folder: a second would start every plugin again and
// write and rotate the same log. The lock is held for the whole run; the
// system lets it go when the process ends, however it ends.
core::Result<platform::WriterLock> LockDataFolder() {
  const std::string dir = platform::ProgramDataDir();
  // The folder must exist before a lock can be created inside it, which matters on a first run.
  if (core::Error err = config::MakeDirs(dir, 0755))
    return core::Unexpected(core::Wrapf(err, "failed to create the data folder '{}'", dir));
  auto lock = platform::WriterLock::TryAcquire(dir + config::kPathSeparator + "kelmoria-agent");
  // A lock held elsewhere gets its own message, so that a second agent can be told apart from a
  // folder that can't be locked for another reason.
  if (!lock && lock.error().Is(platform::ErrLockHeld())) {
    return core::Unexpected(core::Wrapf(
        lock.error(), "another agent is already running with the data folder '{}'", dir));
  }
  if (!lock)
    return core::Unexpected(core::Wrapf(lock.error(), "failed to lock the data folder '{}'", dir));
  return lock;
}

}  // namespace

// Creates the signal on first use, so either side may come first. The returned copy shares its
// state with the one in the slot: closing one wakes a waiter on the other.
core::Signal ServiceShutdownSignal() {
  core::MutexLock lock(ServiceSlot().mu);
  if (!ServiceSlot().signal) ServiceSlot().signal = core::Signal();
  return *ServiceSlot().signal;
}

// Replaces the signal for later callers of ServiceShutdownSignal only. A run that has already
// fetched its copy goes on waiting on the old one, so install the new signal before the run
// reaches its wait.
void SetServiceShutdownSignal(core::Signal signal) {
  core::MutexLock lock(ServiceSlot().mu);
  ServiceSlot().signal = std::move(signal);
}

// Sends the batch as a request, not a publish, so a failed delivery comes back as an error; any
// other content of the reply is dropped.
core::Error MessageBusLogForwarder::ForwardLogBatch(const std::string& batch) {
  return bus_->Request("agent.v1.logs", "forward", "agent", {{core::kMetaLogBatch, "1"}}, batch, 1s)
      .error;
}

// Blocks until the agent has stopped. A returned error means start-up failed; every stop reason,
// including archive and delete, ends in an empty error. The early returns rely on the destructors
// of the locals for clean-up, so the declaration order below matters.
core::Error RunAgentMain(const std::string& config_path, const std::string& agent_version,
                         const RunOptions& opt) {
  // Logging is set up before the bus exists: the log interceptor finds the
  // bus's forwarder in this slot once the bus is up.
  auto slot = std::make_shared<logging::ForwarderSlot>();
  // The start is announced once, as the first record of the configured
  // outputs, so that the log file's first line of a run says which version
  // started; a start-up that fails before them announces it on the
  // bootstrap output, before its error.
  auto announce_before_failure = [&] { logging::LogAgentStarting(Log(), agent_version); };

  // Taken before configuration and the configured log outputs, so a second agent gives up before
  // it touches either. Being one of the first locals, the lock outlives the bus and the modules.
  auto data_lock = LockDataFolder();
  if (!data_lock) {
    announce_before_failure();
    Log().Error("failed to lock the data folder", {logging::Err(data_lock.error())});
    return data_lock.error();
  }
  if (core::Error err = config::LoadAgent(config_path)) {
    announce_before_failure();
    Log().Error("failed to load configuration", {logging::Err(err)});
    return core::Wrap(err, "failed to load configuration");
  }
  if (core::Error err = config::SetAgentVersion(agent_version)) {
    logging::LogDegradation(
        Log(), "agent version not stored in configuration",
        "configuration service rejected the runtime agent version",
        "startup continues; version-dependent consumers may report the build placeholder",
        "agent version storage failure details", err);
  }
  // Built after the version is stored, and then shared by the bus, the RPC manager and the
  // controller.
  auto settings = std::make_shared<config::AgentConfig>(config::GetAgentConfig());
  Log().Debug("configuration loaded", {{"plugin_dir", settings->GetPluginDir()}});

  // The slot is still empty here. Past this step the normal announcement follows, so later
  // failures no longer call announce_before_failure.
  if (core::Error err = logging::ConfigureFromConfig(settings->GetLoggingConfig(), slot)) {
    announce_before_failure();
    Log().Error("failed to configure logging", {logging::Err(err)});
    return core::Wrap(err, "failed to configure logging");
  }
  logging::LogAgentStarting(Log(), agent_version);
  Log().Debug("logging system configured");

  if (buildinfo::IsPlaceholderAgentVersion(agent_version)) {
    Log().Warn(
        "agent version not injected at build time; reporting placeholder \xE2\x80\x94 "
        "inventory/telemetry will "
        "under-report",
        {{"reason", "build did not inject a release agent version"},
         {"action", "rebuild the agent with the release version injected"},
         {"reported_version", agent_version}});
  }

  // The bus gets a raw pointer. The settings are declared before bus_closer and therefore still
  // exist when the bus is closed.
  auto bus_or = bus::v1::Bus::NewBus(settings.get());
  if (!bus_or) {
    Log().Error("failed to initialize internal communication", {logging::Err(bus_or.error())});
    return core::Wrap(bus_or.error(), "failed to initialize message bus");
  }
  std::shared_ptr<core::MessageBus> bus = *bus_or;
  // Closes the bus on every return from here on, failed start-ups included. It is declared ahead
  // of the listener, RPC manager, controller and canceller, so they are destroyed while the bus is
  // still open; in a normal run its message follows "shutdown complete".
  struct BusCloser {
    std::shared_ptr<core::MessageBus> bus;
    ~BusCloser() {
      Log().Info("closing internal communication");
      if (core::Error err = bus->Close())
        Log().Error("error closing internal communication", {logging::Err(err)});
    }
  } bus_closer{bus};
  Log().Debug("dynamic message bus initialized");
  slot->Set(std::make_shared<MessageBusLogForwarder>(bus));

  // Subscribed before any module starts, so that a shutdown asked for while
  // they start is not missed.
  auto sub_or = bus->Subscribe("agent.v1.internal", {"shutdown"});
  if (!sub_or) {
    Log().Error(
        "failed to subscribe to internal shutdown events",
        {{"exchange", "agent.v1.internal"}, {"topic", "shutdown"}, logging::Err(sub_or.error())});
    return core::Wrap(sub_or.error(), "failed to subscribe to internal shutdown events");
  }
  core::BusSocketPtr sub = *sub_or;

  // Registered before the modules start, so that a request raised during start-up already has a
  // signal to close. It stays closed until the wait below sees it.
  core::Signal internal_shutdown;
  core::Signal delete_request;
  core::Signal archive_request;
  core::SetDeleteChan(delete_request);
  core::SetArchiveChan(archive_request);
  // Holds no thread until a request comes; stopped before the bus closes.
  std::atomic<bool> shutdown_heard{false};
  // Declared after shutdown_heard because its callback holds a reference to that flag: the
  // listener has to be destroyed first. internal_shutdown is captured by copy, which still closes
  // the signal waited on below.
  bus::v1::Listener listener;
  if (core::Error err = listener.Start(
          sub,
          {.on_frame =
               [&shutdown_heard, internal_shutdown](std::string frame) mutable {
                 // exchange returns the previous value: the first frame sees false and is handled,
                 // a second sees true and is dropped without being parsed.
                 if (!shutdown_heard.exchange(true)) OnShutdownRequest(frame, internal_shutdown);
               },
           .on_error =
               [](const core::Error& err) {
                 Log().Error("internal shutdown listener: error receiving message",
                             {logging::Err(err)});
               },
           .on_closed = [] { Log().Debug("internal shutdown listener: socket closed"); }},
          {.task_name = "agent-shutdown", .error_pause = 100ms})) {
    Log().Error("failed to listen for internal shutdown events", {logging::Err(err)});
    return core::Wrap(err, "failed to listen for internal shutdown events");
  }

  rpc::RpcManagerOptions rpc_options;
  rpc_options.module_served_exchanges = {modules::agent_control::kControlExchange,
                                         configutil::kServiceExchange, plugincontrol::kExchange,
                                         streamutil::kControlExchange};
  auto rpc = rpc::NewRpcManager(bus, settings, std::move(rpc_options));
  // The controller can't work without a manager, so this ends the process instead of returning an
  // error. abort runs no destructors, so bus_closer doesn't get to close the bus.
  if (!rpc) {
    Log().Error("Module Controller requires a valid RpcManager instance");
    std::abort();
  }
  Log().Debug("rpc manager initialized");
  // opt.registry is dereferenced without a test, so the caller must supply one.
  modulehost::Controller controller(bus, rpc, settings, agent_version, *opt.registry,
                                    opt.start_order, opt.stop_order);
  Log().Debug("module controller initialized");

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Covers the early return when a module fails to start: the context is cancelled before the
  // controller is destroyed. In a normal run the cancel-context phase has already called cancel,
  // which makes this the second call.
  struct Canceller {
    core::CancelFunc cancel;
    ~Canceller() { cancel(); }
  } canceller{cancel};

  if (core::Error err = controller.StartModules(ctx)) {
    Log().Error("failed during module startup sequence", {logging::Err(err)});
    return core::Wrap(err, "failed during module startup sequence");
  }
  Log().Debug("all modules started, triggering plugin autostart sequence");
  // Sent only once StartModules has succeeded, so that the modules are up when the event goes out.
  // A failed publish is logged and the agent keeps running.
  if (core::Error err =
          bus->Publish(plugincontrol::kEventExchange, plugincontrol::kTopicAutostartBegin,
                       plugincontrol::kSourceCore, {}, plugincontrol::kAutostartAllModulesReady)) {
    Log().Error("failed to publish autostart event", {logging::Err(err)});
  } else {
    Log().Debug("published autostart.begin event - plugin_manager should start autostart sequence");
  }

  Log().Debug("agent running, awaiting stop signal");
  // Room for one signal lets one that arrives before the waiter thread reaches Recv wait in the
  // queue.
  core::Channel<platform::OsSignal> os_signals(1);
  SetupSignalHandling(os_signals);
  core::Signal os_signal_seen;
  std::optional<platform::OsSignal> received_signal;
  // received_signal needs no lock: this thread writes it before closing os_signal_seen, and the
  // main thread reads it only after the join. Recv returns empty once a stop is requested, so the
  // join also ends when no OS signal came.
  std::jthread signal_waiter = core::StartNamedThread("agent-signals", [&](std::stop_token st) {
    if (auto s = os_signals.Recv(st)) {
      received_signal = *s;
      os_signal_seen.Close();
    }
  });
  if (opt.on_running) opt.on_running();

  // Fetched after on_running, so a signal that the callback installs is still the one waited on.
  core::Signal service_stop = ServiceShutdownSignal();
  // The result is the position in this list and must match the case labels below: a delete
  // request, second in the list, gives 1, and an OS signal gives 4, handled by default. Reorder
  // both together.
  int which = core::WaitAny({archive_request.Token(), delete_request.Token(), service_stop.Token(),
                             internal_shutdown.Token(), os_signal_seen.Token()});
  signal_waiter.request_stop();
  signal_waiter.join();
  // A callback in the options replaces the real scheduling function, so a caller can run the
  // archive and delete paths without it.
  auto schedule = opt.schedule_uninstall ? opt.schedule_uninstall : ScheduleUninstall;
  bool monitoring = false;
  switch (which) {
    // Archive and delete call the same scheduler and differ only in their log text. If scheduling
    // fails, the shutdown still goes ahead and still waits for the plugins.
    case 0:
      Log().Info("received archive request, shutting down gracefully");
      if (core::Error err = schedule())
        Log().Error("failed to schedule archive", {logging::Err(err)});
      monitoring = true;
      break;
    case 1:
      Log().Info("received delete request, shutting down gracefully");
      if (core::Error err = schedule())
        Log().Error("failed to schedule uninstall", {logging::Err(err)});
      monitoring = true;
      break;
    case 2:
      Log().Info("received shutdown request from service manager, shutting down gracefully");
      break;
    case 3:
      Log().Info("received shutdown request, shutting down gracefully");
      break;
    default:
      Log().Info("received os signal, shutting down gracefully",
                 {{"signal", received_signal ? received_signal->Name() : std::string("unknown")}});
      break;
  }

  Log().Info("initiating graceful shutdown sequence");
  struct Phase {
    const char* name;
    std::function<void()> action;
  };
  // The order matters. Cancelling first lets work tied to the context wind down before
  // StopModules; forwarding ends while the bus is still open, so a batch in flight can finish;
  // monitoring comes last and also needs the open bus for its requests. Log records from the
  // monitoring phase are therefore not forwarded.
  const Phase phases[] = {
      {"cancel-context", [&cancel = cancel] { cancel(); }},
      {"stop-modules", [&] { controller.StopModules(); }},
      {"flush-log-forwarding",
       [] {
         logging::ShutdownLogForwarding();
         // Nothing is forwarded from here on: let the sender finish its
         // batch in flight and end.
         if (auto interceptor = logging::GlobalLogInterceptor()) interceptor->Stop();
       }},
      {"plugin-monitoring",
       [&] {
         // Only archive and delete wait for the plugins to end; for the other stop reasons this
         // phase does nothing.
         if (monitoring) MonitorPluginShutdown(bus, opt);
       }},
  };
  // Phases run one after another on this thread, and the name is logged first, so the last name in
  // the log shows where a stalled shutdown stands.
  for (const auto& phase : phases) {
    Log().Debug("shutdown phase", {{"phase", phase.name}});
    phase.action();
  }
  Log().Info("kelmoria agent shutdown complete");
  return core::Error();
}

}  // namespace kelmoria::agent
