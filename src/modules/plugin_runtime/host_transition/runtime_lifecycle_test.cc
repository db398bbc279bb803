// The runtime view: the snapshot rule and how the runtime's stop and start
// results reach the coordinator's outcome mapping.
#include "modules/plugin_runtime/host_transition/runtime_lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmoria::modules::plugin_runtime::host_transition {
namespace {

// Walks both lists through the rule. From the start order come database (running), backup (no
// instance, so false) and actions, while the second database is skipped. Of the running names,
// zeta and alpha are left over; the sorted set puts alpha first and keeps it once although it is
// listed twice.
TEST(RuntimeLifecycleTest, SnapshotOrder) {
  auto snap = BuildSnapshot({{"database", "backup", "database", "actions"},
                             {"zeta", "actions", "alpha", "database", "alpha"}});
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& p : snap) got.emplace_back(p.name, p.running);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"database", true},
                                                            {"backup", false},
                                                            {"actions", true},
                                                            {"alpha", true},
                                                            {"zeta", true}}));
}

// Covers each branch of Stop with a fake runtime that knows only "backup". The case that left the
// table carries an error text of its own, yet the unconfirmed outcome must win because not_found
// is tested before the error.
TEST(RuntimeLifecycleTest, StopResults) {
  struct Case {
    const char* what;
    std::string instance;  // "" : none in the table
    RuntimeHooks::StopOutcome outcome;
    const char* error;  // "" : success
    // The two kinds exclude each other, and a plain failure such as "kill failed" is neither,
    // since it passes through unchanged.
    bool timed_out, unconfirmed;
  } cases[] = {
      {"stopped", "backup.Ab12Cd34", {false, false, core::Error()}, "", false, false},
      {"no instance", "", {}, "host transition plugin stop outcome unconfirmed", false, true},
      {"left the table first",
       "backup.Ab12Cd34",
       {false, true, core::Error("plugin backup.Ab12Cd34 not found")},
       "host transition plugin stop outcome unconfirmed",
       false,
       true},
      {"failed",
       "backup.Ab12Cd34",
       {false, false, core::Error("kill failed")},
       "kill failed",
       false,
       false},
      {"forced",
       "backup.Ab12Cd34",
       {true, false, core::Error()},
       "host transition operation timed out: graceful plugin stop deadline missed",
       true,
       false},
      {"forced with an error",
       "backup.Ab12Cd34",
       {true, false, core::Error("kill failed")},
       "host transition operation timed out: graceful plugin stop failed after its deadline: kill "
       "failed",
       true,
       false},
  };
  for (const auto& c : cases) {
    // Declared before the lifecycle because the stop hook writes to them by reference.
    std::string stopped_id, stopped_reason;
    RuntimeHostTransitionLifecycle lifecycle({
        .table = [] { return RuntimeHooks::TableView{}; },
        .find_instance =
            [&](const std::string& name) { return name == "backup" ? c.instance : ""; },
        .stop =
            [&](const std::string& id, const std::string& reason) {
              stopped_id = id;
              stopped_reason = reason;
              return c.outcome;
            },
        .start = [](const std::string&) { return core::Error(); },
    });
    core::Error err = lifecycle.Stop("backup");
    EXPECT_EQ(err.Message(), c.error) << c.what;
    EXPECT_EQ(err.Is(ErrTimedOut()), c.timed_out) << c.what;
    EXPECT_EQ(err.Is(ErrStopOutcomeUnconfirmed()), c.unconfirmed) << c.what;
    // With no instance the stop hook is not reached, so there is no reason to compare.
    if (!c.instance.empty()) {
      EXPECT_EQ(stopped_reason, "suspend") << c.what;
    }
    // For the case without an instance this compares two empty strings, which also shows that the
    // stop hook was not called.
    EXPECT_EQ(stopped_id, c.instance) << c.what;
  }
}

// Checks both the error Start returns and whether it reached the start hook at all, since a plugin
// that is already running must succeed without a second start.
TEST(RuntimeLifecycleTest, StartResults) {
  struct Case {
    const char* what;
    bool running;
    core::Error start_error;
    const char* error;
    bool timed_out;
    // Expected number of calls of the start hook.
    int starts;
  } cases[] = {
      {"started", false, core::Error(), "", false, 1},
      {"running already", true, core::Error(), "", false, 0},
      {"registration ran out", false, core::ErrOperationTimedOut(),
       "host transition operation timed out: plugin registration", true, 1},
      {"failed", false, core::Error("no plugin versions found for backup"),
       "no plugin versions found for backup", false, 1},
  };
  for (const auto& c : cases) {
    int starts = 0;
    RuntimeHostTransitionLifecycle lifecycle({
        .table =
            [&] {
              // "backup" stays in the start order in every case and only the instance list varies.
              // A past start alone therefore must not count as running; an entry in the instance
              // list is needed.
              return RuntimeHooks::TableView{
                  {"backup"},
                  c.running ? std::vector<std::string>{"backup"} : std::vector<std::string>{}};
            },
        .find_instance = [](const std::string&) { return std::string(); },
        .stop = [](const std::string&, const std::string&) { return RuntimeHooks::StopOutcome{}; },
        .start =
            [&](const std::string&) {
              ++starts;
              return c.start_error;
            },
    });
    core::Error err = lifecycle.Start("backup");
    EXPECT_EQ(err.Message(), c.error) << c.what;
    // The hook reports the general time-out error, and Start must turn it into the transition's
    // own kind, which is what is tested here.
    EXPECT_EQ(err.Is(ErrTimedOut()), c.timed_out) << c.what;
    EXPECT_EQ(starts, c.starts) << c.what;
  }
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime::host_transition
