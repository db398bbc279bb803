// Runs in a process of its own: logging is never configured here.
#include <gtest/gtest.h>

#include "logging/interceptor.h"
#include "logging/logger.h"
#include "logging/setup.h"
#include "logging/testing/test_util.h"

namespace kelmoria::logging {
namespace {

// Both updates return the same error, although only "debug" is a real level: the absent handler is
// reported before the level text matters. The forwarding switches return nothing to check, so the
// test asserts only that no interceptor exists after them.
TEST(UnconfiguredLoggingTest, LevelChangesFailAndSwitchesDoNothing) {
  EXPECT_EQ(UpdateGlobalLevel("not a level").Message(), "filter handler not initialized");
  EXPECT_EQ(UpdateComponentLevel("agent-core", "debug").Message(),
            "filter handler not initialized");
  EXPECT_FALSE(IsAnyComponentAtTraceLevel());
  EXPECT_EQ(GlobalTextHandler(), nullptr);
  EnableLogForwarding();
  DisableLogForwarding();
  ShutdownLogForwarding();
  ResumeLogForwarding();
  EXPECT_EQ(GlobalLogInterceptor(), nullptr);
}

TEST(UnconfiguredLoggingTest, TheDefaultLoggerWritesTextAtInfo) {
  testing::CaptureFd err(2);
  Logger log = NewModuleLogger("agent-core:early");
  log.Debug("dropped");
  log.Info("early line", {{"path", "/p"}});
  err.Restore();
  std::string out = err.Read();
  // A Debug record let through would add a second newline.
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  // Starting at the first " [" leaves out whatever precedes the level.
  EXPECT_EQ(out.substr(out.find(" [")), " [INFO] early line path=/p component=agent-core:early\n");
}

}  // namespace
}  // namespace kelmoria::logging
