/*
 * Builds the plugin manager's parts, wires them to each other and drives the repository passes.
 * Start reads the settings, creates the parts, runs the start-up check and repair on its own
 * thread, and only then starts listeners and timers. Timed passes enter through
 * CheckAndStartMissing, which holds reconcile_mu_ over the repository check and the hook that
 * follows it. The parts borrow each other through raw pointers and through lambdas that capture
 * the module, so they depend on the module's members staying alive. Hooks must be set before
 * Start, because Start reads them while wiring.
 */
#include "modules/plugin_manager/plugin_manager.h"

#include "configbridge/core_bus.h"
#include "logging/record.h"
#include "modules/plugin_manager/config_janitor/config_janitor.h"
#include "modules/plugin_manager/update_discovery/update_discovery.h"
#include "packagestore/os_error.h"
#include "packagestore/version.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using namespace std::chrono_literals;

// A start waits for the plugin's registration (the start timeout), and a
// plugin that never registers is then stopped, which may take the stop
// timeout, the kill wait and the server's stop grace on top.
constexpr std::chrono::seconds kStopAllowance{20};
constexpr int kDefaultStartTimeoutSeconds = 60;

// Separates a check that ran out of time or was cancelled from one that failed for another reason;
// RunStartupChecks skips the repair only after the first kind.
bool EndedByContext(const core::Error& err) {
  return err.Is(core::ErrDeadlineExceeded()) || err.Is(core::ErrCanceled());
}

logging::Value NameList(const std::vector<std::string>& names) {
  return logging::Value::List(std::vector<logging::Value>(names.begin(), names.end()));
}

}  // namespace

// The initialisers of clock_ and random_ read options_, and timers_ takes clock_, random_ and
// log_, so the declaration order in the class matters. A clock or random source passed in is held
// by reference and must outlive the module.
PluginManagerModule::PluginManagerModule(PluginManagerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : core::RealClock()),
      random_(options_.random ? *options_.random : core::DefaultRandom()),
      log_(logging::NewModuleLogger(kModuleName)),
      timers_(clock_, random_, log_) {}

// The timer callback captures this and reaches repository_ and after_repository_pass_, so the
// timers are stopped before any member is destroyed.
PluginManagerModule::~PluginManagerModule() { timers_.Stop(); }

// Start hands the upgrader a raw pointer to this gate, so replacing the gate afterwards would
// leave that pointer dangling.
void PluginManagerModule::SetRestartGate(std::unique_ptr<RestartGate> gate) {
  gate_ = std::move(gate);
}

void PluginManagerModule::SetRosterSource(std::function<std::vector<std::string>()> roster) {
  roster_source_ = std::move(roster);
}

void PluginManagerModule::SetAfterRepositoryPass(
    std::function<void(const std::string& trigger)> hook) {
  after_repository_pass_ = std::move(hook);
}

// Start copies the hook into the repository check's options, so one set later does not reach the
// check already built.
void PluginManagerModule::SetReconcileRunningNotDesired(ReconcileRunningNotDesired hook) {
  reconcile_running_not_desired_ = std::move(hook);
}

// An empty list from the source is passed on as empty; only an unset source falls back to the
// settings.
std::vector<std::string> PluginManagerModule::Roster() const {
  if (roster_source_) return roster_source_();
  return settings_.plugins;
}

// Every error return comes before the parts are built and before a task starts, so a failed first
// Start leaves nothing running.
core::Error PluginManagerModule::Start(const core::Context& ctx, const std::string& /*name*/,
                                       std::shared_ptr<core::MessageBus> bus,
                                       std::shared_ptr<const core::AgentConfigInterface> config,
                                       std::shared_ptr<core::RpcManagerInterface> /*rpc*/) {
  log_.Debug("starting");
  // Without a settings record there is no roster.
  if (!config) return core::Error("no plugins configured (check config system)");
  auto read = SettingsReader(ctx, bus, log_).Read(*config);
  if (!read) return read.error();
  settings_ = std::move(*read);
  int timeout = config->GetPluginStartTimeoutSeconds();
  if (timeout <= 0) timeout = kDefaultStartTimeoutSeconds;
  // With no positive configured timeout this is 60 + 20 = 80 seconds; a configured 30 gives 50.
  start_request_timeout_ = std::chrono::seconds(timeout) + kStopAllowance;
  if (core::Error err = packagestore::MkdirAll(settings_.plugin_dir, 0755)) {
    return core::Wrap(err, "failed to create plugin directory");
  }

  CurlFetcherOptions fetch;
  fetch.ca_file = options_.ca_file;
  // The members own the parts and the options below only borrow them, so a part has to be created
  // before the first one that takes its pointer.
  fetcher_ = NewCurlFetcher(fetch);
  control_ = std::make_unique<plugincontrol::ControlClient>(bus, kRequestSource);
  InstallerOptions install;
  install.fetcher = fetcher_.get();
  install.clock = &clock_;
  install.log = log_;
  install.plugin_dir = settings_.plugin_dir;
  install.index_url = settings_.manifest_url;
  install.platform = options_.platform;
  install.retry_base = options_.download_retry_base;
  installer_ = std::make_unique<PackageInstaller>(std::move(install));
  DeferralServiceOptions defer;
  defer.bus = bus;
  defer.plugin_dir = settings_.plugin_dir;
  defer.clock = &clock_;
  defer.random = options_.random;
  defer.platform = options_.platform;
  defer.reconcile_mu = &reconcile_mu_;
  // reconciler_ is still null here and is read only when the lambda runs. This breaks the cycle
  // between the two parts, since the reconciler's hooks need deferrals_, but the roster must not
  // be asked for until the reconciler exists.
  defer.roster = [this] { return reconciler_->EffectiveAutostart(); };
  defer.log = log_;
  deferrals_ = std::make_unique<DeferralService>(std::move(defer));
  UpgraderOptions up;
  up.control = control_.get();
  up.installer = installer_.get();
  // The fallback gate lives inside deferrals_, which is why the deferral service is built before
  // the upgrader.
  up.gate = gate_ ? gate_.get() : &deferrals_->engine();
  up.log = log_;
  up.plugin_dir = settings_.plugin_dir;
  up.start_timeout = start_request_timeout_;
  upgrader_ = std::make_unique<Upgrader>(std::move(up));
  ReconcilerOptions reconcile(log_);
  reconcile.bus = bus;
  reconcile.plugin_dir = settings_.plugin_dir;
  reconcile.start_roster = settings_.plugins;
  reconcile.clock = &clock_;
  reconcile.reconcile_mu = &reconcile_mu_;
  // CheckAndStartMissing takes reconcile_mu_ itself, so this hook is for callers that do not hold
  // it yet.
  reconcile.hooks.reconcile_pass = [this](const std::string& t) { CheckAndStartMissing(t); };
  reconcile.hooks.stop_plugin = [this](const std::string& p) { return upgrader_->StopPlugin(p); };
  reconcile.hooks.live_roster = [this] { return Roster(); };
  reconcile.hooks.sweep_deferrals = [this](const std::vector<std::string>& roster) {
    deferrals_->engine().SweepDeferrals(roster);
  };
  // An evaluation error is passed on, false means no blocker was found and nothing was parked, and
  // true means the stop now waits in the deferral engine with its blocker.
  reconcile.hooks.defer_delisted_stop = [this](const std::string& p) -> core::Result<bool> {
    auto blocker = deferrals_->engine().EvaluateRestartBlocker(p);
    if (!blocker) return core::Unexpected(blocker.error());
    if (!*blocker) return false;
    deferrals_->engine().DeferDelistedStopWithBlocker(p, **blocker);
    return true;
  };
  // The bus is captured by value, so the shared pointer keeps it alive for as long as the hook
  // exists.
  reconcile.hooks.run_janitor = [this, bus] {
    JanitorOptions janitor{
        settings_.plugin_dir, [bus] { return configbridge::NewDBStore(*bus, kJanitorStoreCaller); },
        [this](const std::string& p) { return reconciler_->IsPluginRunning(p); }};
    JanitorRemovedPluginConfigs(janitor, log_);
  };
  reconciler_ = std::make_unique<RosterReconciler>(std::move(reconcile));
  deferrals_->SetForgetDelisted([this](const std::string& p) { reconciler_->ForgetDelisted(p); });
  // CheckAndStartMissing calls this hook without testing it, so an unset one is filled in before
  // the timers start.
  if (!after_repository_pass_) {
    after_repository_pass_ = [this](const std::string& t) {
      reconciler_->ReconcileAfterRepositoryPass(t);
    };
  }
  RepositoryCheckOptions check;
  check.fetcher = fetcher_.get();
  check.installer = installer_.get();
  check.upgrader = upgrader_.get();
  check.control = control_.get();
  check.log = log_;
  check.plugin_dir = settings_.plugin_dir;
  check.index_url = settings_.manifest_url;
  check.platform = options_.platform;
  check.public_key = options_.public_key;
  // The live roster, or the start-time one while the live one is empty.
  check.roster = [this] { return reconciler_->EffectiveAutostart(); };
  check.reconcile_running_not_desired = reconcile_running_not_desired_
                                            ? reconcile_running_not_desired_
                                            : deferrals_->ConversionHook();
  repository_ = std::make_unique<RepositoryCheck>(std::move(check));
  // The upgrader and the repository check each may take something from the deferral service and
  // are built after it, so it receives them here and not through its options.
  deferrals_->Bind(*control_, *upgrader_, *installer_, *repository_);

  RunStartupChecks(ctx);

  reconciler_->InitAutostartTracking();
  // Tasks may run from here on, so the parts and hooks they use must be in place above, and the
  // start-up checks must be over.
  reconciler_->StartListeners(ctx);
  timers_.Start(settings_.check_interval, settings_.upgrade_after_start,
                [this](const std::string& trigger) { CheckAndStartMissing(trigger); });
  deferrals_->Start();
  log_.Debug("plugin manager ready");
  return core::Error();
}

// Failures are logged and not returned, so Start goes on with what is on disk. The check and the
// repair each get a fresh timeout, and a check that ran out of time rules out the repair.
void PluginManagerModule::RunStartupChecks(const core::Context& ctx) {
  // No task exists yet, so nothing else can run a pass: no reconcile lock.
  bool unreachable = false;
  // Skipping leaves unreachable false, so incomplete installations are still looked for and
  // repaired below.
  if (settings_.upgrade_before_start == UpgradeBehavior::kSkip) {
    log_.Debug("skipping plugin check during startup", {{"reason", "upgrade_before_start=skip"}});
  } else {
    auto [bounded, cancel] = core::WithTimeout(ctx, options_.startup_check_timeout);
    core::Error err =
        repository_->CheckAndInstallPluginsWithBehavior(bounded, settings_.upgrade_before_start);
    cancel();
    if (err) {
      unreachable = EndedByContext(err);
      log_.Error("initial plugin check failed, continuing with existing plugins", {{"error", err}});
    }
  }

  std::vector<std::string> incomplete;
  // This walks the roster read from the settings; a live roster source is not consulted.
  for (const auto& plugin : settings_.plugins) {
    // Only names and versions that can name a folder are looked at.
    if (!pluginidentity::IsValidPart(plugin)) continue;
    const std::string folder = settings_.plugin_dir + "/" + plugin;
    // For a plugin foo whose pointer reads 1.2.0, the marker is looked for in
    // plugin_dir/foo/1.2.0. A missing or unparseable pointer gives no active version to judge, so
    // the plugin is not counted as incomplete.
    auto active = packagestore::ReadVersionPointer(folder, packagestore::kActiveVersionFile);
    if (!active || !packagestore::IsParseableVersion(*active)) continue;
    if (!packagestore::HasInstallComplete(folder + "/" + *active)) incomplete.push_back(plugin);
  }
  if (!incomplete.empty()) {
    if (unreachable) {
      log_.Warn("incomplete plugin reinstall deferred",
                {{"reason", "plugin repository was unreachable during discovery"},
                 {"action",
                  "incomplete installations remain inactive; restore repository connectivity and "
                  "retry"},
                 {"plugins", NameList(incomplete)}});
    } else {
      log_.Warn("incomplete plugin installations detected",
                {{"reason", "one or more plugin version directories lack the completion marker"},
                 {"action", "automatic reinstall is queued before plugin startup"},
                 {"plugins", NameList(incomplete)}});
      auto [bounded, cancel] = core::WithTimeout(ctx, options_.startup_check_timeout);
      // The repair is a whole repository check, not one limited to the listed plugins, and it uses
      // kUpgrade whatever upgrade_before_start says.
      core::Error err =
          repository_->CheckAndInstallPluginsWithBehavior(bounded, UpgradeBehavior::kUpgrade);
      cancel();
      if (err) log_.Error("failed to reinstall incomplete plugins", {{"error", err}});
    }
  }
  // Pruning comes last so that versions installed by the check or the repair are on disk when it
  // picks what to keep; it runs even when both failed.
  PrunePluginVersions(settings_.plugin_dir, kVersionsKept, log_);
}

void PluginManagerModule::CheckAndStartMissing(const std::string& trigger) {
  // Held to the end of the function, so no other holder of the lock can act between the repository
  // check and the hook that builds on its result.
  core::MutexLock lock(reconcile_mu_);
  log_.Debug("checking for plugin updates", {{"trigger", trigger}});
  // The background context keeps a pass independent of the context given to Start, and no start-up
  // timeout applies to it.
  if (core::Error err = repository_->CheckAndInstallPluginsWithBehavior(
          core::Context::Background(), UpgradeBehavior::kUpgrade)) {
    log_.Error("plugin upgrade check failed", {{"trigger", trigger}, {"error", err}});
  }
  // Runs after a failed check too, so the roster work does not depend on the repository answering.
  after_repository_pass_(trigger);
}

core::Error PluginManagerModule::Stop() {
  log_.Info("plugin manager stopping");
  // The timers go first, so a pass in progress can finish while the reconciler and deferral
  // service it uses are still up. The null tests below cover a Stop without a completed Start.
  timers_.Stop();
  if (reconciler_) reconciler_->StopListeners();
  if (deferrals_) deferrals_->Stop();
  log_.Info("plugin manager stopped");
  return core::Error();
}

core::RpcHandlerTable PluginManagerModule::GetRpcHandlers() {
  // The handler captures this, so the returned table must not be used after the module is gone.
  auto discover = [this](const core::RpcRequest& request) {
    // The table can be requested before Start has built the fetcher; such a call gets an error
    // result instead of a null dereference.
    if (!fetcher_) return core::RpcResult::Fail(core::Error("plugin manager is not started"));
    UpdateDiscoveryOptions o(log_);
    o.fetcher = fetcher_.get();
    o.index_url = settings_.manifest_url;
    o.plugin_dir = settings_.plugin_dir;
    if (!options_.public_key.empty()) o.public_key = options_.public_key;
    o.clock = &clock_;
    return HandlePluginUpdateDiscovery(request, o);
  };
  return {{kActionsExchange, {{kDiscoverPluginUpdatesMethod, discover}}}};
}

}  // namespace kelmoria::modules::plugin_manager
