/*
 * Keeps the latest busy or idle report of each plugin instance and holds back a stop while an
 * instance is busy, up to a limit. Report stores the state and closes the record's signal;
 * WaitForWorkloadGrace sleeps on that signal and then looks the state up again. The book's mutex
 * guards the map and each record's mutex guards its fields, and the first is released before the
 * second is taken. Shared ownership keeps a record alive for a caller that still uses it while
 * Drop erases it.
 */
#include "modules/plugin_runtime/workload.h"

#include "core/thread_name.h"
#include "core/wait.h"
#include "lifecyclepolicy/lifecyclepolicy.h"
#include "logging/operational.h"
#include "modules/plugin_runtime/each_at_once.h"
#include "modules/plugin_runtime/instance.h"

namespace kelmoria::modules::plugin_runtime {

bool WorkloadBook::Report(const std::string& instance_id, bool busy,
                          const std::string& workload_class, const std::string& detail) {
  std::shared_ptr<Record> rec;
  {
    core::MutexLock lock(mu_);
    auto& slot = records_[instance_id];
    if (!slot) slot = std::make_shared<Record>();
    rec = slot;
  }
  core::MutexLock lock(rec->mu);
  const bool was_busy = rec->busy;
  rec->busy = busy;
  rec->workload_class = busy ? workload_class : std::string();
  rec->detail = busy ? detail : std::string();
  // The fields are set before the close, so a woken waiter finds the new state. The fresh signal
  // serves later waiters; keeping the closed one would end their sleep at once.
  rec->changed.Close();
  rec->changed = core::Signal();
  // True only for the change from busy to idle, so a repeated idle report gives false.
  return was_busy && !busy;
}

std::optional<WorkloadBook::Snapshot> WorkloadBook::Lookup(const std::string& instance_id) const {
  std::shared_ptr<Record> rec;
  {
    core::MutexLock lock(mu_);
    auto it = records_.find(instance_id);
    if (it == records_.end()) return std::nullopt;
    rec = it->second;
  }
  core::MutexLock lock(rec->mu);
  // State and signal are copied under one lock, so a report that comes after this snapshot closes
  // the very signal it carries and is not missed.
  return Snapshot{rec->busy, rec->workload_class, rec->detail, rec->changed};
}

void WorkloadBook::Drop(const std::string& instance_id) {
  core::MutexLock lock(mu_);
  records_.erase(instance_id);
}

void WaitForWorkloadGrace(PluginInstance& inst, const std::string& reason, const WorkloadBook& book,
                          const WorkloadGraceContext& ctx) {
  if (reason != "upgrade" && reason != "shutdown") return;
  // Comes after the reason test, so other reasons do not use up the grace. The first caller to get
  // here takes it even if the instance proves idle, and later callers return at once.
  if (inst.workload_grace_consumed.exchange(true)) return;
  auto snap = book.Lookup(inst.instance_id);
  if (!snap || !snap->busy) return;
  // Fixed by the first snapshot; a later report with another class does not move the deadline.
  const std::chrono::seconds grace = lifecyclepolicy::For(snap->workload_class).StopGrace;
  const logging::Logger& log = *ctx.logger;
  log.Info("waiting for busy plugin workload before stop",
           {{"plugin_id", inst.instance_id},
            {"workload_class", snap->workload_class},
            {"detail", snap->detail},
            {"grace", grace},
            {"reason", reason}});
  if (ctx.nudge && *ctx.nudge) {
    if (core::Error err = (*ctx.nudge)(inst.instance_id)) {
      logging::LogDegradation(
          log, "graceful-stop nudge failed; relying on bounded grace",
          "the busy plugin could not be signaled to drain",
          "inspect plugin process state if drains keep missing the grace window",
          "graceful-stop nudge failure details", err, {{"plugin_id", inst.instance_id}});
    }
  }
  // Taken after the nudge, so the time the nudge needs does not shorten the grace.
  const core::Clock::MonoTime deadline = ctx.clock->SteadyNow() + grace;
  auto released = [&](const char* cause) {
    log.Debug("workload grace released", {{"plugin_id", inst.instance_id}, {"cause", cause}});
  };
  for (;;) {
    snap = book.Lookup(inst.instance_id);
    if (!snap || !snap->busy) return released("idle");
    if (inst.ProcessExited()) return released("process_exit");
    core::Signal dropped;
    {
      // Admission replaces the signal under this lock: the closed signal of
      // an earlier drop never stands for a stream admitted since.
      dropped = inst.stream.Dropped();
    }
    // Asked after the signal was fetched: a stream lost just after this check closes the signal
    // already in hand, and the sleep below ends.
    if (!inst.stream.Active()) return released("liveness_lost");
    const auto left = deadline - ctx.clock->SteadyNow();
    if (left <= std::chrono::nanoseconds::zero()) {
      log.Warn(
          "plugin workload grace ceiling reached",
          {{"reason", "plugin remained busy for the full workload stop grace"},
           {"action", "stop proceeds; inspect plugin workload duration if interruption recurs"},
           {"plugin_id", inst.instance_id},
           {"grace", grace}});
      return;
    }
    // Sleeps for the shorter of the two spans: with 3 s left and a poll of 5 s it sleeps 3 s. The
    // poll also catches a record removed by Drop, which closes no signal.
    core::SleepForAny(*ctx.clock, std::min<std::chrono::nanoseconds>(left, ctx.poll),
                      {inst.process_exited.Token(), snap->changed.Token(), dropped.Token()});
  }
}

void WaitForWorkloadGraceAll(const std::vector<std::shared_ptr<PluginInstance>>& instances,
                             const WorkloadBook& book, const WorkloadGraceContext& ctx) {
  ForEachAtOnce(instances, "rt-grace", [&book, &ctx](const InstancePtr& inst) {
    WaitForWorkloadGrace(*inst, "shutdown", book, ctx);
  });
}

}  // namespace kelmoria::modules::plugin_runtime
