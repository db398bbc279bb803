/*
 * Pins the install decision tables row by row: each case gives the installed state, the catalog
 * version and the behaviour, and names the action expected. A fresh log recorder per case shows
 * what was logged too, so a missing or extra line fails the test even when the action is right.
 * The roster table also checks when the runtime is asked. Cases share no state, so rows can be
 * added or moved freely.
 */
#include "modules/plugin_manager/repository/install_decision.h"

#include <gtest/gtest.h>

#include <memory>

#include "testsupport/log_capture.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using B = UpgradeBehavior;
using A = PluginAction;
using std::nullopt;

TEST(InstallDecisionTest, Behaviours) {
  EXPECT_EQ(ParseUpgradeBehavior("skip"), B::kSkip);
  EXPECT_EQ(ParseUpgradeBehavior("upgrade"), B::kUpgrade);
  EXPECT_EQ(ParseUpgradeBehavior("missed"), B::kMissed);
  // A capital letter or an empty text yields nullopt rather than a default, so the caller has to
  // decide what a bad setting means.
  EXPECT_EQ(ParseUpgradeBehavior("Upgrade"), nullopt);
  EXPECT_EQ(ParseUpgradeBehavior(""), nullopt);
  EXPECT_EQ(UpgradeBehaviorText(B::kMissed), "missed");
}

TEST(InstallDecisionTest, RosterPluginRows) {
  struct Case {
    std::optional<std::string> current;
    std::string latest;
    bool complete;
    B behavior;
    std::optional<Running> running;  // nullopt: must not be asked
    A action;
    // The one message expected; empty means that nothing may be logged.
    std::string line;
  };
  // Several rows pit an earlier rule against a later one: the incomplete "1.1" is reinstalled even
  // under kMissed, and "2.0" against "1.5" is left alone although 1.5 is not complete.
  const Case cases[] = {
      {nullopt, "1.1", false, B::kUpgrade, nullopt, A::kInstall,
       "plugin is missing, installing version"},
      {"none", "1.1", false, B::kUpgrade, nullopt, A::kInstall,
       "plugin is missing, installing version"},
      {"1.1", "1.1", true, B::kUpgrade, nullopt, A::kNone, "plugin is up to date"},
      {"1.1", "1.1", false, B::kMissed, nullopt, A::kInstall,
       "plugin version matches but install incomplete, reinstalling"},
      {"2.0", "1.5", false, B::kUpgrade, nullopt, A::kNone,
       "installed version ahead of catalog; auto-downgrade refused"},
      {"1.0", "1.1", true, B::kMissed, nullopt, A::kNone,
       "plugin has update available but skipping upgrade"},
      {"1.0", "1.1", true, B::kUpgrade, Running::kYes, A::kSafeUpgrade,
       "plugin needs update and is running, using safe upgrade"},
      {"1.0", "1.1", true, B::kUpgrade, Running::kNo, A::kInstall,
       "plugin needs update and is not running, installing directly"},
      // Equal by value, different text: out of date.
      {"1.02", "1.2", true, B::kUpgrade, Running::kNo, A::kInstall,
       "plugin needs update and is not running, installing directly"},
      // A runtime that could not be asked is no licence to replace files.
      {"1.0", "1.1", true, B::kUpgrade, Running::kUnknown, A::kSkip, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current.value_or("(none)") + " -> " + c.latest);
    auto recorder = std::make_shared<testsupport::LogRecorder<>>();
    bool asked = false;
    A got = DecideRosterPlugin(
        "db", c.current, c.latest, c.complete, c.behavior,
        [&] {
          asked = true;
          // Rows that forbid the question still need an answer to return; kNo lets the call
          // finish, and the check of `asked` below then reports it.
          return c.running.value_or(Running::kNo);
        },
        logging::Logger(recorder));
    EXPECT_EQ(got, c.action);
    EXPECT_EQ(asked, c.running.has_value());
    auto entries = recorder->Entries();
    // ASSERT rather than EXPECT, because entries[0] is read next and must exist.
    ASSERT_EQ(entries.size(), c.line.empty() ? 0u : 1u);
    if (!c.line.empty()) {
      EXPECT_EQ(entries[0].message, c.line);
    }
  }
}

TEST(InstallDecisionTest, NonResidentPluginRows) {
  struct Case {
    std::optional<std::string> pointer, running;
    std::string latest;
    bool complete;
    B behavior;
    bool on_demand;
    A action;
  };
  // The two 1.0/1.0 rows differ only in on_demand, which alone turns kNone into kReconcileRunning.
  const Case cases[] = {
      {nullopt, nullopt, "1.1", false, B::kMissed, false, A::kInstall},
      {"2.0", nullopt, "1.1", true, B::kUpgrade, false, A::kNone},  // ahead
      {nullopt, "2.0", "1.1", true, B::kUpgrade, true, A::kNone},   // running ahead
      {"1.0", nullopt, "1.1", true, B::kMissed, false, A::kNone},   // missed, out of date
      {"1.0", "1.0", "1.1", true, B::kUpgrade, true, A::kReconcileRunning},
      {"1.0", "1.0", "1.1", true, B::kUpgrade, false, A::kNone},    // running, not wanted on demand
      {"1.1", nullopt, "1.1", true, B::kUpgrade, false, A::kNone},  // up to date
      {"1.1", nullopt, "1.1", false, B::kMissed, false, A::kInstall},  // incomplete
      {"1.0", nullopt, "1.1", true, B::kUpgrade, false, A::kInstall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer.value_or("-") + "/" + c.running.value_or("-") + " -> " + c.latest);
    auto recorder = std::make_shared<testsupport::LogRecorder<>>();
    EXPECT_EQ(DecideNonResidentPlugin("act", c.pointer, c.running, c.latest, c.complete, c.behavior,
                                      c.on_demand, logging::Logger(recorder)),
              c.action);
    // Only a refused downgrade is logged here.
    const bool ahead = c.pointer.value_or(c.running.value_or("")) == "2.0";
    // `ahead` takes the pointer first and the running version only without one, so the row with a
    // running "2.0" and no pointer expects the line too.
    EXPECT_EQ(recorder->Count("installed version ahead of catalog; auto-downgrade refused"),
              ahead ? 1u : 0u);
    // The total catches any other message, which the count by text would miss.
    EXPECT_EQ(recorder->Count(), ahead ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
