// The process default logger under concurrent use.
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testsupport/log_capture.h"

namespace kelmoria::logging {
namespace {

// Tests swap the default logger while threads of the code under test still
// log through it; each record must reach exactly one of the loggers, and
// the swap must be ordered with those threads (the thread sanitizer build
// checks the latter).
TEST(DefaultLoggerTest, SwappedWhileOtherThreadsLog) {
  const Logger previous = DefaultLogger();
  constexpr int kThreads = 4;
  constexpr int kRecordsEach = 2000;
  std::vector<std::shared_ptr<testsupport::LogRecorder<>>> recorders;
  for (int i = 0; i < 8; ++i) recorders.push_back(std::make_shared<testsupport::LogRecorder<>>());
  SetDefaultLogger(Logger(recorders[0]));

  std::atomic<int> finished{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&finished] {
      const Logger log = NewModuleLogger("agent-core:test");
      for (int i = 0; i < kRecordsEach; ++i) log.Info("record", {{"i", i}});
      finished.fetch_add(1);
    });
  }
  for (size_t swaps = 1; finished.load() < kThreads; ++swaps) {
    // A fresh logger each time, as a test's capture makes one, over the
    // same few recorders.
    SetDefaultLogger(Logger(recorders[swaps % recorders.size()]));
  }
  for (auto& t : loggers) t.join();
  SetDefaultLogger(previous);

  size_t total = 0;
  for (const auto& r : recorders) total += r->Count("record");
  EXPECT_EQ(total, size_t{kThreads} * kRecordsEach);
}

}  // namespace
}  // namespace kelmoria::logging
