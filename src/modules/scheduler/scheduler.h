// The scheduler module: fires plugin actions on cron and one-time
// schedules that the backend pushes as the configuration type
// "agent.schedules".
//
// It waits for the "database" plugin's first readiness, restores the
// schedules' last-fired times from the plugin's key-value store, then builds
// the configuration-sync engine for its one type. A schedule that comes due
// is fired: after an optional random delay its action goes out as an
// on-demand command on "api.v1.ondemand", the fire is announced as
// "schedule.fired" on "scheduler.v1.event", and the runtime state of every
// schedule is written back to the key-value store. The first application of
// a schedules document after start catches up on runs missed while the
// agent was down, at most once per schedule.
//
// Stored last-fired times are never overwritten blindly: when the stored
// state cannot be read at start (after a few tries), catch-up is skipped for
// this start and nothing is written until a later read succeeds; that read's
// times are then merged with the ones in memory (the later one wins).
//
// A fire's random delay ends when the module stops; that fire is dropped
// and not recorded, so a stop never waits out a long jitter.
//
// Threads: Start and Stop come from the host; Validate, Apply and GetActual
// from the engine's tasks (one call at a time, as the engine
// guarantees); fires run on the job scheduler's run tasks and on catch-up
// tasks of the module. `mu_` guards the registry and is never held across a
// bus request or a jitter delay.
#ifndef KELMORIA_MODULES_SCHEDULER_SCHEDULER_H_
#define KELMORIA_MODULES_SCHEDULER_SCHEDULER_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "configbridge/core_bus.h"
#include "core/clock.h"
#include "core/module.h"
#include "core/mutex.h"
#include "core/random.h"
#include "core/task_group.h"
#include "logging/logger.h"
#include "logging/operational.h"
#include "modules/common/database_ready.h"
#include "modules/scheduler/job_scheduler.h"
#include "modules/scheduler/schedule_config.h"
#include "sdk/configsync/handler.h"
#include "sdk/configsync/manager.h"

namespace kelmoria::modules::scheduler {

inline constexpr char kModuleName[] = "agent-core:scheduler";
inline constexpr char kOnDemandExchange[] = "api.v1.ondemand";
inline constexpr char kCommandSource[] = "scheduler";
inline constexpr char kEventExchange[] = "scheduler.v1.event";
inline constexpr char kFiredTopic[] = "schedule.fired";
inline constexpr char kKvExchange[] = "database.v1.kv";
inline constexpr char kStateNamespace[] = "scheduler";
inline constexpr char kStateKey[] = "runtime-state";
// Only this plugin's pushes reach the engine: the backend's one path in.
inline constexpr char kPushSourcePlugin[] = "api-gateway";

// Where a fire comes from.
inline constexpr char kSourceCron[] = "cron";
inline constexpr char kSourceOneTime[] = "one_time";
inline constexpr char kSourceCatchUp[] = "catch_up";

struct SchedulerOptions {
  core::Clock* clock = &core::RealClock();
  core::Random* random = &core::DefaultRandom();
  // Each key-value request is bounded by this.
  std::chrono::nanoseconds kv_timeout = std::chrono::seconds(5);
  // Reads of the stored state at start, and the pause between two.
  int state_read_attempts = 3;
  std::chrono::nanoseconds state_read_pause = std::chrono::seconds(1);
};

class SchedulerModule : public core::Module {
 public:
  explicit SchedulerModule(SchedulerOptions options = {});
  ~SchedulerModule() override;
  SchedulerModule(const SchedulerModule&) = delete;
  SchedulerModule& operator=(const SchedulerModule&) = delete;

  std::string Name() const override { return kModuleName; }
  // Fails only when the ready subscription cannot be set up.
  core::Error Start(const core::Context& ctx, const std::string& name,
                    std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  // Once; always succeeds.
  core::Error Stop() override;

  // The handler's operations (SchedulerConfigHandler forwards to them).
  // Apply fails only for a document that is not JSON of the right shape:
  // "apply schedule config: <cause>".
  core::Error Apply(std::string_view document);
  // The applied definitions sorted by id, {"schedules":[...]}.
  std::string GetActual() const;

  // The runtime-state document as it would be stored now.
  std::string RuntimeState() const;
  bool SyncInitialized() const;
  // The job scheduler's dispatcher wake-ups, for measurements.
  uint64_t DispatcherWakeups() const;

 private:
  struct RegistryEntry {
    ScheduleDefinition definition;
    std::string hash;  // empty for failure entries and placeholders
    std::optional<std::string> last_fired_at;
    std::string status;
    std::string error;
    std::optional<std::string> job_id;
  };

  void ProcessReadyEvent(const std::string& frame);
  // Reads with retries; false when no read succeeded.
  bool PreloadRuntimeState();
  core::Result<std::string> LoadRuntimeState();
  // Takes the stored last-fired times into the registry; `mu_` held (write).
  void MergeStoredStateLocked(const std::string& text) KELMORIA_REQUIRES(mu_);
  // Builds the state now and writes it, unless `only_when_ready` and the
  // database was never ready or nothing is registered.
  void PersistCurrentState(bool only_when_ready);
  void PersistRuntimeState(const std::string& state);

  core::Result<std::string> ApplyDocument(std::string_view document, bool first);
  core::Result<std::string> CreateJob(const ScheduleDefinition& definition);
  void RemoveJobLocked(const std::string& id, const std::string& job_id, std::string_view message,
                       std::string_view reason, std::string_view detail) KELMORIA_REQUIRES(mu_);
  ScheduleConfig BuildDesiredStateLocked() const KELMORIA_REQUIRES_SHARED(mu_);
  std::vector<ScheduleActualEntry> BuildRuntimeStateLocked() const KELMORIA_REQUIRES_SHARED(mu_);

  void Fire(const std::string& source, const ScheduleDefinition& definition, std::stop_token stop);
  // False when its task could not be started (logged); the fire did not happen.
  bool FireAsync(const std::string& source, const ScheduleDefinition& definition);
  void RunCatchUpLocked() KELMORIA_REQUIRES(mu_);
  void CatchUpPastDueRunAtLocked() KELMORIA_REQUIRES(mu_);
  void CatchUpCronLocked(const std::string& id, const RegistryEntry& entry) KELMORIA_REQUIRES(mu_);
  void CatchUpRunAtLocked(const std::string& id, RegistryEntry& entry) KELMORIA_REQUIRES(mu_);

  const SchedulerOptions options_;
  core::Clock& clock_;
  const logging::Logger logger_;
  std::shared_ptr<core::MessageBus> msg_bus_;
  std::unique_ptr<JobScheduler> jobs_;  // made by Start
  DatabaseReadyListener ready_;
  std::stop_source stop_;  // raised by Stop; ends jitter delays
  std::once_flag stop_once_;
  // Serialises the runtime-state writes, so that a state built earlier is
  // never written after one built later. Taken before mu_.
  core::Mutex persist_mu_ KELMORIA_ACQUIRED_BEFORE(mu_);

  // Guards the fields below up to tasks_. The job scheduler's own lock is
  // taken under it (adding, removing and listing jobs), never around it.
  mutable core::SharedMutex mu_;
  std::map<std::string, RegistryEntry> registry_ KELMORIA_GUARDED_BY(mu_);
  // One-time schedules whose fire has begun and not yet been recorded:
  // catch-up leaves them alone, so a jitter delay never lets them fire twice.
  std::set<std::string> one_time_in_flight_ KELMORIA_GUARDED_BY(mu_);
  bool database_ready_ KELMORIA_GUARDED_BY(mu_) = false;
  // A read of the stored state succeeded in this process.
  bool state_loaded_ KELMORIA_GUARDED_BY(mu_) = false;
  std::unique_ptr<configsync::Manager> config_mgr_ KELMORIA_GUARDED_BY(mu_);
  std::shared_ptr<configbridge::CoreBus> bus_bridge_ KELMORIA_GUARDED_BY(mu_);
  bool sync_initialized_ KELMORIA_GUARDED_BY(mu_) = false;
  bool first_apply_done_ KELMORIA_GUARDED_BY(mu_) = false;
  bool stopping_ KELMORIA_GUARDED_BY(mu_) = false;

  // Catch-up fires and runtime-state writes; declared last so that it is
  // joined first.
  core::TaskGroup tasks_{logging::TaskStopReport(logger_)};
};

// The engine's handler of "agent.schedules", bound to its module.
class SchedulerConfigHandler : public configsync::Handler {
 public:
  explicit SchedulerConfigHandler(SchedulerModule& scheduler) : scheduler_(scheduler) {}
  std::string Type() const override { return kScheduleConfigType; }
  core::Error Validate(std::string_view document) override {
    return ValidateScheduleDocument(document);
  }
  core::Error Apply(std::string_view document) override { return scheduler_.Apply(document); }
  std::string Schema() const override { return ScheduleSchema(); }
  core::Result<std::optional<std::string>> GetActual() override { return scheduler_.GetActual(); }

 private:
  SchedulerModule& scheduler_;
};

}  // namespace kelmoria::modules::scheduler

#endif  // KELMORIA_MODULES_SCHEDULER_SCHEDULER_H_
