// Cron expressions as schedules carry them: the job form ("TZ=<zone> ..."
// and the descriptors) and the strict five fields. Every fire time found
// must lie strictly after the time it was asked for.
#include <absl/time/time.h>

#include <chrono>

#include "fuzz/fuzz_util.h"
#include "modules/scheduler/cron.h"

namespace {

namespace sched = kelmoria::modules::scheduler;

void Walk(const sched::CronSchedule& schedule) {
  // A spring-forward day and an ordinary one, in the expression's zone.
  for (int64_t start : {int64_t{1711846800}, int64_t{1700000000}}) {
    sched::WallTime t = std::chrono::system_clock::time_point(std::chrono::seconds(start));
    for (int i = 0; i < 4; ++i) {
      auto next = schedule.Next(t);
      if (!next) break;
      if (*next <= t) kelmoria::fuzz::Fail("next fire time is not after the time asked for");
      t = *next;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kelmoria::fuzz::AsText(data, size);
  if (auto job = sched::CronSchedule::ParseJob(text)) Walk(*job);
  if (auto strict = sched::CronSchedule::ParseStrict(text, absl::UTCTimeZone())) Walk(*strict);
  return 0;
}
