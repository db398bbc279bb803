/*
 * Builds the deferral engine and connects it to the rest of the plugin manager through hooks. The
 * engine exists from construction, so it can be handed out before the parts its hooks call; Bind
 * supplies those later. Each hook looks up its target when called, not when made, and has a
 * fallback answer for an unset one. Start puts the listeners on top of the engine, and Stop takes
 * them away while the engine and its records stay.
 */
#include "modules/plugin_manager/deferral/deferral_service.h"

#include "modules/plugin_manager/repository/runtime_lookup.h"

namespace kelmoria::modules::plugin_manager {
namespace {

constexpr std::chrono::seconds kLookupTimeout{10};

// Lets a stop, start or download requested before Bind fail as an ordinary error instead of
// dereferencing a null pointer.
core::Error NotBound() { return core::Error("plugin manager deferrals are not bound yet"); }

}  // namespace

DeferralService::DeferralService(DeferralServiceOptions options) : o_(std::move(options)) {
  DeferralOptions e;
  e.bus = o_.bus;
  e.plugin_dir = o_.plugin_dir;
  e.clock = o_.clock;
  e.random = o_.random;
  e.platform = o_.platform;
  e.log = o_.log;
  engine_ = std::make_unique<DeferralEngine>(std::move(e), BoundHooks());
  engine_->InitDeferralTracking();
}

void DeferralService::Bind(const plugincontrol::ControlClient& control, Upgrader& upgrader,
                           PackageInstaller& installer, const RepositoryCheck& repository) {
  control_ = &control;
  upgrader_ = &upgrader;
  installer_ = &installer;
  repository_ = &repository;
}

DeferralHooks DeferralService::BoundHooks() {
  DeferralHooks h;
  h.running_version = [this](const std::string& p) -> std::optional<std::string> {
    // An empty result covers a failed look-up as well as a plugin that is not running, so it
    // proves no stop.
    if (!repository_) return std::nullopt;
    RunningVersion v = repository_->GetRunningPluginVersion(p);
    if (v.state != Running::kYes) return std::nullopt;
    return v.version;
  };
  // A look-up that fails says nothing: counting it as "not running" would
  // call a parked removal done, or a stop confirmed, while the plugin may
  // still run.
  h.is_running = [this](const std::string& p) {
    if (!control_) return true;
    return LookUpRunningPlugin(*control_, p, kLookupTimeout).state != Running::kNo;
  };
  h.stop_plugin = [this](const std::string& p) {
    return upgrader_ ? upgrader_->StopPlugin(p) : NotBound();
  };
  h.start_version_with_rollback = [this](const std::string& p, const std::string& target,
                                         const std::string& fallback) {
    return upgrader_ ? upgrader_->StartVersionWithRollback(p, target, fallback) : NotBound();
  };
  h.forget_delisted = [this](const std::string& p) {
    // Read from the options at call time, so a function set after construction still takes effect.
    if (o_.forget_delisted) o_.forget_delisted(p);
  };
  h.download_version = [this](const std::string& p, const std::string& v,
                              const packagestore::RepoVersion& entry, const std::string& dir) {
    return installer_ ? installer_->DownloadVersionToDir(p, v, entry, dir) : NotBound();
  };
  return h;
}

ReconcileRunningNotDesired DeferralService::ConversionHook() {
  return [this](const std::string& plugin, const std::string& running, const std::string& target,
                const packagestore::RepoVersion& entry) {
    // The entry is passed by address and need only live for this call; the final argument demands
    // an on-demand target.
    return engine_->ReconcileRunningNotDesired(plugin, running, target, &entry, true);
  };
}

void DeferralService::Start() {
  if (listeners_ || !o_.bus || !o_.reconcile_mu) return;
  DeferralListenerOptions l;
  l.bus = o_.bus;
  l.engine = engine_.get();
  l.reconcile_mu = o_.reconcile_mu;
  l.roster = o_.roster;
  l.clock = o_.clock;
  l.log = o_.log;
  listeners_ = std::make_unique<DeferralListeners>(std::move(l));
  listeners_->Start();
}

void DeferralService::Stop() {
  // Waits for a sweep in progress, which takes the reconcile lock, so a caller holding that lock
  // would deadlock.
  if (listeners_) listeners_->Stop();
  listeners_.reset();
}

}  // namespace kelmoria::modules::plugin_manager
