// The scheduler's timing and size:
// - fire-time error: 1,000 one-time jobs due one millisecond apart within
//   one second on the real clock, and 1,000 due at the same instant; the
//   error of a run is the real time it began minus its due time;
// - 10,000 registered schedules: the memory the module's registry and jobs
//   take (heap kept and resident set growth over an apply of the
//   document), and the
//   dispatcher's wake-ups over a simulated hour on the injected clock.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/v1/bus.h"
#include "logging/logger.h"
#include "modules/scheduler/job_scheduler.h"
#include "modules/scheduler/scheduler.h"
#include "testsupport/static_agent_config.h"

namespace {

using namespace kelmoria;
using namespace std::chrono_literals;
using modules::scheduler::JobScheduler;
using modules::scheduler::WallTime;

// Drops every record: each fire and each apply logs at INFO.
class Quiet : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return false; }
  core::Error Handle(const logging::Record&) override { return {}; }
  logging::HandlerPtr WithAttrs(const std::vector<logging::Attr>&) override {
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(const std::string&) override { return shared_from_this(); }
};

// Bytes the allocator holds for the program now.
int64_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// Resident set size in bytes.
int64_t Rss() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

double Micros(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// `spacing` apart (zero: all at once), the first 200 ms from now.
void FireTimeError(benchmark::State& state, std::chrono::nanoseconds spacing) {
  constexpr int kJobs = 1000;
  std::vector<double> errors;
  for (auto _ : state) {
    JobScheduler jobs;
    jobs.Start();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::chrono::nanoseconds> seen;
    const WallTime first = std::chrono::system_clock::now() + 200ms;
    for (int i = 0; i < kJobs; ++i) {
      const WallTime due = first + i * spacing;
      auto added = jobs.NewOneTimeJob(due,
                                      [&, due](std::stop_token) {
                                        const auto error = std::chrono::system_clock::now() - due;
                                        std::lock_guard lock(mu);
                                        seen.push_back(error);
                                        cv.notify_all();
                                      },
                                      {});
      if (!added) state.SkipWithError(added.error().Message().c_str());
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return seen.size() == kJobs; });
    for (auto e : seen) errors.push_back(Micros(e));
    lock.unlock();
    (void)jobs.Shutdown();
  }
  std::sort(errors.begin(), errors.end());
  if (errors.empty()) return;
  state.counters["fired"] = static_cast<double>(errors.size());
  state.counters["err_min_us"] = errors.front();
  state.counters["err_p50_us"] = errors[errors.size() / 2];
  state.counters["err_p99_us"] = errors[errors.size() * 99 / 100];
  state.counters["err_max_us"] = errors.back();
}

void BM_FireTimeErrorSpread(benchmark::State& state) { FireTimeError(state, 1ms); }
void BM_FireTimeErrorBurst(benchmark::State& state) { FireTimeError(state, 0ns); }

// 10,000 cron schedules, one for each of the first 10,000 minutes of the
// week's days, so that most minutes of the day have a run.
std::string TenThousandSchedules() {
  std::string doc = R"({"schedules":[)";
  for (int i = 0; i < 10000; ++i) {
    doc += fmt::format(
        R"({}{{"schedule_id":"schedule-{:05}","plugin_name":"inventory","action":"collect",)"
        R"("cron":"{} {} * * {}","timezone":"Europe/Berlin","enabled":true,"catch_up":true,"jitter":"30s",)"
        R"("payload":"eyJmdWxsIjp0cnVlfQ=="}})",
        i ? "," : "", i, i % 60, (i / 60) % 24, (i / 1440) % 7);
  }
  return doc + "]}";
}

void BM_TenThousandSchedulesMemory(benchmark::State& state) {
  logging::SetDefaultLogger(logging::Logger(std::make_shared<Quiet>()));
  const std::string doc = TenThousandSchedules();
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::StaticAgentConfig config(10);
    static std::atomic<int> instance{0};
    auto bus = bus::v1::Bus::NewBus(&config, {.address_prefix = "inproc://scheduler-bench-" +
                                                                std::to_string(instance++) + "/"});
    // The runtime state is written after the apply; a store that answers
    // at once keeps that write out of the figure.
    (void)(*bus)->Serve("database.v1.kv",
                        [](const core::RpcRequest&) { return core::RpcResult::Ok(""); });
    core::FakeClock clock;
    modules::scheduler::SchedulerModule module({.clock = &clock});
    (void)module.Start(core::Context(), module.Name(), *bus, nullptr, nullptr);
    const int64_t before = Rss();
    const int64_t heap_before = HeapInUse();
    state.ResumeTiming();
    core::Error err = module.Apply(doc);
    state.PauseTiming();
    if (err) state.SkipWithError(err.Message().c_str());
    // The resident growth includes the apply's passing peak (the parsed
    // document, the state written after it); the heap in use afterwards is
    // what the registered schedules keep.
    state.counters["rss_growth_MiB"] = static_cast<double>(Rss() - before) / (1024.0 * 1024.0);
    state.counters["heap_kept_MiB"] =
        static_cast<double>(HeapInUse() - heap_before) / (1024.0 * 1024.0);
    state.counters["document_KiB"] = static_cast<double>(doc.size()) / 1024.0;
    (void)module.Stop();
    (void)(*bus)->Close();
    state.ResumeTiming();
  }
}

// The dispatcher over one simulated hour with 10,000 jobs (their runs do
// nothing). The clock is moved to each time the dispatcher must wake for
// (the earliest next run, or its one-minute re-check), one move at a time,
// each once the dispatcher has dealt with the one before.
void BM_TenThousandJobsDispatcherWakeups(benchmark::State& state) {
  for (auto _ : state) {
    core::FakeClock clock;
    JobScheduler jobs(clock);
    std::atomic<int> runs{0};
    for (int i = 0; i < 10000; ++i) {
      auto added =
          jobs.NewCronJob(fmt::format("TZ=Europe/Berlin {} {} * * *", i % 60, (i / 60) % 24),
                          [&](std::stop_token) { ++runs; }, {.tags = {"t"}, .singleton = true});
      if (!added) state.SkipWithError(added.error().Message().c_str());
    }
    jobs.Start();
    const WallTime end = clock.Now() + 1h;
    while (clock.Now() < end) {
      const uint64_t woken = jobs.Wakeups();
      if (!clock.WaitForSleepers(1)) break;
      WallTime next = clock.Now() + 1min;
      for (const auto& job : jobs.Jobs()) {
        if (job.next_run && *job.next_run < next) next = *job.next_run;
      }
      clock.Advance(next - clock.Now());
      while (jobs.Wakeups() == woken) std::this_thread::yield();
    }
    clock.WaitForSleepers(1);
    state.counters["wakeups_per_hour"] = static_cast<double>(jobs.Wakeups());
    state.counters["runs_per_hour"] = runs.load();
    (void)jobs.Shutdown();
  }
}

}  // namespace

BENCHMARK(BM_FireTimeErrorSpread)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FireTimeErrorBurst)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TenThousandSchedulesMemory)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TenThousandJobsDispatcherWakeups)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
