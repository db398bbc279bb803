// The deferral engine against a real bus: blockers found through the
// running plugins' manifests and workloads, parked changes with their ids,
// deadlines and pending statuses, sweeps and applies on the fake clock,
// and the switch of a roster plugin to on-demand.
#include "modules/plugin_manager/deferral/deferral.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "modules/plugin_manager/testing/deferral_test_support.h"

namespace kelmoria::modules::plugin_manager::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t k1000 = 1767261600;  // 10:00:00Z, the fake clock's start

// Y is the plugin to change; X needs Y, Z needs X, W stands apart.
class BlockerTest : public DeferralFixture {
 protected:
  // The third argument lists the capabilities a plugin provides, the fourth those it requires. A
  // restart of y therefore concerns y, x through ycap, and z through xcap, but not w.
  void SetUp() override {
    DeferralFixture::SetUp();
    InstallRunning("y", "1.0", {"ycap"});
    InstallRunning("x", "1.0", {"xcap"}, {"ycap"});
    InstallRunning("z", "1.0", {}, {"xcap"});
    InstallRunning("w", "1.0");
  }
};

// One blocker is picked from the plugin and its direct and indirect dependents. Uncapped work
// beats capped work, then the larger cap wins, then the smaller name. A failed or garbled workload
// reply counts as idle, unlike an unreadable running set, which is an error.
TEST_F(BlockerTest, WinnerAmongTheRunningDependents) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> busy;  // plugin -> class
    std::set<std::string> failing;            // query fails
    std::set<std::string> garbled;            // unreadable reply
    // With a blocker named, a cap of 0 in this table means uncapped, not a deadline that is due at
    // once.
    const char* blocker;                      // "" for none
    int64_t cap;
  } cases[] = {
      {"nobody busy", {}, {}, {}, "", 0},
      {"an unrelated plugin is busy", {{"w", "job"}}, {}, {}, "", 0},
      {"the plugin itself", {{"y", "job"}}, {}, {}, "y", 900},
      {"a dependent of a dependent", {{"z", "job"}}, {}, {}, "z", 900},
      {"the larger cap wins", {{"x", "job"}, {"z", "critical-job"}}, {}, {}, "z", 14400},
      {"uncapped beats capped",
       {{"x", "critical-job"}, {"z", "interactive-session"}},
       {},
       {},
       "z",
       0},
      {"two uncapped: smaller name",
       {{"z", "interactive-session"}, {"x", "interactive-session"}},
       {},
       {},
       "x",
       0},
      {"equal caps: smaller name", {{"z", "job"}, {"y", "job"}}, {}, {}, "y", 900},
      {"an unknown class has the job cap", {{"x", "batch"}}, {}, {}, "x", 900},
      {"failed and unreadable queries are idle", {{"x", "job"}, {"z", "job"}}, {"x"}, {"z"}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(rt_.mu);
      // Every case replaces the workloads and both failure sets, so nothing carries over. The lock
      // ends with the block, before the engine starts to query the runtime.
      rt_.workloads.clear();
      for (const auto& [p, cls] : c.busy) rt_.workloads[p] = {true, cls, "doing " + p};
      rt_.workload_fails = c.failing;
      rt_.workload_garbled = c.garbled;
    }
    // The result has two layers: the outer one says whether the evaluation worked, the inner one
    // whether there is a blocker. Both have to be checked.
    auto b = engine_->EvaluateRestartBlocker("y");
    ASSERT_TRUE(b) << b.error().Message();
    if (std::string(c.blocker).empty()) {
      EXPECT_FALSE(*b);
      continue;
    }
    ASSERT_TRUE(*b);
    EXPECT_EQ((*b)->plugin, c.blocker);
    // The class is reported as the plugin gave it: "batch" stays "batch" although it gets the 900
    // s cap of "job".
    EXPECT_EQ((*b)->workload_class, c.busy.at(c.blocker));
    EXPECT_EQ((*b)->detail, std::string("doing ") + c.blocker);
    EXPECT_EQ((*b)->cap.count(), c.cap);
    EXPECT_EQ((*b)->uncapped, c.cap == 0);
  }
}

// Busy plugins elsewhere do not matter, because a plugin outside the running set has no dependents
// to protect. The answer is a success without a blocker, not an error.
TEST_F(BlockerTest, APluginThatIsNotRunningHasNoBlocker) {
  Busy("y", "job");
  Busy("x", "job");
  auto b = engine_->EvaluateRestartBlocker("absent");
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
}

// When the running plugins cannot be turned into a sound dependency graph, the engine cannot know
// who would be hit by a restart. It must report an error, because "no blocker" would let the
// restart go ahead over busy work.
TEST_F(DeferralFixture, AnInconsistentRunningSetIsAnErrorNeverABlocker) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"manifest of another platform",
       [&] {
         Install("a", "1.0", {}, {}, "autostart", "other_amd64");
         Run("a", "1.0");
       },
       "running plugin a/1.0 manifest platform \"other_amd64\" does not match \"" +
           std::string(buildinfo::PlatformKey()) + "\""},
      {"no manifest", [&] { Run("a", "1.0"); }, "running plugin a/1.0 manifest: read manifest: "},
      {"identity mismatch",
       [&] {
         Install("a", "1.0");
         // Moving the directory leaves a manifest that says 1.0 under the path of version 1.1,
         // which is where the running entry points.
         std::filesystem::rename(dir_ / "a/1.0", dir_ / "a/1.1");
         Run("a", "1.1");
       },
       "running plugin a/1.1 manifest identity mismatch: got a/1.0"},
      {"bad start mode",
       [&] {
         Install("a", "1.0", {}, {}, "sometimes");
         Run("a", "1.0");
       },
       "running plugin a/1.0 manifest lifecycle metadata: plugin \"a\" has invalid start_mode "
       "\"sometimes\""},
      {"capability provided twice",
       [&] {
         InstallRunning("a", "1.0", {"c"});
         InstallRunning("b", "1.0", {"c"});
       },
       "running plugin dependency graph for a: capability conflict: 'c' provided by multiple "
       "plugins"},
      {"requirement nobody provides", [&] { InstallRunning("a", "1.0", {}, {"nothing"}); },
       "running plugin dependency graph for a: requires capability 'nothing' but no plugin "
       "provides it"},
      {"empty version in the running list", [&] { Run("a", ""); },
       "running plugin inventory contains an empty name or version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(rt_.mu);
      // The running list and the plugin directory both start empty for each case. A leftover
      // plugin could otherwise provide a capability or raise its own error first.
      rt_.running.clear();
    }
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    c.arrange();
    auto b = engine_->EvaluateRestartBlocker("a");
    ASSERT_FALSE(b);
    // Only the start of the message is compared, since some cases end in text from the file
    // system.
    EXPECT_EQ(b.error().Message().rfind(c.error, 0), 0u) << b.error().Message();
  }

  DeferralOptions o;
  o.plugin_dir = dir_.path().string();
  // Without a bus there is no runtime to ask, and this too is an error rather than "no blocker".
  DeferralEngine no_bus(std::move(o), Hooks());
  auto b = no_bus.EvaluateRestartBlocker("a");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "plugin runtime is unavailable");
}

// Follows one upgrade from parking to completion. Parking switches the version pointers at once
// but leaves the process alone, and a sweep restarts it when the blocker is gone.
TEST_F(BlockerTest, BusyUpgradeIsParkedThenAppliedWhenIdle) {
  ScopedLogCapture logs;
  Install("y", "2.0", {"ycap"});
  Busy("x", "job", "copying");
  auto deferred = engine_->MaybeDeferUpgrade("y", "1.0", "2.0");
  ASSERT_TRUE(deferred) << deferred.error().Message();
  EXPECT_TRUE(*deferred);
  // The pointers already name 2.0 as active and 1.0 as the version to go back to, while 1.0 keeps
  // running and no stop or start was sent.
  EXPECT_EQ(Pointer("y", packagestore::kActiveVersionFile), "2.0");
  EXPECT_EQ(Pointer("y", packagestore::kPreviousVersionFile), "1.0");
  EXPECT_EQ(RunningVersion("y"), "1.0");
  EXPECT_THAT(TakeActions(), IsEmpty());

  auto d = engine_->Find("y");
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::regex_match(
      d->deferral_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << d->deferral_id;
  auto pending = Pending("y");
  ASSERT_TRUE(pending);
  // The deadline is the parking time plus the job cap: 10:00 + 900 s = 10:15, the same moment the
  // log shows below. The status names both the plugin to change, y, and the one that holds it up,
  // x.
  EXPECT_EQ(*pending, (plugincontrol::PendingUpgradeStatus{"y", "2.0", "upgrade", "job", "copying",
                                                           k1000 + 900, d->deferral_id, "x"}));
  auto parked = logs->Find("plugin restart deferred by busy workload");
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].Text("deadline"), "2026-01-01T10:15:00Z");
  EXPECT_EQ(parked[0].Text("blocking_plugin"), "x");

  // Still busy: the sweep only sends the status again.
  clock_.Advance(1min);
  engine_->SweepDeferrals({"y", "x", "z", "w"});
  EXPECT_THAT(TakeActions(), IsEmpty());
  EXPECT_TRUE(engine_->Find("y"));

  Idle("x");
  engine_->SweepDeferrals({"y", "x", "z", "w"});
  // The order matters: the old instance is stopped before the target is started.
  EXPECT_THAT(TakeActions(), ElementsAre("stop y", "start y 2.0"));
  EXPECT_FALSE(engine_->Find("y"));
  EXPECT_FALSE(Pending("y"));
  // This also shows that the status was cleared, because a clear that is still owed counts as a
  // deferral.
  EXPECT_FALSE(engine_->HasDeferrals());
  auto upgraded = logs->Find("plugin upgraded");
  ASSERT_EQ(upgraded.size(), 1u);
  EXPECT_EQ(upgraded[0].Text("old_version"), "1.0");
  EXPECT_EQ(upgraded[0].Text("new_version"), "2.0");
  EXPECT_EQ(upgraded[0].Text("apply"), "deferred");
}

// With false the engine has done nothing, not even moved the pointers, so the upgrade is still the
// caller's to carry out.
TEST_F(BlockerTest, NothingBusyMeansNotDeferredAndNothingTouched) {
  auto deferred = engine_->MaybeDeferUpgrade("y", "1.0", "2.0");
  ASSERT_TRUE(deferred);
  EXPECT_FALSE(*deferred);
  EXPECT_EQ(Pointer("y", packagestore::kActiveVersionFile), "1.0");
  EXPECT_FALSE(engine_->HasDeferrals());
}

// A running set that cannot be read blocks new decisions and freezes old ones. The parked change
// of y must not be applied, although x has become idle, because the engine can no longer prove
// that nobody is busy.
TEST_F(BlockerTest, UnreadableRunningSetRefusesTheUpgradeAndKeepsParkedChanges) {
  Busy("x", "job");
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0", "2.0"));
  std::string id = engine_->Find("y")->deferral_id;
  // The plugin named bad has a manifest for another platform, which makes every later evaluation
  // fail.
  Install("bad", "1.0", {}, {}, "autostart", "other_amd64");
  Run("bad", "1.0");
  Idle("x");

  ScopedLogCapture logs;
  // w has no tie to the broken plugin, yet it is refused as well: the graph is built from the
  // whole running set before the dependents of w are looked up.
  auto r = engine_->MaybeDeferUpgrade("w", "1.0", "2.0");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("evaluate restart safety for w: running plugin bad/1.0 manifest platform"));
  engine_->SweepDeferrals({"y"});
  EXPECT_THAT(TakeActions(), IsEmpty());
  ASSERT_TRUE(engine_->Find("y"));
  // The same id shows that the change was kept, not dropped and parked anew.
  EXPECT_EQ(engine_->Find("y")->deferral_id, id);
  EXPECT_EQ(logs->Count("deferred restart safety could not be reevaluated"), 1u);
}

// The deadline is 10:00, when capped work first blocked the change, plus the cap of the current
// class. A change of class recomputes it in either direction; within one class it can only move
// earlier. The base stays at 10:00 throughout, even across an uncapped stretch.
TEST_F(BlockerTest, DeadlineCountsFromTheFirstCappedBlockingAndMovesByClass) {
  ScopedLogCapture logs;
  Install("y", "2.0", {"ycap"});
  const std::vector<std::string> roster{"y", "x", "z", "w"};
  // Reads the deadline from the status the runtime holds, so it also checks that the sweep sent
  // the new value. A status must exist when this is called.
  auto deadline = [&] { return Pending("y")->deadline_unix; };

  Busy("x", "job");  // 10:00, cap 15 min
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0", "2.0"));
  EXPECT_EQ(deadline(), k1000 + 15 * 60);

  clock_.Advance(5min);  // 10:05 critical-job, cap 4 h: another class moves it later
  Busy("x", "critical-job");
  engine_->SweepDeferrals(roster);
  // 10:00 + 4 h = 14:00, not 14:05: the cap is not counted from the moment the class changed.
  EXPECT_EQ(deadline(), k1000 + 4 * 3600);

  clock_.Advance(5min);  // 10:10 job again: back at 10:15
  Busy("x", "job");
  engine_->SweepDeferrals(roster);
  EXPECT_EQ(deadline(), k1000 + 15 * 60);

  // The new cap would give 10:20, but the class is still job, so the earlier 10:15 stands.
  // Otherwise raising a cap could keep pushing a waiting change back.
  SetCap("job", 20min);  // within one class it never moves later
  engine_->SweepDeferrals(roster);
  EXPECT_EQ(deadline(), k1000 + 15 * 60);

  // Uncapped: no deadline shown and nothing forced, however long it waits.
  Busy("x", "interactive-session");
  // It is now 11:10, well past the 10:15 of the earlier job. That old deadline must not fire while
  // the blocker is uncapped.
  clock_.Advance(1h);
  engine_->SweepDeferrals(roster);
  EXPECT_EQ(deadline(), 0);
  EXPECT_EQ(DeadlineLogValue(*engine_->Find("y")), "uncapped");
  EXPECT_THAT(TakeActions(), IsEmpty());
  EXPECT_EQ(logs->Count("deferral cap expired, force-applying"), 0u);

  // A job again with the cap lowered to 5 min: 10:05, long past.
  SetCap("job", 5min);
  // The clock has not moved since 11:10. The class changes from interactive-session to job, so the
  // deadline is computed afresh from 10:00 and has already passed when this sweep sees it.
  Busy("x", "job");
  engine_->SweepDeferrals(roster);
  EXPECT_EQ(logs->Count("deferral cap expired, force-applying"), 1u);
  EXPECT_THAT(TakeActions(), ElementsAre("stop y", "start y 2.0"));
  EXPECT_FALSE(engine_->Find("y"));
}

// At 10:02 the cap drops from 15 to 5 minutes, so the deadline becomes the earlier of 10:15 and
// 10:05. It is still three minutes away, so the sweep sends the new status and forces nothing.
TEST_F(BlockerTest, ALowerCapWithinTheClassMovesTheDeadlineEarlier) {
  Busy("x", "job");
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0", "2.0"));
  clock_.Advance(2min);
  SetCap("job", 5min);
  engine_->SweepDeferrals({"y"});
  EXPECT_EQ(Pending("y")->deadline_unix, k1000 + 5 * 60);
  EXPECT_THAT(TakeActions(), IsEmpty());
}

// The deadline itself counts as expired. At 10:14:59 the change still waits, at 10:15:00 it is
// applied, and x is busy the whole time.
TEST_F(BlockerTest, CapExpiryForcesTheChangeAtTheDeadlineNotBefore) {
  ScopedLogCapture logs;
  Busy("x", "job");
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0", "2.0"));
  const std::vector<std::string> roster{"y"};

  clock_.Advance(15min - 1s);
  engine_->SweepDeferrals(roster);
  EXPECT_THAT(TakeActions(), IsEmpty());

  clock_.Advance(1s);
  engine_->SweepDeferrals(roster);
  auto forced = logs->Find("deferral cap expired, force-applying");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].Text("reason"), "upgrade");
  EXPECT_THAT(TakeActions(), ElementsAre("stop y", "start y 2.0"));
  EXPECT_FALSE(engine_->Find("y"));
}

// An id stands for one parked change to one target. Asking again for 2.0 must keep it, or a
// force-apply already under way would be refused as stale; asking for 3.0 must replace it, or that
// command would apply a target its sender never saw.
TEST_F(BlockerTest, ChangedTargetGetsANewIdSameTargetKeepsIt) {
  Busy("y", "job");
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0", "2.0"));
  std::string first = engine_->Find("y")->deferral_id;
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0", "2.0"));
  EXPECT_EQ(engine_->Find("y")->deferral_id, first);
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0", "3.0"));
  auto d = engine_->Find("y");
  EXPECT_NE(d->deferral_id, first);
  EXPECT_EQ(d->target_version, "3.0");
  // The running version is still 1.0, because 2.0 was staged but never started.
  EXPECT_EQ(d->running_version, "1.0");
  // The pointer to go back to still names what ran, not the first target.
  EXPECT_EQ(Pointer("y", packagestore::kPreviousVersionFile), "1.0");
  EXPECT_EQ(Pointer("y", packagestore::kActiveVersionFile), "3.0");
}

// A parked upgrade whose plugin has stopped has nothing left to interrupt, so the sweep goes
// straight to starting the target.
TEST_F(BlockerTest, SweepCarriesOutWhatTheRuntimeStateAlreadySettled) {
  ScopedLogCapture logs;
  // Uncapped work on y itself rules out both other ways to finish: no deadline runs, and the
  // workload is never set to idle.
  Busy("y", "interactive-session");
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0", "2.0"));
  // The plugin stopped meanwhile: the target is started directly.
  {
    std::lock_guard lock(rt_.mu);
    rt_.running.erase("y");
  }
  engine_->SweepDeferrals({"y"});
  // There is no "stop y", since no instance is left to stop.
  EXPECT_THAT(TakeActions(), ElementsAre("start y 2.0"));
  EXPECT_FALSE(engine_->Find("y"));

  // A target that fails to start stays parked with its status sent again.
  Install("y", "2.0", {"ycap"});
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "2.0", "3.0"));
  {
    std::lock_guard lock(rt_.mu);
    rt_.running.erase("y");
    // Starting 3.0 will fail. The pending statuses are wiped as well, so that finding one after
    // the sweep proves it was sent again.
    rt_.broken_targets.insert("y/3.0");
    rt_.pending.clear();
  }
  engine_->SweepDeferrals({"y"});
  EXPECT_EQ(logs->Count("deferred staged target start failed"), 1u);
  EXPECT_TRUE(engine_->Find("y"));
  EXPECT_TRUE(Pending("y"));
}

// Takes a parked removal through its three ends: y returns to the roster, y stops by itself, or
// the deadline passes while x is still busy. The last two finish by forgetting y; a withdrawal
// must not.
TEST_F(BlockerTest, ParkedRemovalIsDoneWithdrawnOrForced) {
  ScopedLogCapture logs;
  Busy("x", "job");
  RestartBlocker b{"x", "job", "copying", 900s, false};

  // Put back on the roster: withdrawn, the plugin keeps running.
  auto parked = engine_->DeferDelistedStop("y");
  // The first check is that the call worked, the second that the stop was really parked.
  ASSERT_TRUE(parked && *parked);
  EXPECT_EQ(engine_->Find("y")->blocking_plugin, "x");
  EXPECT_EQ(Pending("y")->reason, "autostart-removal");
  // A plain removal has no version to start afterwards, so the target stays empty.
  EXPECT_EQ(Pending("y")->target_version, "");
  // y is on the roster passed in here, which is what withdraws the removal. The later sweeps pass
  // an empty one.
  engine_->SweepDeferrals({"y"});
  EXPECT_FALSE(engine_->Find("y"));
  EXPECT_FALSE(Pending("y"));
  EXPECT_THAT(TakeActions(), IsEmpty());

  // Gone by itself: done, and forgotten.
  engine_->DeferDelistedStopWithBlocker("y", b);
  std::string id = engine_->Find("y")->deferral_id;
  // Parking the same removal twice must not change its id, or a command that names the first id
  // would become stale.
  engine_->DeferDelistedStopWithBlocker("y", b);
  EXPECT_EQ(engine_->Find("y")->deferral_id, id);  // still the same removal
  {
    std::lock_guard lock(rt_.mu);
    rt_.running.erase("y");
  }
  engine_->SweepDeferrals({});
  EXPECT_THAT(TakeActions(), ElementsAre("forget y"));
  EXPECT_FALSE(engine_->Find("y"));

  // Still busy at its deadline: stopped.
  Run("y", "1.0");
  // This is a new removal, so its 15 minutes start now, and the clock step below lands exactly on
  // its deadline.
  engine_->DeferDelistedStopWithBlocker("y", b);
  clock_.Advance(15min);
  engine_->SweepDeferrals({});
  EXPECT_THAT(TakeActions(), ElementsAre("stop y", "forget y"));
  auto stopped = logs->Find("stopped delisted autostart plugin");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].Text("apply"), "deferred");
  EXPECT_EQ(logs->Find("deferral cap expired, force-applying")[0].Text("reason"),
            "autostart-removal");
}

// Nothing blocks y, so the call returns false and parks nothing, which leaves the stop to the
// caller.
TEST_F(BlockerTest, AFreeDelistedPluginIsNotParked) {
  auto parked = engine_->DeferDelistedStop("y");
  ASSERT_TRUE(parked);
  EXPECT_FALSE(*parked);
  EXPECT_FALSE(engine_->HasDeferrals());
  Install("bad", "1.0", {}, {}, "autostart", "other_amd64");
  Run("bad", "1.0");
  // Here the result itself is false, meaning an error: with bad in the running set, safety cannot
  // be judged. A caller must not confuse this with the false value above, which means free to
  // stop.
  EXPECT_FALSE(engine_->DeferDelistedStop("y"));
}

// If the stop is not confirmed, the old instance may still be running, so the target is not
// started. The change stays parked, which leaves the next sweep to try again.
TEST_F(BlockerTest, AStopThatFailsKeepsTheChangeParked) {
  ScopedLogCapture logs;
  Busy("x", "job");
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0", "2.0"));
  {
    std::lock_guard lock(rt_.mu);
    rt_.unstoppable.insert("y");
  }
  Idle("x");
  engine_->SweepDeferrals({"y"});
  EXPECT_THAT(TakeActions(), ElementsAre("stop y"));
  EXPECT_TRUE(engine_->Find("y"));
  EXPECT_EQ(logs->Count("deferred restart stop outcome unconfirmed"), 1u);
}

// The upgrade is finished in the first sweep, but its status can still be showing in the runtime.
// The engine remembers the owed clear separately from the parked change and repeats it until it
// succeeds.
TEST_F(BlockerTest, FailedClearsAreRetriedAtEverySweep) {
  Busy("x", "job");
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0", "2.0"));
  Idle("x");
  {
    std::lock_guard lock(rt_.mu);
    // The next two clears fail. The first sweep applies the upgrade and uses up one, the second
    // sweep uses up the other, and the third gets through.
    rt_.clear_failures = 2;
  }
  engine_->SweepDeferrals({"y"});
  EXPECT_FALSE(engine_->Find("y"));
  EXPECT_THAT(engine_->PendingClears(), ElementsAre("y"));
  EXPECT_TRUE(engine_->HasDeferrals());  // the idle listener keeps sweeping
  engine_->SweepDeferrals({"y"});
  EXPECT_THAT(engine_->PendingClears(), ElementsAre("y"));
  engine_->SweepDeferrals({"y"});
  EXPECT_THAT(engine_->PendingClears(), IsEmpty());
  EXPECT_FALSE(engine_->HasDeferrals());
  EXPECT_FALSE(Pending("y"));
}

// The cut falls back to the last whole character within 80 bytes. 79 letters and a two-byte é make
// 81 bytes, so the é is dropped whole and 79 remain; 77 letters and a three-byte € make exactly 80
// and stay.
TEST(DeferralValues, DetailIsCutTo80BytesWithoutSplittingACharacter) {
  struct Case {
    std::string detail;
    std::string sent;
  } cases[] = {
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + "\xc3\xa9" + "b", std::string(79, 'a')},      // é over the cut
      {std::string(78, 'a') + "\xe2\x82\xac" + "b", std::string(78, 'a')},  // € over the cut
      {std::string(77, 'a') + "\xe2\x82\xac" + "b", std::string(77, 'a') + "\xe2\x82\xac"},
      {std::string(77, 'a') + "\xf0\x9f\x98\x80" + "b", std::string(77, 'a')},  // 4 bytes
  };
  for (const auto& c : cases) {
    PendingDeferral d;
    d.plugin = "p";
    d.detail = c.detail;
    auto s = PendingStatusOf(d);
    EXPECT_EQ(s.detail, c.sent);
    // The runtime must be able to read every status back.
    EXPECT_TRUE(
        plugincontrol::DecodePendingUpgradeStatus(plugincontrol::EncodePendingUpgradeRequest(s)));
  }
}

TEST(DeferralValues, IdsAreVersion4AndDrawnFromTheSecureSourceByDefault) {
  // The third group starts with 4 for the version. The fourth starts with 8, 9, a or b, because
  // its top two bits are fixed to 10.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Two sources with the same seed must give the same id, which shows that nothing but the passed
  // source goes into it.
  core::SeededRandom a(7), b(7);
  auto x = NextDeferralID(&a);
  auto y = NextDeferralID(&b);
  ASSERT_TRUE(x && y);
  EXPECT_EQ(*x, *y);
  EXPECT_TRUE(std::regex_match(*x, v4)) << *x;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    // Without an argument the default source is used. Equal ids among a hundred would point to a
    // source that repeats itself.
    auto id = NextDeferralID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, v4)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Each entry maps a plugin to what it depends on, and the closure walks those edges backwards from
// the start, which is included. From a it reaches b, then c, then e; d is left out although e
// needs it. A name that is not in the graph gives an empty set, not itself.
TEST(DeferralValues, ReverseDependencyClosureFollowsDependentsOnly) {
  std::map<std::string, std::vector<std::string>> g{
      {"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {}}, {"e", {"d", "c"}}};
  EXPECT_THAT(ReverseDependencyClosure(g, "a"), ElementsAre("a", "b", "c", "e"));
  EXPECT_THAT(ReverseDependencyClosure(g, "d"), ElementsAre("d", "e"));
  EXPECT_THAT(ReverseDependencyClosure(g, "e"), ElementsAre("e"));
  EXPECT_THAT(ReverseDependencyClosure(g, "zz"), IsEmpty());
}

// --- the switch to on-demand ------------------------------------------------

class LifecycleModeTest : public DeferralFixture {
 protected:
  // d requires the pcap that p provides, so work in d holds up a stop of p. The catalog entry
  // describes the target as on-demand with the same capability; each test decides whether that
  // target is already installed.
  void SetUp() override {
    DeferralFixture::SetUp();
    InstallRunning("p", "1.0", {"pcap"});
    InstallRunning("d", "1.0", {}, {"pcap"});
    entry_.start_mode = "on-demand";
    entry_.provides = std::vector<std::string>{"pcap"};
    entry_.requires_list = std::vector<std::string>{};
  }
  packagestore::RepoVersion entry_;
};

// With nobody busy the conversion ends in one call: fetch the target, move the pointers, stop the
// resident instance. The target is not started, since an on-demand plugin waits for its first use.
TEST_F(LifecycleModeTest, IdlePluginIsStagedAndStoppedAtOnce) {
  ScopedLogCapture logs;
  // The call returns an error object that is true on failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(engine_->ReconcileRunningNotDesired("p", "1.0", "2.0", &entry_, true));
  EXPECT_THAT(TakeActions(), ElementsAre("download p 2.0", "stop p", "forget p"));
  EXPECT_EQ(Pointer("p", packagestore::kActiveVersionFile), "2.0");
  EXPECT_EQ(Pointer("p", packagestore::kPreviousVersionFile), "1.0");
  EXPECT_FALSE(engine_->Find("p"));
  EXPECT_FALSE(Pending("p"));
  EXPECT_EQ(logs->Count("stopped delisted autostart plugin"), 1u);

  // Started on demand later and idle at the next check: stopped again.
  Run("p", "2.0");
  // The running version equals the target, so there is nothing to download and no pointer to move;
  // only the stop remains.
  ASSERT_FALSE(engine_->ReconcileRunningNotDesired("p", "2.0", "2.0", &entry_, true));
  EXPECT_THAT(TakeActions(), ElementsAre("stop p", "forget p"));
  EXPECT_EQ(Pointer("p", packagestore::kActiveVersionFile), "2.0");
}

// Staging does not disturb anybody, so the download and the pointer switch happen at once. Only
// the stop waits for the work in d.
TEST_F(LifecycleModeTest, BusyDependentParksTheRemovalUntilItsDeadline) {
  ScopedLogCapture logs;
  Busy("d", "job", "exporting");
  ASSERT_FALSE(engine_->ReconcileRunningNotDesired("p", "1.0", "2.0", &entry_, true));
  EXPECT_THAT(TakeActions(), ElementsAre("download p 2.0"));
  EXPECT_EQ(Pointer("p", packagestore::kActiveVersionFile), "2.0");
  auto pending = Pending("p");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->reason, "autostart-removal");
  // Unlike a plain removal, a conversion carries its target version in the status, because that
  // version is staged for later use.
  EXPECT_EQ(pending->target_version, "2.0");
  EXPECT_EQ(pending->deadline_unix, k1000 + 15 * 60);
  EXPECT_EQ(pending->blocking_plugin, "d");
  EXPECT_EQ(logs->Count("resident plugin stop deferred by busy workload"), 1u);

  // Repeating the conversion keeps the id, so a force-apply still matches.
  std::string id = engine_->Find("p")->deferral_id;
  ASSERT_FALSE(engine_->ReconcileRunningNotDesired("p", "1.0", "2.0", &entry_, true));
  EXPECT_EQ(engine_->Find("p")->deferral_id, id);
  // The target is already on disk, so the second call does not download it again.
  EXPECT_THAT(TakeActions(), IsEmpty());

  // Still on the roster, but an on-demand target counts as absent.
  clock_.Advance(15min);
  engine_->SweepDeferrals({"p", "d"});
  EXPECT_THAT(TakeActions(), ElementsAre("stop p", "forget p"));
  EXPECT_FALSE(engine_->Find("p"));
  // Only p is stopped. The dependent that was blocking keeps running, even though the removal was
  // forced while it was busy.
  EXPECT_EQ(RunningVersion("d"), "1.0");
}

// The target is 2.0 before and after, but the outcome changes from restart to stop. The new id
// keeps a force-apply meant for the upgrade from stopping the plugin for good.
TEST_F(LifecycleModeTest, AParkedUpgradeBecomesAConversionWithANewId) {
  Install("p", "2.0", {"pcap"}, {}, "on-demand");
  Busy("d", "job");
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("p", "1.0", "2.0"));
  auto upgrade = *engine_->Find("p");
  // No catalog entry is passed. That works because 2.0 is already installed and its own manifest
  // says on-demand.
  ASSERT_FALSE(engine_->ReconcileRunningNotDesired("p", "1.0", "2.0", nullptr, true));
  auto conversion = *engine_->Find("p");
  EXPECT_NE(conversion.deferral_id, upgrade.deferral_id);
  EXPECT_TRUE(conversion.removal_requested);
  EXPECT_EQ(conversion.target_version, "2.0");
  EXPECT_EQ(Pending("p")->reason, "autostart-removal");
  // The parked upgrade already kept the version to go back to.
  EXPECT_EQ(Pointer("p", packagestore::kPreviousVersionFile), "1.0");
  // The work in d has been blocking since the upgrade was parked, so its deadline carries over to
  // the conversion.
  EXPECT_EQ(conversion.deadline, upgrade.deadline);
}

// What a parked change does is decided again at each sweep from the installed target's manifest.
// When that says autostart and p is on the roster, the stop becomes a restart into the same
// version, under a new id because the outcome differs.
TEST_F(LifecycleModeTest, CatalogFlippingBackTurnsTheRemovalIntoAnUpgrade) {
  Busy("d", "job");
  ASSERT_FALSE(engine_->ReconcileRunningNotDesired("p", "1.0", "2.0", &entry_, true));
  EXPECT_THAT(TakeActions(), ElementsAre("download p 2.0"));
  std::string id = engine_->Find("p")->deferral_id;
  // The installed target is now an autostart version.
  WriteManifestAt(dir_ / "p/2.0", "p", "2.0", "autostart", std::vector<std::string>{"pcap"},
                  std::vector<std::string>{});
  // d is still busy, so this sweep only changes the kind of the parked change and its status.
  engine_->SweepDeferrals({"p", "d"});
  auto d = engine_->Find("p");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->removal_requested);
  EXPECT_NE(d->deferral_id, id);
  EXPECT_EQ(Pending("p")->reason, "upgrade");
  EXPECT_EQ(Pending("p")->deferral_id, d->deferral_id);

  Idle("d");
  engine_->SweepDeferrals({"p", "d"});
  // The last step is a start, not a "forget p": the plugin stays resident.
  EXPECT_THAT(TakeActions(), ElementsAre("stop p", "start p 2.0"));
  EXPECT_FALSE(engine_->Find("p"));
}

// All checks come before the first lasting step. Whichever one fails, the active pointer stays at
// 1.0, nothing is parked or downloaded, and p keeps running.
TEST_F(LifecycleModeTest, FailuresBeforeStagingChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool with_entry;
    std::string error;
  } cases[] = {
      {"not installed and no catalog entry", [] {}, false, "on-demand target p/2.0 is not staged"},
      {"target manifest says autostart", [&] { Install("p", "2.0", {"pcap"}); }, false,
       "target p/2.0 start_mode \"autostart\" is not on-demand"},
      {"target manifest unreadable",
       [&] {
         Install("p", "2.0", {"pcap"}, {}, "on-demand");
         // Overwrites a good manifest with an unclosed YAML list, so the file can be opened but
         // not parsed.
         std::ofstream(dir_ / "p/2.0/manifest.yaml") << "plugin_name: [";
       },
       false, "parse on-demand target manifest: "},
      {"target lifecycle metadata invalid",
       [&] {
         // Listing the same capability twice makes the metadata invalid, although the YAML itself
         // parses.
         Install("p", "2.0", {"pcap", "pcap"}, {}, "on-demand");
       },
       false, "on-demand target lifecycle metadata: "},
      {"blocker cannot be evaluated",
       [&] {
         Install("p", "2.0", {"pcap"}, {}, "on-demand");
         // ghost runs without a manifest. The target is fine in this case; what fails is judging
         // who is busy.
         Run("ghost", "1.0");
       },
       false, "evaluate on-demand conversion safety for p: running plugin ghost/1.0 manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the target and the ghost left by an earlier case, so each case fails for its own
    // reason.
    std::filesystem::remove_all(dir_ / "p/2.0");
    {
      std::lock_guard lock(rt_.mu);
      rt_.running.erase("ghost");
    }
    c.arrange();
    core::Error err = engine_->ReconcileRunningNotDesired("p", "1.0", "2.0",
                                                          c.with_entry ? &entry_ : nullptr, true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << err.Message();
    EXPECT_EQ(Pointer("p", packagestore::kActiveVersionFile), "1.0");
    EXPECT_FALSE(engine_->Find("p"));
    EXPECT_THAT(TakeActions(), IsEmpty());
    EXPECT_EQ(RunningVersion("p"), "1.0");
  }
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager::testing
