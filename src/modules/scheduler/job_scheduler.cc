#include "modules/scheduler/job_scheduler.h"

#include <algorithm>
#include <utility>

#include "core/random.h"
#include "core/thread_name.h"

namespace kelmoria::modules::scheduler {
namespace {

using namespace std::chrono_literals;

// The longest sleep of the dispatcher: the steady clock it sleeps on stands
// still while the machine is suspended, and the wall clock can be set.
constexpr auto kMaxSleep = 1min;
// How long a spare worker waits for a run before it ends.
constexpr auto kSpareWorkerIdle = 30s;

core::Error ErrShutDown() { return core::Error("job scheduler is shut down"); }

}  // namespace

JobScheduler::JobScheduler(core::Clock& clock, core::TaskGroup::StopReport stop_report)
    : clock_(clock), workers_(std::move(stop_report)) {}

JobScheduler::~JobScheduler() { (void)Shutdown(); }

void JobScheduler::Start() {
  core::MutexLock lock(mu_);
  if (started_ || shut_down_) return;
  started_ = true;
  dispatcher_ = std::jthread([this](std::stop_token stop) { Dispatch(stop); });
}

core::Result<std::string> JobScheduler::NewCronJob(std::string_view spec, Task task,
                                                   JobOptions options) {
  auto cron = CronSchedule::ParseJob(spec);
  if (!cron) return core::Unexpected(cron.error());
  core::MutexLock lock(mu_);
  const std::optional<WallTime> first = cron->Next(clock_.Now());
  if (!first)
    return core::Unexpected(core::Errorf("cron expression {:?} never matches", std::string(spec)));
  Job job;
  job.task = std::make_shared<const Task>(std::move(task));
  job.cron = std::move(*cron);
  job.tags = std::move(options.tags);
  job.singleton = options.singleton;
  return AddLocked(std::move(job), *first);
}

core::Result<std::string> JobScheduler::NewOneTimeJob(WallTime at, Task task, JobOptions options) {
  core::MutexLock lock(mu_);
  Job job;
  job.task = std::make_shared<const Task>(std::move(task));
  job.tags = std::move(options.tags);
  job.singleton = options.singleton;
  return AddLocked(std::move(job), at);
}

core::Result<std::string> JobScheduler::AddLocked(Job job, WallTime first) {
  if (shut_down_) return core::Unexpected(ErrShutDown());
  std::string id = core::NewUuid();
  job.next_run = first;
  // Only a new earliest run changes when the dispatcher must wake.
  const bool earliest = queue_.empty() || first < queue_.begin()->first;
  queue_.emplace(first, id);
  jobs_.emplace(id, std::move(job));
  if (earliest) wake_.request_stop();
  return id;
}

core::Error JobScheduler::RemoveJob(const std::string& id) {
  core::MutexLock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return core::Errorf("job not found: {}", id);
  if (it->second.next_run) {
    auto [first, last] = queue_.equal_range(*it->second.next_run);
    for (auto q = first; q != last; ++q) {
      if (q->second == id) {
        queue_.erase(q);
        break;
      }
    }
  }
  jobs_.erase(it);
  return core::Error();
}

std::vector<JobScheduler::JobInfo> JobScheduler::Jobs() const {
  core::MutexLock lock(mu_);
  std::vector<JobInfo> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_)
    out.push_back(JobInfo{id, job.tags, job.next_run, job.running});
  return out;
}

core::Error JobScheduler::Shutdown() {
  {
    core::MutexLock lock(mu_);
    if (shut_down_) return ErrShutDown();
    shut_down_ = true;
    wake_.request_stop();
  }
  if (dispatcher_.joinable()) {
    dispatcher_.request_stop();
    dispatcher_.join();
  }
  {
    core::MutexLock lock(mu_);
    // Runs that never began are dropped.
    pending_.clear();
    work_cv_.NotifyAll();
  }
  workers_.JoinAll();
  return core::Error();
}

uint64_t JobScheduler::Wakeups() const {
  core::MutexLock lock(mu_);
  return wakeups_;
}

void JobScheduler::Dispatch(std::stop_token stop) {
  core::SetCurrentThreadName("sch-dispatch");
  core::MutexLock lock(mu_);
  while (!stop.stop_requested() && !shut_down_) {
    ++wakeups_;
    const WallTime now = clock_.Now();
    while (!queue_.empty() && queue_.begin()->first <= now) {
      const std::string id = queue_.begin()->second;
      queue_.erase(queue_.begin());
      Job& job = jobs_.at(id);
      job.next_run.reset();
      if (job.cron) {
        // `now` is at or past the due time, so the next match lies after it.
        if (std::optional<WallTime> next = job.cron->Next(now)) {
          job.next_run = *next;
          queue_.emplace(*next, id);
        }
      }
      if (job.singleton && job.running) continue;
      RunLocked(id, job);
    }
    std::chrono::nanoseconds sleep = kMaxSleep;
    if (!queue_.empty())
      sleep = std::min<std::chrono::nanoseconds>(sleep, queue_.begin()->first - now);
    wake_ = std::stop_source();
    std::stop_token woken = wake_.get_token();
    lock.Unlock();
    clock_.SleepFor(sleep, woken);
    lock.Lock();
  }
}

void JobScheduler::RunLocked(const std::string& id, Job& job) {
  job.running = true;
  pending_.push_back(PendingRun{id, job.task});
  if (free_workers_ == 0) {
    // Without a new worker the run waits for the next one that frees up or
    // is started.
    if (workers_.Spawn("sch-worker", [this](std::stop_token stop) { Work(stop); }).ok()) {
      ++free_workers_;
    }
  } else {
    work_cv_.NotifyOne();
  }
}

void JobScheduler::Work(std::stop_token stop) {
  core::MutexLock lock(mu_);
  while (true) {
    while (pending_.empty()) {
      if (shut_down_ || stop.stop_requested()) return;
      const bool woken = work_cv_.WaitFor(
          lock, kSpareWorkerIdle,
          [&] {
            mu_.AssertHeld();
            return !pending_.empty() || shut_down_;
          },
          stop);
      if (shut_down_ || stop.stop_requested()) return;
      if (!woken && free_workers_ > 1) {  // another worker stays ready
        --free_workers_;
        return;
      }
    }
    PendingRun run = std::move(pending_.front());
    pending_.pop_front();
    --free_workers_;
    // More runs wait and nobody is free to take them: this run may be a
    // long one, so the pool grows by one. A burst of short runs grows it
    // only while its runs are slower than starting a worker.
    if (!pending_.empty() && free_workers_ == 0 &&
        workers_.Spawn("sch-worker", [this](std::stop_token s) { Work(s); }).ok()) {
      ++free_workers_;
    }
    lock.Unlock();
    (*run.task)(stop);
    lock.Lock();
    ++free_workers_;
    FinishRunLocked(run);
  }
}

void JobScheduler::FinishRunLocked(const PendingRun& run) {
  auto it = jobs_.find(run.id);
  // The job may have been removed while it ran.
  if (it == jobs_.end() || it->second.task != run.task) return;
  it->second.running = false;
  if (!it->second.cron) jobs_.erase(it);
}

}  // namespace kelmoria::modules::scheduler
