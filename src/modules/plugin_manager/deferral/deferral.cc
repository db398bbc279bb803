/*
 * Parks a plugin restart or stop that would interrupt a busy workload and carries it out later.
 * MaybeDeferUpgrade and DeferDelistedStop ask EvaluateRestartBlocker for a busy plugin and, if
 * there is one, store a PendingDeferral; SweepDeferrals examines the stored records again, and
 * ApplyDeferral does the stop and start through the hooks. mu_ guards the records, the unconfirmed
 * status clears and the last forced ids. It is released before bus requests and hooks, so those
 * work on copies. A copy counts only while its deferral_id equals the stored one, which is checked
 * again before a record is changed or applied.
 */
#include "modules/plugin_manager/deferral/deferral.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "buildinfo/platform_key.h"
#include "core/civil_time.h"
#include "logging/operational.h"
#include "modules/plugin_manager/repository/capability_graph.h"
#include "packagestore/version.h"
#include "plugincontrol/client.h"
#include "plugincontrol/names.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_manager {
namespace {

// Limit in bytes, not characters, for the detail text in the status sent to the runtime. The log
// lines carry the full detail.
constexpr size_t kDetailBytes = 80;

using pluginidentity::Quote;

// UTF-8 continuation bytes have the top bits 10: 0xA9 & 0xC0 gives 0x80 and matches, while the
// lead byte 0xC3 gives 0xC0 and does not.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The graph maps a plugin to the providers it needs, so dependents are found by repeating passes
// until one adds nothing. With a needing b, b needing c, and c given, pass one adds b, pass two
// adds a and pass three ends the loop. A cycle cannot keep it running, since each further pass
// needs a new node.
std::vector<std::string> ReverseDependencyClosure(
    const std::map<std::string, std::vector<std::string>>& graph, const std::string& plugin) {
  std::set<std::string> closure{plugin};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [node, providers] : graph) {
      if (closure.contains(node)) continue;
      if (std::any_of(providers.begin(), providers.end(),
                      [&](const std::string& p) { return closure.contains(p); })) {
        closure.insert(node);
        grew = true;
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& name : closure) {
    // The starting plugin is in the closure even when the graph does not know it. Dropping it here
    // keeps a plugin that is not running from being asked for its workload.
    if (graph.contains(name)) out.push_back(name);
  }
  return out;
}

std::string DeadlineLogValue(const PendingDeferral& d) {
  // The flag is tested before the deadline because a record can have both: a deadline set by an
  // earlier capped blocker is kept while an uncapped one holds the change.
  if (d.uncapped_blocked || !d.deadline) return "uncapped";
  std::time_t t = std::chrono::system_clock::to_time_t(*d.deadline);
  const std::tm tm = core::UtcTm(t);
  char buf[32];
  // The text takes 20 characters for a four-digit year, plus the terminator, so it fits the
  // buffer. Fractions of a second are not shown.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Cuts to at most max bytes without splitting a character. With max 2, the three bytes 61 C3 A9
// are cut at index 2, a continuation byte; the end moves to index 1, the lead byte, and the result
// is 61 alone. Reading text[end] stays in bounds because longer text alone gets that far.
std::string TruncateUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  // Step back over the continuation bytes of a character cut at `max`,
  // then over its lead byte.
  while (end > 0 && IsContinuation(static_cast<unsigned char>(text[end]))) --end;
  return std::string(text.substr(0, end));
}

// Builds a random UUID in text form. A given random source has no failing path, which NewID relies
// on for its fallback; with null the bytes come from OpenSSL, which can fail.
core::Result<std::string> NextDeferralID(core::Random* random) {
  std::array<unsigned char, 16> b{};
  if (random != nullptr) {
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = random->Uint64();
      // Spreads the value low byte first, so a given source yields the same id on every platform:
      // 0x0102030405060708 puts 0x08 in b[i] and 0x01 in b[i + 7].
      for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
  } else if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return core::Unexpected(core::Error("generate deferral ID: random source failed"));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // hyphens, the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

plugincontrol::PendingUpgradeStatus PendingStatusOf(const PendingDeferral& d) {
  plugincontrol::PendingUpgradeStatus s;
  s.plugin = d.plugin;
  s.target_version = d.target_version;
  s.reason = d.Reason();
  s.workload_class = d.workload_class;
  s.detail = TruncateUtf8(d.detail, kDetailBytes);
  // The same test as in DeadlineLogValue and the sweep. Without a deadline in force the field
  // keeps its default, even if the record still holds an older deadline.
  if (!d.uncapped_blocked && d.deadline) {
    s.deadline_unix =
        std::chrono::duration_cast<std::chrono::seconds>(d.deadline->time_since_epoch()).count();
  }
  s.deferral_id = d.deferral_id;
  s.blocking_plugin = d.blocking_plugin;
  return s;
}

DeferralOptions::DeferralOptions() : log(logging::NewModuleLogger("agent-core:plugin-manager")) {}

DeferralEngine::DeferralEngine(DeferralOptions options, DeferralHooks hooks)
    : o_(std::move(options)), hooks_(std::move(hooks)) {}

// Forgets the parked changes, the clears still to be confirmed and the forced ids together.
// Nothing is sent on the bus, so a status pushed earlier is not withdrawn here.
void DeferralEngine::InitDeferralTracking() {
  core::MutexLock lock(mu_);
  deferrals_.clear();
  pending_status_clears_.clear();
  last_force_applied_.clear();
}

std::string DeferralEngine::PluginPath(const std::string& plugin) const {
  return o_.plugin_dir + "/" + plugin;
}

core::Clock::WallTime DeferralEngine::Now() const {
  return (o_.clock ? *o_.clock : core::RealClock()).Now();
}

// Callers get the id before they take mu_, since this can log. They may then drop it when the
// existing record keeps its own id.
std::string DeferralEngine::NewID() const {
  auto id = NextDeferralID(o_.random);
  if (id) return *id;
  // The cryptographic source failing is not a reason to cut a workload
  // off; an id from the seeded source still tells the forms apart.
  o_.log.Warn("deferral ID from the secure source unavailable", {{"error", id.error().Message()}});
  return *NextDeferralID(&core::DefaultRandom());
}

lifecyclepolicy::ClassPolicy DeferralEngine::PolicyFor(std::string_view workload_class) const {
  return o_.policy ? o_.policy(workload_class) : lifecyclepolicy::For(workload_class);
}

// Returns the whole inventory sorted by name, or an error; one bad entry rejects the list.
// EvaluateRestartBlocker builds the dependency graph from it, and a dependent left out would hide
// its busy workload.
core::Result<std::vector<plugincontrol::RunningPluginStatus>> DeferralEngine::GetRunningPlugins() {
  if (!o_.bus) return core::Unexpected(core::Error("plugin runtime is unavailable"));
  plugincontrol::ControlClient client(o_.bus, plugincontrol::kSourcePluginManager);
  auto list = client.GetRunningPlugins(o_.request_timeout);
  if (!list) {
    if (list.error().Is(plugincontrol::ErrInvalidReply())) {
      return core::Unexpected(core::Wrap(list.error(), "decode running plugins"));
    }
    return core::Unexpected(core::Wrap(list.error(), "get running plugins"));
  }
  std::set<std::string> seen;
  for (const auto& p : *list) {
    if (p.name.empty() || p.version.empty()) {
      return core::Unexpected(
          core::Error("running plugin inventory contains an empty name or version"));
    }
    // The plugin set is keyed by name, so of two entries with one name the later would silently
    // replace the earlier.
    if (!seen.insert(p.name).second) {
      return core::Unexpected(
          core::Errorf("running plugin inventory contains duplicate plugin {}", Quote(p.name)));
    }
  }
  std::sort(list->begin(), list->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return list;
}

// A failed query or a missing bus counts as idle, so a plugin that does not answer cannot hold
// back a restart. This differs from the inventory, where a failure makes the whole evaluation
// fail.
DeferralEngine::Workload DeferralEngine::QueryWorkloadState(const std::string& plugin) {
  if (!o_.bus) return {};
  plugincontrol::ControlClient client(o_.bus, plugincontrol::kSourcePluginManager);
  auto reply = client.GetWorkloadState(plugin, o_.request_timeout);
  if (!reply) {
    if (reply.error().Is(plugincontrol::ErrInvalidReply())) {
      o_.log.Debug("workload state reply invalid, treating as idle",
                   {{"plugin", plugin}, {"error", reply.error()}});
    } else {
      o_.log.Debug("workload state query failed, treating as idle",
                   {{"plugin", plugin}, {"error", reply.error()}});
    }
    return {};
  }
  return {reply->busy, reply->workload_class, reply->detail};
}

// An error means that the risk could not be judged, an empty optional that nothing affected is
// busy, and a value names the busy plugin that may hold the restart longest. Callers must keep the
// first two apart: the sweep applies the change on the second and leaves it parked on the first.
core::Result<std::optional<RestartBlocker>> DeferralEngine::EvaluateRestartBlocker(
    const std::string& plugin) {
  auto running = GetRunningPlugins();
  if (!running) return core::Unexpected(running.error());
  const std::string platform =
      o_.platform.empty() ? std::string(buildinfo::PlatformKey()) : o_.platform;

  PluginSet set;
  for (const auto& r : *running) {
    // The path uses the version that runs, not the active pointer: a parked upgrade has already
    // moved that pointer to a version that may not have started.
    std::string path = PluginPath(r.name) + "/" + r.version + "/" + packagestore::kManifestFile;
    auto m = packagestore::ParsePackageManifest(path);
    if (!m) {
      return core::Unexpected(
          core::Wrapf(m.error(), "running plugin {}/{} manifest", r.name, r.version));
    }
    // A manifest of another plugin or version would put the wrong dependencies into the graph, so
    // a mismatch ends the evaluation.
    if (m->plugin_name != r.name || m->plugin_version != r.version) {
      return core::Unexpected(
          core::Errorf("running plugin {}/{} manifest identity mismatch: got {}/{}", r.name,
                       r.version, m->plugin_name, m->plugin_version));
    }
    if (m->platform != platform) {
      return core::Unexpected(
          core::Errorf("running plugin {}/{} manifest platform {} does not match {}", r.name,
                       r.version, Quote(m->platform), Quote(platform)));
    }
    if (core::Error err = packagestore::ValidateLifecycleMetadata(m->Lifecycle(), r.name)) {
      return core::Unexpected(
          core::Wrapf(err, "running plugin {}/{} manifest lifecycle metadata", r.name, r.version));
    }
    set[r.name] = PluginStartInfo{r.name, r.version, "", std::move(*m)};
  }

  CapabilityMapResult caps = BuildCapabilityMap(set);
  DependencyGraphResult deps = BuildDependencyGraph(set, caps.providers);
  GraphErrors errors = caps.conflicts;
  errors.insert(deps.errors.begin(), deps.errors.end());
  if (!errors.empty()) return core::Unexpected(FirstGraphError(errors));
  // The order is not used here, just the error: a graph that cannot be sorted is not used to judge
  // a restart.
  SortResult sorted = TopologicalSort(deps.graph);
  if (sorted.error) {
    return core::Unexpected(core::Wrap(sorted.error, "running plugin dependency graph"));
  }

  std::optional<RestartBlocker> best;
  // The closure includes the plugin itself and the running plugins that depend on it, directly or
  // through others, because their work is also at stake when it stops.
  for (const auto& name : ReverseDependencyClosure(deps.graph, plugin)) {
    Workload w = QueryWorkloadState(name);
    if (!w.busy) continue;
    RestartBlocker c{name, w.workload_class, w.detail, PolicyFor(w.workload_class).DeferralCap,
                     false};
    // A cap of zero or less means that there is no time limit, not that the limit has already
    // passed.
    c.uncapped = c.cap <= std::chrono::seconds::zero();
    // Names come in sorted order, so a tie keeps the smaller name.
    bool wins = !best || (c.uncapped && !best->uncapped) ||
                (!c.uncapped && !best->uncapped && c.cap > best->cap);
    // An uncapped blocker beats capped ones, and among capped ones the longest cap wins. Caps of
    // 60 s, 300 s, none and 600 s, in name order, select the first, the second and then the
    // uncapped one, which nothing replaces.
    if (wins) best = std::move(c);
  }
  return best;
}

// A failed copy costs the rollback pointer but does not stop the upgrade, so it is logged and not
// returned.
void DeferralEngine::PreservePreviousPointer(const std::string& plugin, std::string_view reason,
                                             std::string_view action) {
  packagestore::CopyResult r = packagestore::CopyVersionPointer(
      PluginPath(plugin), packagestore::kActiveVersionFile, packagestore::kPreviousVersionFile);
  if (r.error) {
    logging::LogDegradation(o_.log, "previous plugin version pointer not preserved", reason, action,
                            "previous plugin version pointer failure details", r.error,
                            {{"plugin", plugin}});
  }
}

// True means that the change was parked, even if the second check below applied it at once. False
// means that nothing was busy and nothing was changed. After an error no new deferral is recorded.
core::Result<bool> DeferralEngine::MaybeDeferUpgrade(const std::string& plugin,
                                                     const std::string& running,
                                                     const std::string& target) {
  auto blocker = EvaluateRestartBlocker(plugin);
  if (!blocker) {
    return core::Unexpected(core::Wrapf(blocker.error(), "evaluate restart safety for {}", plugin));
  }
  if (!*blocker) return false;

  bool had_target;
  {
    core::MutexLock lock(mu_);
    auto it = deferrals_.find(plugin);
    // While a target is parked, the active pointer already names it. Copying it again would lose
    // the version to go back to: running 1.0 with 1.1 parked and 1.2 arriving, the previous
    // pointer must stay at 1.0, not become 1.1.
    had_target = it != deferrals_.end() && !it->second.target_version.empty();
  }
  if (!had_target) {
    PreservePreviousPointer(plugin,
                            "active version metadata could not be copied before pointer update",
                            "deferral continues; rollback metadata may be unavailable");
  }
  // The pointer is written before the record is stored, so a failed write leaves no record of a
  // target that the active pointer does not name.
  if (core::Error err = packagestore::WriteVersionPointer(
          PluginPath(plugin), packagestore::kActiveVersionFile, target)) {
    return core::Unexpected(core::Wrap(err, "failed to write active version for deferred upgrade"));
  }

  PendingDeferral d = UpsertUpgradeDeferral(plugin, running, target, **blocker);
  NoteParked();
  PushPendingStatus(d);
  o_.log.Info("plugin restart deferred by busy workload", {{"plugin", plugin},
                                                           {"target_version", target},
                                                           {"blocking_plugin", d.blocking_plugin},
                                                           {"workload_class", d.workload_class},
                                                           {"detail", d.detail},
                                                           {"deadline", DeadlineLogValue(d)}});

  // The workload may have ended while the change was being parked.
  auto again = EvaluateRestartBlocker(plugin);
  // If this second evaluation fails, the change stays parked for the sweep. ApplyDeferral checks
  // the id of the copy, so a record replaced in the meantime is left alone.
  if (again && !*again) ApplyDeferral(d);
  return true;
}

// The caller holds mu_, and the returned reference points into deferrals_, so it must not be used
// after the lock is released. A plugin has one record, which can carry an upgrade and a removal
// together; fresh_id is used here just for a new one.
std::pair<PendingDeferral&, bool> DeferralEngine::OpenDeferralLocked(const std::string& plugin,
                                                                     const std::string& fresh_id) {
  auto [it, created] = deferrals_.try_emplace(plugin);
  if (created) {
    it->second.deferral_id = fresh_id;
    it->second.plugin = plugin;
  }
  return {it->second, created};
}

PendingDeferral DeferralEngine::UpsertUpgradeDeferral(const std::string& plugin,
                                                      const std::string& running,
                                                      const std::string& target,
                                                      const RestartBlocker& blocker) {
  std::string fresh_id = NewID();
  core::MutexLock lock(mu_);
  auto [d, created] = OpenDeferralLocked(plugin, fresh_id);
  if (created) {
    d.running_version = running;
    d.target_version = target;
  } else if (d.target_version != target) {
    d.target_version = target;
    // A new target gets a new id, so a force request issued for the old target turns stale.
    // Repeating the same target keeps the id, and requests that quote it stay valid.
    d.deferral_id = fresh_id;
  }
  // A record opened by a delisting has no running version yet; the start hook is later given this
  // value along with the target.
  if (d.running_version.empty()) d.running_version = running;
  RefreshDeferralBlockerLocked(d, blocker);
  // A leftover clear for this plugin would be retried by the next sweep and wipe out the status of
  // the new deferral.
  pending_status_clears_.erase(plugin);
  return d;
}

// Marks the record for removal but leaves a parked target version in it, so
// ReconcilePresenceIntent can go back to the upgrade if the plugin returns to the roster. Turning
// an upgrade into a removal changes the id; repeating a removal does not.
void DeferralEngine::DeferDelistedStopWithBlocker(const std::string& plugin,
                                                  const RestartBlocker& blocker) {
  std::string fresh_id = NewID();
  PendingDeferral copy;
  {
    core::MutexLock lock(mu_);
    auto [d, created] = OpenDeferralLocked(plugin, fresh_id);
    if (created) {
      d.removal_requested = true;
    } else if (!d.removal_requested) {
      d.removal_requested = true;
      d.deferral_id = fresh_id;
    }
    RefreshDeferralBlockerLocked(d, blocker);
    pending_status_clears_.erase(plugin);
    // d refers to the stored record, so the steps after the lock need a copy.
    copy = d;
  }
  NoteParked();
  PushPendingStatus(copy);
  o_.log.Info("delisted plugin stop deferred by busy workload",
              {{"plugin", plugin},
               {"blocking_plugin", copy.blocking_plugin},
               {"workload_class", copy.workload_class},
               {"detail", copy.detail},
               {"deadline", DeadlineLogValue(copy)}});
}

// False means that no affected workload is busy and nothing was recorded. Unlike
// MaybeDeferUpgrade, this does not check again after parking; a workload that ends meanwhile is
// noticed by the next sweep.
core::Result<bool> DeferralEngine::DeferDelistedStop(const std::string& plugin) {
  auto blocker = EvaluateRestartBlocker(plugin);
  if (!blocker) return core::Unexpected(blocker.error());
  if (!*blocker) return false;
  DeferDelistedStopWithBlocker(plugin, **blocker);
  return true;
}

// Call with mu_ held. Blocked at 12:00 by class A with a 10 minute cap, the deadline is 12:10. If
// class B with 30 minutes takes over at 12:05, it becomes 12:30, not 12:35. A later cap of 20
// minutes for B moves it to 12:20, and a cap of 25 after that changes nothing.
void DeferralEngine::RefreshDeferralBlockerLocked(PendingDeferral& d,
                                                  const RestartBlocker& blocker) {
  // Must be read before the next line overwrites it, or the class comparison below would find no
  // change.
  const std::string previous_class = d.workload_class;
  d.workload_class = blocker.workload_class;
  d.detail = blocker.detail;
  d.blocking_plugin = blocker.plugin;
  d.uncapped_blocked = blocker.uncapped;
  // The start time and any deadline are kept, so time spent behind an uncapped blocker still
  // counts once a capped one takes over.
  if (blocker.uncapped) return;
  if (!d.bounded_at) {
    d.bounded_at = Now();
    d.bounded_cap = blocker.cap;
    d.deadline = *d.bounded_at + blocker.cap;
    return;
  }
  // Within one class the deadline only moves earlier; a new class sets it
  // from its own cap. Either way it counts from the first capped blocking.
  if (previous_class == blocker.workload_class && d.bounded_cap && blocker.cap >= *d.bounded_cap) {
    return;
  }
  d.bounded_cap = blocker.cap;
  d.deadline = *d.bounded_at + blocker.cap;
}

// Updates the stored record if it is still the one copied and returns its new state. If it is gone
// or has another id, the caller gets its own copy back unchanged.
PendingDeferral DeferralEngine::RefreshDeferralBlocker(const PendingDeferral& copy,
                                                       const RestartBlocker& blocker) {
  core::MutexLock lock(mu_);
  auto it = deferrals_.find(copy.plugin);
  if (it == deferrals_.end() || it->second.deferral_id != copy.deferral_id) return copy;
  RefreshDeferralBlockerLocked(it->second, blocker);
  return it->second;
}

// The answer holds for the moment of the call, as the lock is released on return.
bool DeferralEngine::DeferralMatches(const std::string& plugin,
                                     const std::string& deferral_id) const {
  core::MutexLock lock(mu_);
  auto it = deferrals_.find(plugin);
  return it != deferrals_.end() && it->second.deferral_id == deferral_id;
}

// The id check keeps a finished change from erasing a newer one parked for the same plugin.
void DeferralEngine::ClearDeferralIfMatch(const std::string& plugin,
                                          const std::string& deferral_id) {
  {
    core::MutexLock lock(mu_);
    auto it = deferrals_.find(plugin);
    if (it == deferrals_.end() || it->second.deferral_id != deferral_id) return;
    deferrals_.erase(it);
    // Noted before the bus request is made, so a clear that fails is still known and the next
    // sweep retries it.
    pending_status_clears_.insert(plugin);
  }
  TryClearPendingStatus(plugin);
}

// A failed push is logged and does not undo the deferral; while the change stays blocked, each
// sweep sends the status again.
void DeferralEngine::PushPendingStatus(const PendingDeferral& d) {
  if (!o_.bus) return;
  plugincontrol::ControlClient client(o_.bus, plugincontrol::kSourcePluginManager);
  if (core::Error err = client.SetPendingUpgrade(PendingStatusOf(d), o_.request_timeout)) {
    o_.log.Debug("pending upgrade status push failed", {{"plugin", d.plugin}, {"error", err}});
  }
}

// The name leaves pending_status_clears_ here once the runtime has confirmed the clear. On an
// error, or without a bus, it stays there.
void DeferralEngine::TryClearPendingStatus(const std::string& plugin) {
  if (!o_.bus) return;
  plugincontrol::ControlClient client(o_.bus, plugincontrol::kSourcePluginManager);
  if (core::Error err = client.ClearPendingUpgrade(plugin, o_.request_timeout)) {
    o_.log.Debug("pending upgrade status clear failed", {{"plugin", plugin}, {"error", err}});
    return;
  }
  core::MutexLock lock(mu_);
  // A change parked again meanwhile has sent its own status; the clear of
  // the old one is confirmed either way.
  pending_status_clears_.erase(plugin);
}

void DeferralEngine::RetryPendingStatusClears() {
  std::set<std::string> names;  // sorted
  {
    core::MutexLock lock(mu_);
    // A copy is needed because TryClearPendingStatus takes mu_ itself and erases from the set.
    names = pending_status_clears_;
  }
  for (const auto& name : names) TryClearPendingStatus(name);
}

// Withdraws a parked removal when the plugin is back in the roster. Returns the deferral to go on
// with, or nothing when it was cleared here or replaced by another one.
std::optional<PendingDeferral> DeferralEngine::ReconcilePresenceIntent(
    const PendingDeferral& d, const std::set<std::string>& roster) {
  bool present = roster.contains(d.plugin);
  // With TargetIsOnDemand true, being in the roster does not cancel the removal.
  if (d.removal_requested && TargetIsOnDemand(d)) present = false;
  // The opposite case is not handled here: an upgrade whose plugin is missing from the roster
  // passes through unchanged and does not become a removal.
  if (!d.removal_requested || !present) return d;

  // Without a target the record stood for the stop alone, so nothing remains to be done.
  if (d.target_version.empty()) {
    ClearDeferralIfMatch(d.plugin, d.deferral_id);
    return std::nullopt;
  }
  std::string fresh_id = NewID();
  PendingDeferral copy;
  {
    core::MutexLock lock(mu_);
    auto it = deferrals_.find(d.plugin);
    if (it == deferrals_.end() || it->second.deferral_id != d.deferral_id) return std::nullopt;
    it->second.removal_requested = false;
    // The record now means an upgrade, so a force request issued for the removal must no longer
    // match it.
    it->second.deferral_id = fresh_id;
    copy = it->second;
  }
  PushPendingStatus(copy);
  return copy;
}

// Settles each parked change if it is already done, applies it if nothing blocks it or its
// deadline has passed, and otherwise refreshes its blocker and status. It walks over a snapshot
// because applying and clearing erase records. The old clears go first, ahead of the statuses
// pushed below.
void DeferralEngine::SweepDeferrals(const std::vector<std::string>& roster) {
  RetryPendingStatusClears();
  std::vector<PendingDeferral> copies = Snapshot();
  const std::set<std::string> roster_set(roster.begin(), roster.end());

  for (const PendingDeferral& original : copies) {
    std::optional<PendingDeferral> kept = ReconcilePresenceIntent(original, roster_set);
    if (!kept) continue;
    PendingDeferral d = std::move(*kept);
    // p refers into d, which is assigned again further down. The name stays the same because the
    // refresh returns a record of the same plugin.
    const std::string& p = d.plugin;

    std::optional<std::string> version = hooks_.running_version(p);
    if (d.removal_requested) {
      // The plugin has already stopped, so the removal ends without a stop request. Both questions
      // are asked because a plugin can be running while its version is not known.
      if (!version && !hooks_.is_running(p)) {
        hooks_.forget_delisted(p);
        ClearDeferralIfMatch(p, d.deferral_id);
        continue;
      }
    } else if (!d.target_version.empty()) {
      if (version && *version == d.target_version) {
        ClearDeferralIfMatch(p, d.deferral_id);
        continue;
      }
      // With no instance running there is no restart to hold back, so the target is started
      // without asking for blockers.
      if (!version && !hooks_.is_running(p)) {
        if (core::Error err =
                hooks_.start_version_with_rollback(p, d.target_version, d.running_version)) {
          o_.log.Error("deferred staged target start failed", {{"plugin", p}, {"error", err}});
          PushPendingStatus(d);
        } else if (auto now = hooks_.running_version(p); now && *now == d.target_version) {
          // Success of the hook is not enough: the version is read again, and if it is not the
          // target, the record stays for the next sweep.
          ClearDeferralIfMatch(p, d.deferral_id);
        }
        continue;
      }
    }

    auto blocker = EvaluateRestartBlocker(p);
    if (!blocker) {
      logging::LogDegradation(o_.log, "deferred restart safety could not be reevaluated",
                              "the running plugin dependency graph is invalid or unreadable",
                              "the lifecycle change remains parked until safety can be established",
                              "deferred restart dependency failure details", blocker.error(),
                              {{"plugin", p}});
      PushPendingStatus(d);
      // This skips the deadline check as well: a change whose effect cannot be judged stays parked
      // even after its cap has run out.
      continue;
    }
    if (!*blocker) {
      ApplyDeferral(d);
      continue;
    }
    // Refreshed before the deadline is compared, so a new class with a shorter cap can expire in
    // this same sweep. The comparison includes the deadline itself: parked at 12:00 with 10
    // minutes, the change is applied by a sweep at exactly 12:10.
    d = RefreshDeferralBlocker(d, **blocker);
    PushPendingStatus(d);
    if (!d.uncapped_blocked && d.deadline && Now() >= *d.deadline) {
      o_.log.Info("deferral cap expired, force-applying", {{"plugin", p}, {"reason", d.Reason()}});
      ApplyDeferral(d);
    }
  }
}

// Does not ask whether a workload is busy; the callers have decided that. The record is cleared
// once the wanted state is observed, so each early return without a clear leaves it for another
// attempt.
void DeferralEngine::ApplyDeferral(const PendingDeferral& d) {
  const std::string& p = d.plugin;
  // The copy may be old by now: a new target or a changed intent has another id, and this call
  // must not act for it.
  if (!DeferralMatches(p, d.deferral_id)) return;

  std::optional<std::string> version = hooks_.running_version(p);
  const bool upgrade = !d.removal_requested && !d.target_version.empty();
  if (upgrade && version && *version == d.target_version) {
    ClearDeferralIfMatch(p, d.deferral_id);
    return;
  }
  if (version || hooks_.is_running(p)) {
    if (core::Error err = hooks_.stop_plugin(p)) {
      logging::LogDegradation(
          o_.log, "deferred restart stop outcome unconfirmed",
          "the plugin stop request did not return a confirmed result",
          "the deferral remains parked and runtime observation will reconcile it",
          "deferred stop failure details", err, {{"plugin", p}});
    }
    // What counts is whether the plugin still runs, not what the stop request returned. After an
    // unconfirmed stop that did work, the change goes on; if the plugin still runs, starting the
    // target must wait.
    if (hooks_.is_running(p)) return;
  }

  // Removal takes precedence over a target version in the same record: the plugin stays stopped
  // and the target is not started.
  if (d.removal_requested) {
    o_.log.Info("stopped delisted autostart plugin", {{"plugin", p}, {"apply", "deferred"}});
    hooks_.forget_delisted(p);
    ClearDeferralIfMatch(p, d.deferral_id);
    return;
  }
  if (core::Error err =
          hooks_.start_version_with_rollback(p, d.target_version, d.running_version)) {
    o_.log.Error("deferred upgrade apply failed", {{"plugin", p}, {"error", err}});
    // The record is kept. If nothing runs at the next sweep, that sweep starts the target
    // directly.
    return;
  }
  if (auto now = hooks_.running_version(p); now && *now == d.target_version) {
    o_.log.Info("plugin upgraded", {{"plugin", p},
                                    {"old_version", d.running_version},
                                    {"new_version", d.target_version},
                                    {"apply", "deferred"}});
    ClearDeferralIfMatch(p, d.deferral_id);
  }
}

// kApplied says that an attempt was made, not that it succeeded. The id must belong to the
// deferral now parked, so a request based on an older status cannot force a newer change.
DeferralEngine::ForceOutcome DeferralEngine::ForceApply(const std::string& plugin,
                                                        const std::string& deferral_id) {
  std::optional<PendingDeferral> copy;
  {
    core::MutexLock lock(mu_);
    auto it = deferrals_.find(plugin);
    if (it == deferrals_.end()) {
      auto last = last_force_applied_.find(plugin);
      // With no record left, an id equal to the last one forced is the same request arriving
      // again; a different id is stale.
      bool repeat = last != last_force_applied_.end() && last->second == deferral_id;
      return repeat ? ForceOutcome::kRepeat : ForceOutcome::kStale;
    }
    if (it->second.deferral_id != deferral_id) return ForceOutcome::kStale;
    copy = it->second;
  }
  // Runs without mu_, because it calls hooks and takes the lock for its own checks. The record
  // must therefore be looked up again afterwards.
  ApplyDeferral(*copy);
  core::MutexLock lock(mu_);
  auto it = deferrals_.find(plugin);
  if (it == deferrals_.end() || it->second.deferral_id != deferral_id) {
    // Remembered once the deferral has gone or been replaced. If it is still parked under this id,
    // the same request may force it again.
    last_force_applied_[plugin] = deferral_id;
  }
  return ForceOutcome::kApplied;
}

// The callback has a mutex of its own. Replacing it waits for a call in progress, so the old
// callback is not running once this returns.
void DeferralEngine::SetOnParked(std::function<void()> on_parked) {
  core::MutexLock lock(parked_mu_);
  on_parked_ = std::move(on_parked);
}

// Called after mu_ is released, so the callback can use methods such as HasDeferrals. It runs
// under parked_mu_ and so must not call SetOnParked.
void DeferralEngine::NoteParked() {
  core::MutexLock lock(parked_mu_);
  if (on_parked_) on_parked_();
}

// Also true when no change is parked but a status clear is still unconfirmed, since the sweep has
// to retry that.
bool DeferralEngine::HasDeferrals() const {
  core::MutexLock lock(mu_);
  return !deferrals_.empty() || !pending_status_clears_.empty();
}

std::optional<PendingDeferral> DeferralEngine::Find(const std::string& plugin) const {
  core::MutexLock lock(mu_);
  auto it = deferrals_.find(plugin);
  if (it == deferrals_.end()) return std::nullopt;
  return it->second;
}

// The copies can be outdated as soon as the lock is released; acting on one needs the id check in
// ApplyDeferral or ClearDeferralIfMatch.
std::vector<PendingDeferral> DeferralEngine::Snapshot() const {
  core::MutexLock lock(mu_);
  std::vector<PendingDeferral> out;
  for (const auto& [name, d] : deferrals_) out.push_back(d);  // map order: by name
  return out;
}

std::set<std::string> DeferralEngine::PendingClears() const {
  core::MutexLock lock(mu_);
  return pending_status_clears_;
}

}  // namespace kelmoria::modules::plugin_manager
