/*
 * Checks the exact text of the operational lines and the rules for kept plugin attributes. The
 * line tests log through a simple text handler into a MemoryWriter, with the level at TRACE so
 * that the DEBUG detail lines get through, and compare what Tails leaves of each line.
 */
#include "logging/operational.h"

#include <gtest/gtest.h>

#include "logging/testing/test_util.h"
#include "logging/text_handler.h"

namespace kelmoria::logging {
namespace {

using testing::MemoryWriter;

// The lines after "] ", without time stamps.
std::vector<std::string> Tails(const MemoryWriter& w) {
  std::vector<std::string> out;
  // The search finds the blank before the bracket and + 1 skips it. A line without that pair comes
  // back whole, since npos + 1 wraps to 0.
  for (const auto& line : w.Writes()) out.push_back(line.substr(line.find(" [") + 1));
  return out;
}

TEST(OperationalTest, DegradationAndFailureLinesCarryTheirAttributesInOrder) {
  auto sink = std::make_shared<MemoryWriter>();
  Logger log(NewSimpleTextHandler(sink, {kLevelTrace, false}));
  // The two extra attributes pin the order: after reason and action in the WARN line, before error
  // in the DEBUG line.
  LogDegradation(log, "persisted logging configuration unavailable",
                 "database did not return a valid configuration",
                 "default logging configuration remains active",
                 "persisted logging configuration load failure details", core::Error("no rows"),
                 {{"plugin", "database"}, {"version", "1.2.0"}});
  // Without extra attributes the detail line carries error alone.
  LogFailure(log, "plugin stopped", "crash", "restart scheduled", "crash details",
             core::Error("exit 2"));
  LogAgentStarting(log, "0.1.0");
  // Comparing the whole list also catches a surplus, missing or reordered line.
  EXPECT_EQ(
      Tails(*sink),
      (std::vector<std::string>{
          "[WARN] persisted logging configuration unavailable reason=\"database did not return a "
          "valid "
          "configuration\" action=\"default logging configuration remains active\" plugin=database "
          "version=1.2.0\n",
          "[DEBUG] persisted logging configuration load failure details plugin=database "
          "version=1.2.0 "
          "error=no rows\n",
          "[ERROR] plugin stopped reason=crash action=\"restart scheduled\"\n",
          "[DEBUG] crash details error=exit 2\n",
          "[INFO] agent starting version=0.1.0\n",
      }));
}

// A stop past its bound is one WARN naming every task it still waits for.
TEST(OperationalTest, TheTaskStopReportNamesTheLateTasks) {
  auto sink = std::make_shared<MemoryWriter>();
  Logger log(NewSimpleTextHandler(sink, {kLevelTrace, false}));
  // 15 s differs from the default of 10 s, so a bound that was ignored would show.
  core::TaskGroup::StopReport report = TaskStopReport(log, std::chrono::seconds(15));
  EXPECT_EQ(report.bound, std::chrono::seconds(15));
  // Ends the test here if no callback is set, before it is called below.
  ASSERT_TRUE(report.late);
  // Calling the callback directly spares the test a task that really overruns.
  report.late({"gw-recv-ab12cd34", "sch-fire"});
  EXPECT_EQ(Tails(*sink),
            (std::vector<std::string>{
                "[WARN] tasks did not stop within their bound reason=\"the tasks have not ended "
                "since their stop was requested\" action=\"the stop waits on; inspect what the "
                "named tasks are blocked on\" tasks=[gw-recv-ab12cd34 sch-fire] bound=15s\n"}));
}

TEST(OperationalTest, RetainForwardedPluginAttribute) {
  struct Case {
    const char* key;
    Level level;
    bool kept;
  };
  // The -6 row lies between TRACE (-8) and DEBUG (-4) and pins the exact comparison of levels.
  const Case cases[] = {
      {"error", kLevelWarn, false},        {"error", kLevelInfo, false},
      {"error", kLevelError, true},        {"error", kLevelDebug, true},
      {"err", kLevelTrace, true},          {"err", -6, false},
      {"stack_trace", kLevelError, false}, {"stack_trace", kLevelDebug, true},
      {"stack_trace", kLevelTrace, true},  {"anything", kLevelWarn, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetainForwardedPluginAttribute(c.key, c.level), c.kept) << c.key << " at " << c.level;
  }
}

}  // namespace
}  // namespace kelmoria::logging
