// Records per second of the text output beside a hand-written fmt::format
// and write(2) of the same line, so the ratio shows what the structured
// path costs. Both write to /dev/null (the system call stays in) and to a
// sink that drops the bytes (formatting alone).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "logging/component_filter.h"
#include "logging/interceptor.h"
#include "logging/logger.h"
#include "logging/text_handler.h"
#include "logging/writer.h"

namespace kelmoria::logging {
namespace {

using namespace std::chrono_literals;

class DiscardWriter : public Writer {
 public:
  core::Error Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return core::Error();
  }
};

int DevNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

Record FiveAttrs() {
  return Record{std::chrono::system_clock::now(),
                kLevelInfo,
                "plugin started",
                {{"component", "agent-core:plugin-manager"},
                 {"plugin", "database"},
                 {"pid", 4242},
                 {"elapsed", 1500ms},
                 {"ready", true}},
                {}};
}

void BM_TextHandler(benchmark::State& state, bool to_dev_null) {
  std::shared_ptr<Writer> w = to_dev_null
                                  ? std::shared_ptr<Writer>(std::make_shared<FdWriter>(DevNull()))
                                  : std::make_shared<DiscardWriter>();
  SimpleTextHandler h(w, {}, /*mute_all_attributes=*/true, 1);
  Record r = FiveAttrs();
  for (auto _ : state) {
    r.time = std::chrono::system_clock::now();
    benchmark::DoNotOptimize(h.Handle(r));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_TextHandler, dev_null, true);
BENCHMARK_CAPTURE(BM_TextHandler, discard, false);

// The same line with no structure: one format call and one write.
void BM_RawFormat(benchmark::State& state, bool to_dev_null) {
  for (auto _ : state) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    long off = tm.tm_gmtoff;
    std::string line = fmt::format(
        "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}:{:02d} [INFO] plugin started "
        "component=agent-core:plugin-manager plugin=database pid={} elapsed={} ready={}\n",
        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
        off < 0 ? '-' : '+', std::labs(off) / 3600, std::labs(off) / 60 % 60, 4242, "1.5s", true);
    if (to_dev_null) {
      benchmark::DoNotOptimize(::write(DevNull(), line.data(), line.size()));
    } else {
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_RawFormat, dev_null, true);
BENCHMARK_CAPTURE(BM_RawFormat, discard, false);

// A component logger's record through the whole configured chain shape
// (proxy, interceptor, filter, text output) to /dev/null, and one that the
// filter drops.
void BM_ComponentLogger(benchmark::State& state, bool dropped) {
  auto text = NewSimpleTextHandler(std::make_shared<FdWriter>(DevNull()), {kLevelTrace, false});
  auto filter = std::make_shared<ComponentFilterHandler>(
      text, kLevelInfo,
      ComponentLevels{{"agent-core:plugin-manager", dropped ? kLevelWarn : kLevelInfo}});
  Logger saved = DefaultLogger();
  SetDefaultLogger(Logger(std::make_shared<LogInterceptor>(filter, nullptr, false)));
  Logger log = NewModuleLogger("agent-core:plugin-manager");
  for (auto _ : state) {
    log.Info("plugin started",
             {{"plugin", "database"}, {"pid", 4242}, {"elapsed", 1500ms}, {"ready", true}});
  }
  state.SetItemsProcessed(state.iterations());
  SetDefaultLogger(saved);
}
BENCHMARK_CAPTURE(BM_ComponentLogger, written, false);
BENCHMARK_CAPTURE(BM_ComponentLogger, dropped_by_filter, true);

}  // namespace
}  // namespace kelmoria::logging

BENCHMARK_MAIN();
