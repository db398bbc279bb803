/*
 * Keeps a registry of schedules in step with pushed documents and turns due ones into bus commands
 * and fired events. A database-ready event loads the stored fire times, then sets up config sync.
 * Apply rebuilds changed entries with their jobs and runs catch-up; Fire waits out the jitter,
 * records the time, publishes and queues a save. mu_ guards the registry and flags, and methods
 * ending in Locked expect it to be held. persist_mu_ is taken before mu_ and must not be requested
 * while mu_ is held.
 */
#include "modules/scheduler/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/store.h"
#include "core/duration.h"
#include "core/wait.h"
#include "logging/operational.h"
#include "sdk/configstore/config_store.h"

namespace kelmoria::modules::scheduler {
namespace {

// Shared by several log sites, so each skipped catch-up carries the same message and differs in
// its reason.
constexpr char kCatchUpSkipped[] = "schedule catch-up skipped";

// Falls back to "0.0.0" when the setting is missing, is not a string or is empty, so config sync
// gets a non-empty version.
std::string DeclaredVersion() {
  auto v = config::Get("agent.version");
  if (v) {
    if (const std::string* s = v->IfString(); s && !s->empty()) return *s;
  }
  return "0.0.0";
}

// Goes by the presence of run_at, not its text. A validated definition has exactly one of cron and
// run_at, so false means cron there.
bool IsOneTime(const ScheduleDefinition& d) { return d.run_at.has_value(); }

}  // namespace

// options.clock must be set, since it is dereferenced while the members are built.
SchedulerModule::SchedulerModule(SchedulerOptions options)
    : options_(options),
      clock_(*options.clock),
      logger_(logging::NewModuleLogger(kModuleName)),
      ready_(logger_, *options.clock) {}

// Stop does its work once, so destroying a module that was already stopped does nothing more.
SchedulerModule::~SchedulerModule() { (void)Stop(); }

// A failure leaves jobs_ empty, which Stop and DispatcherWakeups read as "never started".
core::Error SchedulerModule::Start(const core::Context& ctx, const std::string&,
                                   std::shared_ptr<core::MessageBus> bus,
                                   std::shared_ptr<const core::AgentConfigInterface>,
                                   std::shared_ptr<core::RpcManagerInterface>) {
  msg_bus_ = std::move(bus);
  logger_.Debug("starting scheduler module");
  // Created before the subscription below, because a ready event can lead to an Apply, and that
  // creates jobs.
  jobs_ = std::make_unique<JobScheduler>(clock_, logging::TaskStopReport(logger_));
  if (core::Error err = ready_.Start(
          ctx, *msg_bus_, [this](const std::string& frame) { ProcessReadyEvent(frame); })) {
    jobs_.reset();
    return err;
  }
  jobs_->Start();
  logger_.Debug(
      "scheduler module ready",
      {{"subscribed_events", logging::Value::List({logging::Value(DatabaseReadyPrefix())})}});
  return core::Error();
}

// The order matters: first wake the sleepers, then end the jobs, save, close the bridge, and join
// the tasks last. Concurrent callers wait in call_once until the first one has finished.
core::Error SchedulerModule::Stop() {
  std::call_once(stop_once_, [this] {
    if (!jobs_) return;  // never started
    logger_.Info("stopping scheduler module");
    // Wakes fires that sleep out their jitter and the pause between state reads; otherwise the
    // shutdown and joins below could last as long as a jitter.
    stop_.request_stop();
    if (core::Error err = jobs_->Shutdown())
      logger_.Error("failed to shut down job scheduler", {logging::Err(err)});
    // Passing true skips the save when the database never reported ready or the registry is empty,
    // so a stop does not wait on a store that is not there.
    PersistCurrentState(true);
    std::shared_ptr<configbridge::CoreBus> bridge;
    {
      // Setting the flag and copying the bridge under one lock pairs with ProcessReadyEvent:
      // either the bridge is seen here and closed, or that method sees stopping_ and gives up.
      // Close is called after the lock is released.
      core::WriterMutexLock lock(mu_);
      stopping_ = true;
      bridge = bus_bridge_;
    }
    // Closing the bridge first also cuts short an engine build under way on
    // the listener task.
    if (bridge) bridge->Close();
    ready_.Stop();
    tasks_.JoinAll();
    logger_.Info("scheduler module stopped");
  });
  return core::Error();
}

bool SchedulerModule::SyncInitialized() const {
  core::ReaderMutexLock lock(mu_);
  return sync_initialized_;
}

uint64_t SchedulerModule::DispatcherWakeups() const { return jobs_ ? jobs_->Wakeups() : 0; }

// ---------------------------------------------------------------------------
// Readiness and the engine.

void SchedulerModule::ProcessReadyEvent(const std::string& frame) {
  // Runs for each database-ready event. The setup is done until it succeeds once: after a failure
  // sync_initialized_ stays false, so the next event tries again.
  auto decoded = configbridge::DecodeBusMessage(frame);
  if (!decoded) {
    logger_.Debug("ready event rejected", {logging::Err(decoded.error())});
    return;
  }
  bool initialized = false;
  {
    // database_ready_ is set on a repeated event too, as it is what lets the saves after a fire
    // and at stop go ahead.
    core::WriterMutexLock lock(mu_);
    database_ready_ = true;
    initialized = sync_initialized_;
  }
  if (initialized) {
    logger_.Debug("config sync already initialized, skipping on database restart");
    return;
  }
  logger_.Debug("database is ready, initializing schedule config sync");
  // Done before the manager exists, so that documents arriving through it find the stored fire
  // times in the registry. Its result is not needed here: state_loaded_ carries it to the catch-up
  // and save code.
  PreloadRuntimeState();
  const std::string version = DeclaredVersion();
  std::shared_ptr<configbridge::CoreBus> bridge = configbridge::NewCoreBus(
      *msg_bus_, kModuleName, logger_,
      {.clock = &clock_, .accept_source = configbridge::FromPluginInstances(kPushSourcePlugin)});
  {
    core::WriterMutexLock lock(mu_);
    // Checked under the lock that publishes the bridge; past this point Stop can find the bridge
    // and close it.
    if (stopping_) return;
    bus_bridge_ = bridge;
  }
  // Undoes the published bridge after a failed setup, so the next ready event starts with a new
  // one. Close runs before mu_ is taken.
  auto fail = [&] {
    bridge->Close();
    core::WriterMutexLock lock(mu_);
    bus_bridge_.reset();
  };
  auto store = configbridge::NewDBStore(*msg_bus_, kModuleName);
  auto mgr = std::make_unique<configsync::Manager>(bridge, store, store, logger_, version, clock_);
  // The handler is registered before Initialize, so the manager knows the type by the time it
  // starts. The handler refers to this module, which must outlive the manager.
  if (core::Error err = mgr->Register(std::make_shared<SchedulerConfigHandler>(*this))) {
    logger_.Error("failed to register schedule config handler", {logging::Err(err)});
    fail();
    return;
  }
  if (core::Error err = mgr->Initialize()) {
    logger_.Error("failed to initialize schedule config sync", {logging::Err(err)});
    fail();
    return;
  }
  {
    // The manager and the flag change together, so sync_initialized_ is never seen as true without
    // a manager in place.
    core::WriterMutexLock lock(mu_);
    config_mgr_ = std::move(mgr);
    sync_initialized_ = true;
  }
  logger_.Debug("schedule config sync initialized", {{"declared_version", version}});
}

// ---------------------------------------------------------------------------
// Runtime state in the key-value store.

core::Result<std::string> SchedulerModule::LoadRuntimeState() {
  // Called without mu_ held, since the request may take up to kv_timeout and would block readers
  // and fires. An empty payload is a success and means that nothing is stored.
  core::RpcResult r = msg_bus_->Request(kKvExchange, "get", kModuleName,
                                        {{"namespace", kStateNamespace}, {"key", kStateKey}}, "",
                                        options_.kv_timeout);
  if (r.error) return core::Unexpected(r.error);
  return r.payload;
}

// Returns true once a read succeeds, even if the text is empty or cannot be parsed. On false,
// state_loaded_ stays unset and PersistCurrentState repeats the read before its first write.
bool SchedulerModule::PreloadRuntimeState() {
  // Zero or a negative setting still gives one attempt.
  const int attempts = std::max(1, options_.state_read_attempts);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto text = LoadRuntimeState();
    if (text) {
      core::WriterMutexLock lock(mu_);
      MergeStoredStateLocked(*text);
      return true;
    }
    logger_.Debug("failed to load runtime state from KV store",
                  {logging::Err(text.error()), {"attempt", attempt}});
    // There is no pause after the last attempt. A result of zero or more means that the stop token
    // ended the sleep, so the remaining attempts are dropped.
    if (attempt < attempts &&
        core::SleepForAny(clock_, options_.state_read_pause, {stop_.get_token()}) >= 0) {
      break;
    }
  }
  // Starting as if nothing had ever fired would fire every catch-up
  // schedule and then overwrite the times that are still stored.
  logging::LogDegradation(
      logger_, "schedule runtime state unavailable", "persisted runtime state could not be read",
      "catch-up is skipped for this start and the stored state is kept until a read succeeds",
      "failed to read schedule runtime state", core::Error("no read attempt succeeded"));
  return false;
}

// Brings stored fire times into the registry; other stored fields are not used, as definitions
// come from the pushed document and statuses are worked out again.
void SchedulerModule::MergeStoredStateLocked(const std::string& text) {
  // Set before the text is looked at: empty or unreadable text still counts as read, so later
  // saves go ahead and replace it.
  state_loaded_ = true;
  if (text.empty()) return;
  auto stored = DecodeActualConfig(text);
  if (!stored) {
    logging::LogDegradation(logger_, "schedule runtime state reset",
                            "persisted runtime state is invalid",
                            "inspect and repair the persisted schedule runtime state",
                            "failed to parse schedule runtime state", stored.error(),
                            {{"payload_size", static_cast<int64_t>(text.size())}});
    return;
  }
  for (ScheduleActualEntry& e : *stored) {
    // An entry that never fired has nothing to carry over.
    if (!e.last_fired_at) continue;
    const std::string& id = e.definition.schedule_id;
    auto it = registry_.find(id);
    if (it == registry_.end()) {
      // Once a document was applied, an id it does not name is gone.
      if (first_apply_done_) continue;
      // Holds the time until the first document arrives. Its empty hash matches no digest, so
      // ApplyDocument rebuilds the entry and carries the time over, or erases it when the document
      // does not name the id.
      RegistryEntry placeholder;
      // The id stays with the time, so a state written before the first
      // apply keeps it.
      placeholder.definition.schedule_id = id;
      placeholder.last_fired_at = e.last_fired_at;
      registry_.emplace(id, std::move(placeholder));
      continue;
    }
    // Fires recorded in memory while the stored state was unreadable are
    // newer than what was stored; the later time wins.
    std::optional<std::string>& mine = it->second.last_fired_at;
    auto theirs_at = ParseRfc3339(*e.last_fired_at);
    auto mine_at = mine ? ParseRfc3339(*mine) : core::Result<WallTime>();
    // A missing or unreadable time in memory gives way to the stored one. With 10:00 in memory, a
    // stored 09:00 is ignored and a stored 11:00 is taken; a stored time that does not parse
    // cannot replace a good one.
    if (!mine || !mine_at || (theirs_at && *theirs_at > *mine_at)) mine = e.last_fired_at;
  }
  logger_.Debug("runtime state preloaded from KV store");
}

// A failed write is only logged. The registry still holds the state, and the next save writes all
// of it again.
void SchedulerModule::PersistRuntimeState(const std::string& state) {
  core::RpcResult r =
      msg_bus_->Request(kKvExchange, "set", kModuleName,
                        {{"namespace", kStateNamespace}, {"key", kStateKey}, {"value", state}}, "",
                        options_.kv_timeout);
  if (r.error) {
    logging::LogDegradation(logger_, "schedule runtime state not persisted",
                            "runtime state storage request failed",
                            "verify database plugin availability and connectivity",
                            "failed to persist schedule runtime state", r.error);
    return;
  }
  logger_.Debug("runtime state persisted to KV store");
}

void SchedulerModule::PersistCurrentState(bool only_when_ready) {
  // Held through the read, the encoding and the write, so two saves cannot cross and leave the
  // older snapshot in the store. mu_ is released around the requests.
  core::MutexLock persist(persist_mu_);
  bool loaded = false;
  {
    core::ReaderMutexLock lock(mu_);
    // Apply passes false, so removing the last schedule still writes an empty list; otherwise the
    // store would keep the removed entries.
    if (only_when_ready && (!database_ready_ || registry_.empty())) return;
    loaded = state_loaded_;
  }
  // The first read failed earlier, so it is made up for here. Writing without it would lose fire
  // times that are still stored.
  if (!loaded) {
    auto text = LoadRuntimeState();
    if (!text) {
      logging::LogDegradation(
          logger_, "schedule runtime state not persisted",
          "persisted runtime state could not be read",
          "the stored state is kept; the write is tried again on the next occasion",
          "failed to read schedule runtime state before writing it", text.error());
      return;
    }
    core::WriterMutexLock lock(mu_);
    MergeStoredStateLocked(*text);
  }
  std::string state;
  {
    // The snapshot is taken after the merge, so it includes the stored times and fires recorded
    // during the read.
    core::ReaderMutexLock lock(mu_);
    state = EncodeActualConfig(BuildRuntimeStateLocked());
  }
  PersistRuntimeState(state);
}

std::string SchedulerModule::RuntimeState() const {
  core::ReaderMutexLock lock(mu_);
  return EncodeActualConfig(BuildRuntimeStateLocked());
}

// ---------------------------------------------------------------------------
// The configuration type.

core::Error SchedulerModule::Apply(std::string_view document) {
  bool first = false;
  {
    // Exactly one call sees first as true, even when calls overlap, so the full catch-up belongs
    // to a single document.
    core::WriterMutexLock lock(mu_);
    first = !first_apply_done_;
    first_apply_done_ = true;
  }
  // Only a document that cannot be decoded makes Apply fail. A refused definition becomes a
  // registry entry with a failed status and its error text.
  auto applied = ApplyDocument(document, first);
  if (!applied) return core::Wrap(applied.error(), "apply schedule config");
  PersistCurrentState(false);
  return core::Error();
}

std::string SchedulerModule::GetActual() const {
  core::ReaderMutexLock lock(mu_);
  // Shows definitions as the registry holds them: an empty timezone reads back as "UTC", and a
  // refused schedule as its id with empty fields.
  return EncodeScheduleConfig(BuildDesiredStateLocked());
}

core::Result<std::string> SchedulerModule::ApplyDocument(std::string_view document, bool first) {
  // Decoding comes before any change, so a document that cannot be read leaves registry and jobs
  // as they were.
  auto config = DecodeScheduleConfig(document);
  if (!config) return core::Unexpected(config.error());
  std::map<std::string, ScheduleDefinition> valid;
  std::map<std::string, std::string> failures;
  for (ScheduleDefinition& d : config->schedules) {
    if (core::Error err = ValidateSchedule(d)) {
      failures[d.schedule_id] = err.Message();
    } else if (valid.contains(d.schedule_id)) {
      // A repeated id ends up in both maps: the first definition is set up below, then the
      // failures loop removes its job and puts the failed entry in its place. The result is one
      // failed entry, not an arbitrary winner.
      failures[d.schedule_id] = "duplicate schedule_id";
    } else {
      // Filled in before hashing, so a definition with no timezone and the same one with "UTC"
      // have one digest and do not cause an update.
      if (d.timezone.empty()) d.timezone = "UTC";
      valid.emplace(d.schedule_id, std::move(d));
    }
  }

  // Held to the end, so readers and fires see the registry before or after the whole document,
  // never between.
  core::WriterMutexLock lock(mu_);
  for (auto it = registry_.begin(); it != registry_.end();) {
    // An id refused by the checks is not in valid either: its old entry and job go here, and it
    // returns below as a failed entry.
    if (valid.contains(it->first)) {
      ++it;
      continue;
    }
    logger_.Info("removing schedule", {{"schedule_id", it->first}});
    if (it->second.job_id) {
      RemoveJobLocked(it->first, *it->second.job_id, "schedule removal incomplete",
                      "scheduler job could not be removed", "failed to remove scheduler job");
    }
    it = registry_.erase(it);
  }

  // One reading for the whole document, so all run_at times are judged against the same moment.
  const WallTime now = clock_.Now();
  for (auto& [id, d] : valid) {
    const std::string hash = HashDefinition(d);
    RegistryEntry entry;
    auto old = registry_.find(id);
    if (old != registry_.end()) {
      // An unchanged definition keeps its job, status and times, so pushing the document again
      // does not revive a one-time schedule that has fired.
      if (old->second.hash == hash) continue;
      logger_.Info("updating schedule", {{"schedule_id", id}});
      if (old->second.job_id) {
        RemoveJobLocked(id, *old->second.job_id, "schedule update may retain a stale execution",
                        "previous scheduler job could not be removed",
                        "failed to remove previous scheduler job");
      }
      // Without this, an edited schedule would look as if it had never fired, and catch-up would
      // fire it again.
      entry.last_fired_at = old->second.last_fired_at;
    } else {
      logger_.Info("adding schedule", {{"schedule_id", id}});
    }
    entry.definition = d;
    entry.hash = hash;
    entry.status = kStatusActive;
    if (!d.enabled) {
      entry.status = kStatusDisabled;
    } else if (auto at = IsOneTime(d) ? ParseRfc3339(*d.run_at) : core::Result<WallTime>();
               IsOneTime(d) && at && *at < now) {
      // A past one-time schedule gets no job. With run_at 10:00 and now 10:05 it expires, or with
      // catch_up stays active for the catch-up step below. A run_at equal to now is not past and
      // still gets a job.
      entry.status = d.catch_up ? kStatusActive : kStatusExpired;
    } else if (IsOneTime(d) && one_time_in_flight_.contains(id)) {
      // Its fire is under way (waiting out its jitter) and records it: a
      // new job would fire the one-time schedule a second time.
    } else if (auto job = CreateJob(d); !job) {
      // Validation does not judge the cron expression, so "not cron" is first refused here and
      // shows up as this entry's status and error.
      entry.status = kStatusFailedCronParse;
      entry.error = job.error().Message();
      logger_.Error("scheduler refused schedule job",
                    {{"schedule_id", id}, logging::Err(job.error())});
    } else {
      entry.job_id = *job;
    }
    registry_[id] = std::move(entry);
  }

  for (auto& [id, text] : failures) {
    auto old = registry_.find(id);
    // After the removal loop above, an entry is still found here only for an id that was also in
    // valid, that is, a repeated one.
    if (old != registry_.end() && old->second.job_id) {
      RemoveJobLocked(id, *old->second.job_id, "schedule update may retain a stale execution",
                      "previous scheduler job could not be removed",
                      "failed to remove previous scheduler job");
    }
    RegistryEntry entry;
    entry.definition.schedule_id = id;
    // The status is picked from the error text: "invalid timezone ..." gives failed_timezone,
    // while other refusals, even "action is required", give failed_cron_parse. Rewording
    // validation errors can change the status.
    entry.status =
        text.find("timezone") != std::string::npos ? kStatusFailedTimezone : kStatusFailedCronParse;
    entry.error = text;
    // The new entry has no hash, so a corrected definition is always treated as changed and set up
    // again.
    registry_[id] = std::move(entry);
  }

  // Cron catch-up belongs to the first document after a start. Later documents catch up one-time
  // schedules only, so editing a cron schedule does not fire it at once.
  if (first) {
    RunCatchUpLocked();
  } else {
    CatchUpPastDueRunAtLocked();
  }
  return EncodeActualConfig(BuildRuntimeStateLocked());
}

void SchedulerModule::RemoveJobLocked(const std::string& id, const std::string& job_id,
                                      std::string_view message, std::string_view reason,
                                      std::string_view detail) {
  // A failure is logged and goes no further: the callers replace or erase the entry either way, so
  // the registry forgets this job id.
  if (core::Error err = jobs_->RemoveJob(job_id)) {
    logging::LogDegradation(logger_, message, reason,
                            "inspect the schedule and remove any stale execution", detail, err,
                            {{"schedule_id", id}});
  }
}

core::Result<std::string> SchedulerModule::CreateJob(const ScheduleDefinition& d) {
  // The source travels with the fire into its log lines and its event.
  const std::string source = IsOneTime(d) ? kSourceOneTime : kSourceCron;
  // The definition is copied, so a fire already under way finishes with the values its job was
  // made with, even if the entry is updated or removed meanwhile.
  JobScheduler::Task task = [this, source, d](std::stop_token stop) { Fire(source, d, stop); };
  JobScheduler::JobOptions options{.tags = {d.schedule_id}, .singleton = true};
  core::Result<std::string> job;
  if (!d.cron.empty()) {
    // The zone goes in front of the expression, as in "TZ=Europe/Berlin 0 * * * *". ApplyDocument
    // has already replaced an empty timezone with "UTC".
    job = jobs_->NewCronJob(fmt::format("TZ={} {}", d.timezone, d.cron), std::move(task),
                            std::move(options));
  } else {
    if (!d.run_at) return core::Unexpected(core::Error("neither cron nor run_at set"));
    auto at = ParseRfc3339(*d.run_at);
    if (!at) return core::Unexpected(core::Wrapf(at.error(), "invalid run_at {:?}", *d.run_at));
    // The zone is loaded only to refuse an unknown name. The moment comes from run_at's own
    // offset: 10:00:00+01:00 is 09:00 UTC whatever the timezone says.
    if (auto zone = LoadZone(d.timezone); !zone) {
      return core::Unexpected(core::Wrapf(zone.error(), "invalid timezone {:?}", d.timezone));
    }
    job = jobs_->NewOneTimeJob(*at, std::move(task), std::move(options));
  }
  if (!job) return core::Unexpected(core::Wrap(job.error(), "failed to create scheduler job"));
  return job;
}

ScheduleConfig SchedulerModule::BuildDesiredStateLocked() const {
  ScheduleConfig config;
  // The registry is a map: already in ascending byte order of the ids.
  for (const auto& [id, entry] : registry_) config.schedules.push_back(entry.definition);
  return config;
}

std::vector<ScheduleActualEntry> SchedulerModule::BuildRuntimeStateLocked() const {
  std::map<std::string, WallTime> next_runs;
  // Before Start, or after a failed one, there are no jobs and the entries are listed without a
  // next time.
  if (jobs_) {
    for (const JobScheduler::JobInfo& job : jobs_->Jobs()) {
      if (job.next_run) next_runs.emplace(job.id, *job.next_run);
    }
  }
  std::vector<ScheduleActualEntry> out;
  out.reserve(registry_.size());
  for (const auto& [id, entry] : registry_) {
    ScheduleActualEntry e{entry.definition, entry.status, entry.last_fired_at, std::nullopt,
                          entry.error};
    // Disabled, expired, fired and failed entries have no job, so they get no next_fire_at.
    if (entry.job_id) {
      if (auto next = next_runs.find(*entry.job_id); next != next_runs.end()) {
        e.next_fire_at = FormatRfc3339(next->second);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Firing.

void SchedulerModule::Fire(const std::string& source, const ScheduleDefinition& d,
                           std::stop_token stop) {
  const std::string& id = d.schedule_id;
  if (IsOneTime(d)) {
    // Marks the fire before its jitter wait, so an Apply in that time does not create a second
    // job. For a catch-up fire the id is already in the set and inserting it again changes
    // nothing.
    core::WriterMutexLock lock(mu_);
    one_time_in_flight_.insert(id);
  }
  std::optional<core::Duration> waited;
  if (!d.jitter.empty()) {
    auto max = core::ParseDuration(d.jitter);
    // A zero or negative jitter, such as the "-5s" validation lets through, means firing at once.
    if (max && *max > core::Duration::zero()) {
      const core::Duration delay(
          static_cast<int64_t>(options_.random->Uniform(static_cast<uint64_t>(max->count()))));
      logger_.Info("applying jitter before fire", {{"schedule_id", id},
                                                   {"jitter", core::FormatDuration(delay)},
                                                   {"jitter_max", core::FormatDuration(*max)}});
      // Listens to the caller's stop token and the module's own, as fires run both as scheduler
      // jobs and as tasks.
      if (core::SleepForAny(clock_, delay, {stop, stop_.get_token()}) >= 0) {
        // The module is stopping: the fire is dropped, not recorded.
        logger_.Info("schedule fire dropped at stop", {{"schedule_id", id}, {"source", source}});
        core::WriterMutexLock lock(mu_);
        // Neither a time nor "fired" was recorded, so a one-time schedule with catch_up stays due
        // for the next start.
        one_time_in_flight_.erase(id);
        return;
      }
      waited = delay;
    }
  }

  // Read after the jitter, so it is the real fire time. The same text goes into the registry, the
  // command's headers and the event.
  const std::string fired_at = FormatRfc3339(clock_.Now());
  // Action "run" on plugin "p" gives the topic "run_p".
  const std::string topic = d.action + "_" + d.plugin_name;
  logger_.Info("schedule fired", {{"schedule_id", id}, {"topic", topic}, {"source", source}});

  std::string payload;
  if (!d.payload.empty()) {
    auto decoded = sdk::Base64Decode(d.payload);
    if (decoded) {
      payload = std::move(*decoded);
    } else {
      // A payload that cannot be decoded does not stop the fire; the command goes out with an
      // empty one.
      logger_.Warn("schedule payload omitted",
                   {{"schedule_id", id},
                    {"reason", "payload was not valid base64"},
                    {"action", "dispatched command with empty payload"}});
      logger_.Debug("schedule payload decode failed",
                    {{"schedule_id", id}, logging::Err(decoded.error())});
    }
  }

  {
    // The mark is cleared and the fire recorded under one lock. In a gap between the two, an Apply
    // could see a schedule neither in flight nor fired and fire it again.
    core::WriterMutexLock lock(mu_);
    one_time_in_flight_.erase(id);
    // The schedule may have been removed during the jitter. Then there is nothing to record, but
    // the command is still sent.
    if (auto it = registry_.find(id); it != registry_.end()) {
      it->second.last_fired_at = fired_at;
      if (IsOneTime(d)) {
        it->second.status = kStatusFired;
        it->second.job_id.reset();
      }
    }
  }

  // Comes after the recording, outside mu_. A failed publish is logged and not repeated: the
  // schedule still counts as fired.
  if (core::Error err = msg_bus_->Publish(
          kOnDemandExchange, topic, kCommandSource,
          {{"bus_source", kModuleName}, {"schedule_id", id}, {"bus_timestamp", fired_at}},
          payload)) {
    logger_.Error("failed to publish schedule command",
                  {{"schedule_id", id}, {"topic", topic}, logging::Err(err)});
  }

  nlohmann::ordered_json event = {{"schedule_id", id},
                                  {"plugin_name", d.plugin_name},
                                  {"action", d.action},
                                  {"fired_at", fired_at},
                                  {"source", source}};
  // Present only when a jitter wait took place, so a missing key means the fire was not delayed.
  if (waited) event["jitter_applied"] = core::FormatDuration(*waited);
  // The replace handler substitutes invalid UTF-8 in ids or names; the library's default would
  // throw out of the fire.
  if (core::Error err = msg_bus_->Publish(
          kEventExchange, kFiredTopic, kModuleName, {},
          event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))) {
    logger_.Error("failed to publish fire event", {{"schedule_id", id}, logging::Err(err)});
  }

  // Saved in a task of its own, so the fire does not wait for the key-value requests or for
  // another save holding persist_mu_.
  if (core::Error err =
          tasks_.Spawn("sch-persist", [this](std::stop_token) { PersistCurrentState(true); })) {
    logger_.Error("failed to persist scheduler state", {{"schedule_id", id}, logging::Err(err)});
  }
}

// Catch-up calls this with mu_ held, and Fire takes mu_ itself, so a direct call would deadlock.
// The definition is copied because the caller's reference points into the registry.
bool SchedulerModule::FireAsync(const std::string& source, const ScheduleDefinition& d) {
  if (core::Error err = tasks_.Spawn(
          "sch-fire", [this, source, d](std::stop_token stop) { Fire(source, d, stop); })) {
    logger_.Error("failed to fire schedule", {{"schedule_id", d.schedule_id}, logging::Err(err)});
    return false;
  }
  return true;
}

void SchedulerModule::RunCatchUpLocked() {
  // With the times unknown, each catch-up schedule would look as if it had never fired.
  if (!state_loaded_) {
    logging::LogDegradation(logger_, kCatchUpSkipped, "persisted runtime state could not be read",
                            "catch-up runs again at the next start",
                            "catch-up skipped for this start",
                            core::Error("the stored last-fired times are unknown"));
    return;
  }
  for (auto& [id, entry] : registry_) {
    const ScheduleDefinition& d = entry.definition;
    // The status check leaves out expired, fired and failed entries; disabled ones are out
    // already.
    if (!d.catch_up || !d.enabled || entry.status != kStatusActive) continue;
    if (IsOneTime(d)) {
      CatchUpRunAtLocked(id, entry);
    } else {
      CatchUpCronLocked(id, entry);
    }
  }
}

void SchedulerModule::CatchUpPastDueRunAtLocked() {
  // Without the stored times a one-time schedule that fired before the
  // restart would look as if it never had.
  if (!state_loaded_) return;
  for (auto& [id, entry] : registry_) {
    const ScheduleDefinition& d = entry.definition;
    // Entries with a future run_at also get this far; CatchUpRunAtLocked turns them away.
    if (d.catch_up && d.enabled && entry.status == kStatusActive && IsOneTime(d))
      CatchUpRunAtLocked(id, entry);
  }
}

void SchedulerModule::CatchUpCronLocked(const std::string& id, const RegistryEntry& entry) {
  const ScheduleDefinition& d = entry.definition;
  // No recorded time counts as missed, so a new cron schedule with catch_up in the first document
  // fires at once, whatever its expression says.
  if (!entry.last_fired_at) {
    logger_.Info("catch-up firing schedule (never fired)", {{"schedule_id", id}});
    FireAsync(kSourceCatchUp, d);
    return;
  }
  auto last = ParseRfc3339(*entry.last_fired_at);
  if (!last) {
    logging::LogDegradation(logger_, kCatchUpSkipped, "last-fired timestamp is invalid",
                            "correct the persisted schedule runtime state",
                            "failed to parse schedule last-fired timestamp", last.error(),
                            {{"schedule_id", id}, {"last_fired_at", *entry.last_fired_at}});
    return;
  }
  absl::TimeZone zone = LoadZone(d.timezone).value_or(absl::UTCTimeZone());
  auto cron = CronSchedule::ParseStrict(d.cron, zone);
  if (!cron) {
    logging::LogDegradation(logger_, kCatchUpSkipped, "cron expression is invalid",
                            "correct the schedule definition",
                            "failed to parse schedule cron expression", cron.error(),
                            {{"schedule_id", id}, {"cron", d.cron}});
    return;
  }
  // Only the first run after the last fire is looked at, so a long gap gives one fire. For "0 * *
  // * *" last fired at 08:00:05, it is 09:00: at 10:30 that is past and fires once, though 10:00
  // was missed too. Last fired at 10:00:05, it is 11:00 and nothing happens.
  std::optional<WallTime> missed = cron->Next(*last);
  if (missed && *missed < clock_.Now()) {
    logger_.Info("catch-up firing schedule", {{"schedule_id", id},
                                              {"last_fired_at", FormatRfc3339(*last)},
                                              {"missed_window", FormatRfc3339(*missed)}});
    FireAsync(kSourceCatchUp, d);
  }
}

void SchedulerModule::CatchUpRunAtLocked(const std::string& id, RegistryEntry& entry) {
  const ScheduleDefinition& d = entry.definition;
  // Callers must pass a one-time schedule, since run_at is dereferenced unchecked.
  auto at = ParseRfc3339(*d.run_at);
  const WallTime now = clock_.Now();
  // A run_at equal to now is not yet past due, matching the test in ApplyDocument. Any recorded
  // fire time rules out a catch-up, even if run_at was edited afterwards.
  if (!at || now <= *at || entry.last_fired_at) return;
  // A job of its own, or a fire already under way, fires it.
  if (entry.job_id || one_time_in_flight_.contains(id)) return;
  logger_.Info("catch-up firing one-time schedule", {{"schedule_id", id}, {"run_at", *d.run_at}});
  // The fire itself records the time and the status "fired" once it has
  // happened: a fire dropped at stop (during its jitter) must stay due for
  // the next start. Until then the in-flight mark keeps later applies from
  // firing it again.
  one_time_in_flight_.insert(id);
  // If no task could be started, the mark is taken back; left in place, it would block this
  // schedule in later applies.
  if (!FireAsync(kSourceCatchUp, d)) one_time_in_flight_.erase(id);
}

}  // namespace kelmoria::modules::scheduler
