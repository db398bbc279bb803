// What the plugin manager module runs for parked changes: the deferral
// engine, bound to the module's upgrader, installer and repository check;
// the restart gate its upgrades ask; the conversion its repository check
// hands on-demand targets to; and the idle and force-apply listeners.
//
// Life: made by the module's Start before its upgrader (so the upgrader
// can be given the gate), bound once the upgrader, installer and
// repository check exist, started after the module's own listener and
// stopped in its Stop. Records live in memory only. The engine's entry
// points that change records are called under the module's reconcile lock.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_SERVICE_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_SERVICE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "core/random.h"
#include "logging/logger.h"
#include "modules/plugin_manager/deferral/deferral.h"
#include "modules/plugin_manager/deferral/deferral_listeners.h"
#include "modules/plugin_manager/repository/repository.h"
#include "modules/plugin_manager/repository/repository_check.h"
#include "modules/plugin_manager/repository/upgrade.h"
#include "plugincontrol/client.h"

namespace kelmoria::modules::plugin_manager {

struct DeferralServiceOptions {
  std::shared_ptr<core::MessageBus> bus;
  std::string plugin_dir;
  core::Clock* clock = nullptr;         // none: the real clock
  core::Random* random = nullptr;       // none: ids from the cryptographic source
  std::string platform;                 // empty: the build's platform key
  core::Mutex* reconcile_mu = nullptr;  // the module's reconcile lock
  // The live roster, read at each idle sweep.
  std::function<std::vector<std::string>()> roster;
  // The plugin leaves the tracked roster names; unset: nothing to forget.
  std::function<void(const std::string&)> forget_delisted;
  logging::Logger log = logging::NewModuleLogger("agent-core:plugin-manager");
};

class DeferralService {
 public:
  explicit DeferralService(DeferralServiceOptions options);
  ~DeferralService() { Stop(); }
  DeferralService(const DeferralService&) = delete;
  DeferralService& operator=(const DeferralService&) = delete;

  // The engine is the restart gate; it outlives every user the module has.
  DeferralEngine& engine() { return *engine_; }

  // Binds the engine's stops, starts, downloads and look-ups to the
  // module's own; all must outlive the service.
  void Bind(const plugincontrol::ControlClient& control, Upgrader& upgrader,
            PackageInstaller& installer, const RepositoryCheck& repository);
  // The roster reconciliation's `forgetDelisted`; set before Start.
  void SetForgetDelisted(std::function<void(const std::string&)> forget) {
    o_.forget_delisted = std::move(forget);
  }
  // What the repository check calls for a running plugin whose latest
  // catalog version is on-demand.
  ReconcileRunningNotDesired ConversionHook();

  void Start();
  void Stop();

 private:
  DeferralHooks BoundHooks();

  DeferralServiceOptions o_;
  // Set by Bind before any engine call that needs them.
  const plugincontrol::ControlClient* control_ = nullptr;
  Upgrader* upgrader_ = nullptr;
  PackageInstaller* installer_ = nullptr;
  const RepositoryCheck* repository_ = nullptr;
  std::unique_ptr<DeferralEngine> engine_;
  std::unique_ptr<DeferralListeners> listeners_;
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_SERVICE_H_
