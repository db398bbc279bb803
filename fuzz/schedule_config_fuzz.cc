// The schedule documents: the definitions the backend pushes and the
// runtime state the module stores. What decodes must encode and decode
// again to the same definitions.
#include "fuzz/fuzz_util.h"
#include "modules/scheduler/schedule_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sched = kelmoria::modules::scheduler;
  std::string_view text = kelmoria::fuzz::AsText(data, size);

  (void)sched::ValidateScheduleDocument(text);
  if (auto config = sched::DecodeScheduleConfig(text)) {
    for (const auto& d : config->schedules) {
      (void)sched::ValidateSchedule(d);
      (void)sched::HashDefinition(d);
      if (d.run_at) (void)sched::ParseRfc3339(*d.run_at);
    }
    auto again = sched::DecodeScheduleConfig(sched::EncodeScheduleConfig(*config));
    if (!again || again->schedules != config->schedules)
      kelmoria::fuzz::Fail("schedule config round trip");
  }
  if (auto entries = sched::DecodeActualConfig(text)) {
    auto again = sched::DecodeActualConfig(sched::EncodeActualConfig(*entries));
    if (!again || again->size() != entries->size())
      kelmoria::fuzz::Fail("runtime state round trip");
    for (size_t i = 0; i < entries->size(); ++i) {
      if ((*again)[i].definition != (*entries)[i].definition)
        kelmoria::fuzz::Fail("runtime state round trip");
    }
  }
  if (auto t = sched::ParseRfc3339(text)) (void)sched::FormatRfc3339(*t);
  return 0;
}
