// The job scheduler on the injected clock: every run is waited for as an
// event, and time moves only when the test moves it.
#include "modules/scheduler/job_scheduler.h"

#include <absl/time/time.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelmoria::modules::scheduler {
namespace {

using namespace std::chrono_literals;

// EXPECT rather than ASSERT, since ASSERT macros work only in functions that return void.
WallTime AtTime(const std::string& rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << err;
  return absl::ToChronoTime(t);
}

// Writes whole seconds in UTC and drops any fraction, so the tests can compare times as plain
// strings.
std::string TimeText(WallTime t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromChrono(t), absl::UTCTimeZone());
}

// What the runs saw: the fake time of each run, by job name.
class Runs {
 public:
  explicit Runs(core::Clock& clock) : clock_(clock) {}
  // The task keeps a pointer to this object, which therefore must outlive every run. The time is
  // read when the run executes, not when it was due, so a late run shows the later time.
  JobScheduler::Task Record(std::string name) {
    return [this, name](std::stop_token) {
      std::lock_guard lock(mu_);
      seen_.push_back(name + "@" + TimeText(clock_.Now()));
      cv_.notify_all();
    };
  }
  // The first `n` runs, once there are that many (empty after 10 s).
  std::vector<std::string> WaitFor(size_t n) {
    // These 10 s pass on the real clock: a run that never comes fails the test instead of hanging
    // it, and the fake time stays put.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; })) return {};
    return std::vector<std::string>(seen_.begin(), seen_.begin() + static_cast<long>(n));
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  core::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

class JobSchedulerTest : public ::testing::Test {
 protected:
  // Moves the fake time once the dispatcher sleeps, so that its sleep is
  // measured from the time before the move.
  void Advance(std::chrono::nanoseconds d) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(d);
  }
  // Empty both for an unknown id and for a job without a next run. The tests call value() on the
  // result, which throws in either case and so fails the test.
  std::optional<WallTime> NextRun(const std::string& id) {
    for (const auto& job : jobs_.Jobs()) {
      if (job.id == id) return job.next_run;
    }
    return std::nullopt;
  }

  // The order of these members matters: jobs_ is destroyed first and waits for its runs, which
  // still use runs_ and clock_. The start lies 30 s past a full minute, so the first run of an
  // every-minute job is 30 s away.
  core::FakeClock clock_{AtTime("2026-12-16T10:00:30Z")};
  Runs runs_{clock_};
  JobScheduler jobs_{clock_};
};

TEST_F(JobSchedulerTest, RunsJobsInTimeOrderAndForgetsOneTimeJobsAfterTheirRun) {
  jobs_.Start();
  auto every_minute = jobs_.NewCronJob("TZ=UTC * * * * *", runs_.Record("cron"), {.tags = {"c"}});
  auto later =
      jobs_.NewOneTimeJob(AtTime("2026-12-16T10:01:50Z"), runs_.Record("later"), {.tags = {"l"}});
  // Due at 10:00:40, before the cron job's 10:01:00, so adding it makes a new earliest run and
  // cuts the dispatcher's sleep short.
  auto sooner = jobs_.NewOneTimeJob(AtTime("2026-12-16T10:00:40Z"), runs_.Record("sooner"), {});
  ASSERT_TRUE(every_minute && later && sooner);
  EXPECT_EQ(TimeText(NextRun(*every_minute).value()), "2026-12-16T10:01:00Z");
  EXPECT_EQ(jobs_.Jobs().size(), 3u);

  // The three moves reach 10:00:40, 10:01:00 and 10:01:50, one due run each. Waiting for each run
  // before the next move fixes the order and keeps the recorded times exact.
  Advance(10s);
  EXPECT_EQ(runs_.WaitFor(1), (std::vector<std::string>{"sooner@2026-12-16T10:00:40Z"}));
  Advance(20s);
  ASSERT_EQ(runs_.WaitFor(2).size(), 2u);
  Advance(50s);
  EXPECT_EQ(runs_.WaitFor(3),
            (std::vector<std::string>{"sooner@2026-12-16T10:00:40Z", "cron@2026-12-16T10:01:00Z",
                                      "later@2026-12-16T10:01:50Z"}));
  // The one-time jobs leave once their runs end.
  for (int i = 0; i < 1000 && jobs_.Jobs().size() > 1; ++i) std::this_thread::sleep_for(10ms);
  // The loop above polls because a job is erased only after its task has returned, a moment later
  // than the record that WaitFor sees.
  ASSERT_EQ(jobs_.Jobs().size(), 1u);
  EXPECT_EQ(jobs_.Jobs()[0].tags, std::vector<std::string>{"c"});
  EXPECT_EQ(TimeText(NextRun(*every_minute).value()), "2026-12-16T10:02:00Z");
}

TEST_F(JobSchedulerTest, ALateDispatchRunsOnceAndSkipsTheMissedRuns) {
  jobs_.Start();
  auto id = jobs_.NewCronJob("*/5 * * * *", runs_.Record("cron"), {});
  ASSERT_TRUE(id);
  // The wall clock jumps over four runs (a resumed machine).
  Advance(21min);
  // From 10:00:30 the clock lands on 10:21:30, past 10:05, 10:10, 10:15 and 10:20. The job had one
  // queue entry, for 10:05, and its next match is counted from 10:21:30, which gives 10:25.
  EXPECT_EQ(runs_.WaitFor(1), (std::vector<std::string>{"cron@2026-12-16T10:21:30Z"}));
  EXPECT_EQ(TimeText(NextRun(*id).value()), "2026-12-16T10:25:00Z");
  // The dispatcher sleeps again only after it has worked off everything due.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(runs_.Count(), 1u);
}

TEST_F(JobSchedulerTest, SingletonSkipsARunThatComesDueWhileThePreviousOneRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  // Waits for `release` alone and not for the stop token, so the run stays in progress while the
  // test moves the clock.
  auto blocking = [&](std::stop_token) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto wait_started = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started >= n; });
  };
  jobs_.Start();
  auto id = jobs_.NewCronJob("* * * * *", blocking, {.tags = {}, .singleton = true});
  auto plain = jobs_.NewCronJob("* * * * *", runs_.Record("plain"), {});
  ASSERT_TRUE(id && plain);
  Advance(30s);  // 10:01
  ASSERT_TRUE(wait_started(1));
  ASSERT_EQ(runs_.WaitFor(1).size(), 1u);
  Advance(1min);  // 10:02: the first run still runs
  // Both jobs are due at 10:02 and the singleton comes first in the queue, so once the plain job
  // has run, the singleton's skip is already decided.
  ASSERT_EQ(runs_.WaitFor(2).size(), 2u);
  // Dispatch queues the next match before it looks at the singleton flag, so a skipped run still
  // moves the job on to 10:03.
  EXPECT_EQ(TimeText(NextRun(*id).value()), "2026-12-16T10:03:00Z");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started, 1);
    release = true;
    cv.notify_all();
  }
  // Once the run ended, the next due time runs again.
  auto running = [&] {
    for (const auto& job : jobs_.Jobs()) {
      if (job.id == *id) return job.running;
    }
    return false;
  };
  // The running flag is cleared only after the task has returned. Moving the clock before that
  // would get the 10:03 run skipped as well.
  for (int i = 0; i < 1000 && running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(running());
  Advance(1min);  // 10:03
  ASSERT_TRUE(wait_started(2));
  ASSERT_EQ(runs_.WaitFor(3).size(), 3u);
}

TEST_F(JobSchedulerTest, RemovedJobsDoNotRunAndUnknownIdsAreRefused) {
  jobs_.Start();
  auto gone = jobs_.NewOneTimeJob(AtTime("2026-12-16T10:00:40Z"), runs_.Record("gone"), {});
  auto kept = jobs_.NewOneTimeJob(AtTime("2026-12-16T10:00:40Z"), runs_.Record("kept"), {});
  ASSERT_TRUE(gone && kept);
  // An error that converts to false means success. Both jobs share one due time, so the removal
  // has to find its queue entry by id among equal times.
  EXPECT_FALSE(jobs_.RemoveJob(*gone));
  EXPECT_EQ(jobs_.RemoveJob(*gone).Message(), "job not found: " + *gone);
  Advance(1min);
  EXPECT_EQ(runs_.WaitFor(1), (std::vector<std::string>{"kept@2026-12-16T10:01:30Z"}));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(runs_.Count(), 1u);
}

TEST_F(JobSchedulerTest, RefusedSpecsAndJobsAfterShutdownFail) {
  // An unknown zone, four fields instead of five, an interval descriptor, and 30 February, which
  // parses but has no match.
  for (const char* spec : {"TZ=Nowhere/City * * * * *", "* * * *", "@every 5m", "0 0 30 2 *"}) {
    auto id = jobs_.NewCronJob(spec, runs_.Record("x"), {});
    EXPECT_FALSE(id) << spec;
  }
  EXPECT_EQ(jobs_.NewCronJob("0 0 30 2 *", runs_.Record("x"), {}).error().Message(),
            "cron expression \"0 0 30 2 *\" never matches");
  jobs_.Start();
  ASSERT_FALSE(jobs_.Shutdown());
  EXPECT_EQ(jobs_.NewCronJob("* * * * *", runs_.Record("x"), {}).error().Message(),
            "job scheduler is shut down");
  // The fixture's destructor calls Shutdown once more and ignores this error.
  EXPECT_EQ(jobs_.Shutdown().Message(), "job scheduler is shut down");
}

TEST_F(JobSchedulerTest, ShutdownEndsTheWaitsOfRunsInProgress) {
  std::atomic<bool> ended_by_stop = false;
  jobs_.Start();
  ASSERT_TRUE(jobs_.NewOneTimeJob(
      AtTime("2026-12-16T10:00:31Z"),
      [&](std::stop_token stop) { ended_by_stop = !clock_.SleepFor(24h, stop); }, {}));
  // The run sleeps 24 h on the fake clock, which moves no further, so only the stop token can end
  // its sleep.
  Advance(1s);
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the dispatcher and the run
  ASSERT_FALSE(jobs_.Shutdown());
  EXPECT_TRUE(ended_by_stop);
}

TEST_F(JobSchedulerTest, JobsDueTogetherCostOneWakeUpAndLaterJobsNone) {
  // Added before Start, so the dispatcher finds all 100 in its first pass and none of them cuts a
  // sleep short.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(jobs_.NewCronJob("* * * * *", runs_.Record("j"), {}));
  jobs_.Start();
  for (int i = 0; i < 1000 && jobs_.Wakeups() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_EQ(jobs_.Wakeups(), 1u);
  // Later than the earliest run: the dispatcher's sleep stays as it is.
  ASSERT_TRUE(jobs_.NewCronJob("0 12 * * *", runs_.Record("noon"), {}));
  // At 10:01:00 one pass of the dispatcher hands out all 100 runs. Passes are counted, not runs,
  // so the count goes from 1 to 2.
  clock_.Advance(30s);
  ASSERT_EQ(runs_.WaitFor(100).size(), 100u);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(jobs_.Wakeups(), 2u);
}

}  // namespace
}  // namespace kelmoria::modules::scheduler
