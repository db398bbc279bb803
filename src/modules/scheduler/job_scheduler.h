// The scheduler module's in-process job scheduler: cron jobs (the job form
// of CronSchedule::ParseJob) and one-time jobs, kept in one time-ordered
// queue that a single dispatcher task works off on the injected clock.
//
// Runs go to a pool of worker tasks that grows by one whenever a run waits
// and every worker is busy, so a slow run (a fire waiting out its jitter)
// holds up neither the dispatcher nor other jobs; a spare worker that has
// been idle for a while ends, one is kept. A run's
// stop token is raised by Shutdown, which then waits for every run: a task
// that waits must wait on that token. A cron job's next run is the first
// match after the time it was dispatched, so runs missed while the process
// was asleep are not made up here. A one-time job leaves the scheduler once
// its run ends.
//
// Singleton mode in its rescheduling form: a run that comes due while the
// job's previous run is still in progress is skipped and the job waits for
// its next run time.
//
// The dispatcher re-reads the wall clock at least once a minute, so a jump
// of the wall clock (a resume, a clock correction) is seen within a minute.
//
// Thread-safe: every method may be called from any task, also from a job's
// own run. No method waits for a run except Shutdown (and the destructor),
// which must not be called from a run.
#ifndef KELMORIA_MODULES_SCHEDULER_JOB_SCHEDULER_H_
#define KELMORIA_MODULES_SCHEDULER_JOB_SCHEDULER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "modules/scheduler/cron.h"

namespace kelmoria::modules::scheduler {

class JobScheduler {
 public:
  // One run of a job; `stop` is raised when the scheduler shuts down.
  using Task = std::function<void(std::stop_token stop)>;

  struct JobOptions {
    std::vector<std::string> tags;
    bool singleton = false;
  };

  struct JobInfo {
    std::string id;  // a random UUID, lower-case canonical text
    std::vector<std::string> tags;
    // Absent for a one-time job whose run has begun.
    std::optional<WallTime> next_run;
    bool running = false;  // a run is in progress
  };

  // `stop_report` names the runs still going when Shutdown has waited for
  // them past its bound.
  explicit JobScheduler(core::Clock& clock = core::RealClock(),
                        core::TaskGroup::StopReport stop_report = {});
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // Starts the dispatcher; jobs added before wait for it. A second call
  // does nothing.
  void Start();

  // A job on `spec` ("TZ=<zone> <five fields>", a descriptor, ...). Fails
  // with the parser's error, or "job scheduler is shut down".
  core::Result<std::string> NewCronJob(std::string_view spec, Task task, JobOptions options);
  // A job that runs once at `at` (at once when that has passed).
  core::Result<std::string> NewOneTimeJob(WallTime at, Task task, JobOptions options);
  // Takes the job out; a run in progress goes on. Fails with "job not found:
  // <id>".
  core::Error RemoveJob(const std::string& id);
  // The jobs, in no fixed order.
  std::vector<JobInfo> Jobs() const;

  // Stops the dispatcher, raises every run's stop token and waits for the
  // runs. Later calls fail with "job scheduler is shut down".
  core::Error Shutdown();

  // How often the dispatcher woke up since Start, for measurements.
  uint64_t Wakeups() const;

 private:
  struct Job {
    std::shared_ptr<const Task> task;
    std::optional<CronSchedule> cron;  // none for a one-time job
    std::vector<std::string> tags;
    bool singleton = false;
    bool running = false;
    std::optional<WallTime> next_run;  // set while the job is in queue_
  };

  struct PendingRun {
    std::string id;
    std::shared_ptr<const Task> task;
  };

  core::Result<std::string> AddLocked(Job job, WallTime first) KELMORIA_REQUIRES(mu_);
  void Dispatch(std::stop_token stop);
  void RunLocked(const std::string& id, Job& job) KELMORIA_REQUIRES(mu_);
  void Work(std::stop_token stop);
  void FinishRunLocked(const PendingRun& run) KELMORIA_REQUIRES(mu_);

  core::Clock& clock_;

  // Guards the fields down to work_cv_; never held across a run or a join.
  mutable core::Mutex mu_;
  std::map<std::string, Job> jobs_ KELMORIA_GUARDED_BY(mu_);
  std::multimap<WallTime, std::string> queue_ KELMORIA_GUARDED_BY(mu_);  // next run -> job id
  // Raised to cut the dispatcher's current sleep short.
  std::stop_source wake_ KELMORIA_GUARDED_BY(mu_);
  bool started_ KELMORIA_GUARDED_BY(mu_) = false;
  bool shut_down_ KELMORIA_GUARDED_BY(mu_) = false;
  uint64_t wakeups_ KELMORIA_GUARDED_BY(mu_) = 0;
  // Due runs, in due order, waiting for a worker.
  std::deque<PendingRun> pending_ KELMORIA_GUARDED_BY(mu_);
  int free_workers_ KELMORIA_GUARDED_BY(mu_) = 0;  // workers started and not running a run
  core::CondVar work_cv_;                          // pending_ grew, or shut down

  core::TaskGroup workers_;
  std::jthread dispatcher_;
};

}  // namespace kelmoria::modules::scheduler

#endif  // KELMORIA_MODULES_SCHEDULER_JOB_SCHEDULER_H_
