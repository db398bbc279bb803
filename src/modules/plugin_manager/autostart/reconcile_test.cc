// The autostart sequence and the reconcile pass over a real bus, against a
// scripted control exchange that keeps its own table of running plugins,
// with the plugin folders on disk.
#include "modules/plugin_manager/autostart/reconcile.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "buildinfo/platform_key.h"
#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "plugincontrol/messages.h"
#include "plugincontrol/names.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugincontrol::AutostartRequest;

// Creates the missing parent folders first, so a test can name a path several levels deep. The
// stream is a temporary that closes at the end of its statement, so the text is written out before
// the next call reads or adds files. Binary mode keeps the newlines as given.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A plugin version folder with its pointer, as an install leaves it.
void Install(const std::string& plugin_dir, const std::string& name,
             const std::string& requires_list = "[]", const std::string& provides = "",
             const std::string& version = "1.0.0") {
  // A second call with the same name and version overwrites the files in place, which lets a test
  // change the manifest of a plugin it has already installed.
  const std::string dir = plugin_dir + "/" + name + "/" + version;
  // The platform is the running build's own key, so the manifest matches whatever host runs the
  // test. `requires_list` is pasted in as it is and must bring its own brackets, while `provides`
  // gets them here; left empty, the plugin offers a capability under its own name.
  WriteText(dir + "/manifest.yaml",
            "schema_version: 2\nplugin_name: " + name + "\nplugin_version: " + version +
                "\nplatform: " + std::string(buildinfo::PlatformKey()) +
                "\nstart_mode: autostart\nentrypoint: plugin\nprovides: [" +
                (provides.empty() ? name : provides) + "]\nrequires: " + requires_list +
                "\nfiles:\n  - {name: plugin, role: entrypoint}\n");
  WriteText(dir + "/plugin", "#!/bin/sh\n");
  WriteText(dir + "/install.complete", "");
  // The pointer holds the bare version text, so installing another version of the same plugin
  // moves the pointer to the newer call's version.
  WriteText(plugin_dir + "/" + name + "/active.version", version);
}

// "plugin.v1.control" as far as this code uses it: the look-up answers
// from the table of running plugins, "start_all_ordered" records its
// request and (unless told otherwise) starts every listed plugin.
class FakeControl {
 public:
  // The handler keeps a raw pointer to this object, so the object must stay alive for as long as
  // the bus can deliver requests. An Error converts to true when it is set, hence the
  // EXPECT_FALSE.
  explicit FakeControl(core::MessageBus& bus) {
    EXPECT_FALSE(bus.Serve(plugincontrol::kExchange,
                           [this](const core::RpcRequest& r) { return Handle(r); }));
  }

  // The lock is held for the whole request, so recording a start and filling the table of running
  // plugins appear to other threads as one step.
  core::RpcResult Handle(const core::RpcRequest& r) {
    std::lock_guard lock(mu_);
    sources_.insert(r.source);
    if (r.method == plugincontrol::kMethodGetPluginInstanceId) {
      // A scripted look-up failure wins over the table. A plugin can therefore be listed as
      // running and still give an error, which the reconciler has to take as unknown.
      if (auto it = lookup_failures_.find(r.payload); it != lookup_failures_.end()) {
        return core::RpcResult::Fail(core::Error(it->second));
      }
      if (!running_.contains(r.payload)) {
        // This particular error is the one that means "not running"; any other look-up error
        // leaves the state unknown.
        return core::RpcResult::Fail(core::ErrPluginExecutableNotFound());
      }
      return core::RpcResult::Ok(r.payload + ".Ab12Cd34", {{"version", "1.0.0"}});
    }
    if (r.method == plugincontrol::kMethodStartAllOrdered) {
      auto req = plugincontrol::DecodeAutostartRequest(r.payload);
      if (!req) return core::RpcResult::Fail(req.error());
      // Recorded before the scripted outcomes below are applied, so a request that is then failed
      // still counts in Starts.
      starts_.push_back(*req);
      // A waiter wakes here but cannot go on until the lock is released at the return, so it also
      // sees the plugins this request started.
      cv_.notify_all();
      // The raw reply is chosen ahead of the request error, and both ahead of the per-plugin
      // failures. A test that wants a later one must clear the earlier one first. Neither of the
      // first two changes the table of running plugins.
      if (raw_reply_) return core::RpcResult::Ok(*raw_reply_);
      if (start_error_) return core::RpcResult::Fail(core::Error(*start_error_));
      plugincontrol::AutostartResult result;
      for (const auto& name : req->ordered_names) {
        // A failing plugin stays out of the running table, and the names after it are still tried.
        if (auto f = fail_.find(name); f != fail_.end()) {
          result.failed[name] = f->second;
          continue;
        }
        running_.insert(name);
        result.started.push_back(name);
      }
      return core::RpcResult::Ok(plugincontrol::EncodeAutostartResult(result));
    }
    return core::RpcResult::Fail(core::Errorf("unknown method topic: {}", r.method));
  }

  void SetRunning(std::set<std::string> names) {
    std::lock_guard lock(mu_);
    running_ = std::move(names);
  }
  std::set<std::string> Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Called by the fixture's stop hook, so that the next look-up of this plugin answers that there
  // is no such instance.
  void Stopped(const std::string& name) {
    std::lock_guard lock(mu_);
    running_.erase(name);
  }
  // An empty text withdraws the scripted failure, and the look-up goes back to the table of
  // running plugins.
  void FailLookup(const std::string& name, const std::string& text) {
    std::lock_guard lock(mu_);
    if (text.empty()) {
      lookup_failures_.erase(name);
    } else {
      lookup_failures_[name] = text;
    }
  }
  void FailStart(const std::string& name, const std::string& text) {
    std::lock_guard lock(mu_);
    fail_[name] = text;
  }
  // An empty reply removes the override, so an empty raw payload cannot be scripted this way.
  void ReplyRaw(std::string reply) {
    std::lock_guard lock(mu_);
    if (reply.empty()) {
      raw_reply_.reset();
    } else {
      raw_reply_ = std::move(reply);
    }
  }
  // Stays in force for every later start request of the test; there is no call that withdraws it.
  void FailRequest(std::string text) {
    std::lock_guard lock(mu_);
    start_error_ = std::move(text);
  }
  std::vector<AutostartRequest> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  // `n` is the total since the fixture was set up, not the number of new requests: after one
  // sequence, waiting for the second means passing 2. Returns false when 20 seconds go by without
  // it.
  bool WaitForStarts(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return starts_.size() >= n; });
  }
  std::set<std::string> Sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::set<std::string> running_;
  // Plugin name to the error text its look-up returns.
  std::map<std::string, std::string> lookup_failures_;
  // Plugin name to the reason reported for it in the result of a start.
  std::map<std::string, std::string> fail_;
  std::optional<std::string> raw_reply_;
  std::optional<std::string> start_error_;
  std::vector<AutostartRequest> starts_;
  std::set<std::string> sources_;
};

// Gives each test its own bus, control exchange and plugin folder, and builds reconcilers whose
// hooks write what they were asked into one ordered list. `reconcile_mu_` plays the module's lock
// and is held over a whole pass; `mu_` guards only the hook state and is taken briefly inside it.
// A test must not hold `mu_` while it runs a pass, because the hooks take it too.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::v1::Bus::Options options;
    // A prefix of its own keeps the addresses of this bus apart from those of other tests' buses.
    options.address_prefix = bus::testing::UniquePrefix();
    auto b = bus::v1::Bus::NewBus(&config_, options);
    ASSERT_TRUE(b);
    bus_ = *b;
    control_ = std::make_unique<FakeControl>(*bus_);
  }
  // The bus is closed while `control_` still exists, since the served handler points at it.
  void TearDown() override { (void)bus_->Close(); }

  std::string Dir() const { return dir_.path().string(); }

  // A reconciler whose hooks record what the pass asked of them.
  std::unique_ptr<RosterReconciler> Make(std::vector<std::string> start_roster) {
    ReconcilerOptions o{logging::Logger(logs_)};
    o.bus = bus_;
    o.plugin_dir = Dir();
    o.start_roster = std::move(start_roster);
    o.reconcile_mu = &reconcile_mu_;
    // The reconciler does not exist yet when its hooks are built, so the hook captures the address
    // of `made_` and reads the pointer only when a pass is triggered. After a second Make, the
    // hook of an earlier reconciler would reach the newer one.
    o.hooks.reconcile_pass = [this, raw = &made_](const std::string& trigger) {
      // Noted before the lock is taken, so the trigger comes ahead of everything the pass itself
      // records.
      Note("pass:" + trigger);
      core::MutexLock lock(reconcile_mu_);
      (*raw)->ReconcileAfterRepositoryPass(trigger);
    };
    o.hooks.sweep_deferrals = [this](const std::vector<std::string>& roster) {
      std::string joined;
      // Keeps the roster's own order: monitoring and database become "sweep:monitoring,database".
      for (const auto& n : roster) joined += (joined.empty() ? "" : ",") + n;
      Note("sweep:" + joined);
    };
    o.hooks.defer_delisted_stop = [this](const std::string& plugin) -> core::Result<bool> {
      Note("blocker:" + plugin);
      // Note has already released `mu_` here. The mutex is not recursive, so calling Note with it
      // held would deadlock.
      std::lock_guard lock(mu_);
      if (blocker_error_.contains(plugin)) return core::Unexpected(core::Error("graph unreadable"));
      return busy_.contains(plugin);
    };
    o.hooks.stop_plugin = [this](const std::string& plugin) {
      Note("stop:" + plugin);
      {
        std::lock_guard lock(mu_);
        // A refusal returns before the control table is touched, so the plugin goes on running as
        // it would after a real failed stop.
        if (stop_failures_.contains(plugin)) return core::Error("stop refused");
      }
      control_->Stopped(plugin);
      return core::Error();
    };
    o.hooks.run_janitor = [this] { Note("janitor"); };
    // Read at the moment of the pass, so SetLiveRoster takes effect on a reconciler that is
    // already built.
    o.hooks.live_roster = [this] {
      std::lock_guard lock(mu_);
      return live_roster_;
    };
    auto r = std::make_unique<RosterReconciler>(std::move(o));
    // Seeds the tracked names with the start roster. Without this, a pass could not recognise a
    // plugin from that roster as delisted.
    r->InitAutostartTracking();
    // Does not own the reconciler: the pointer is good only while the test keeps the returned
    // object.
    made_ = r.get();
    return r;
  }

  // One pass after its repository check, as the module runs it.
  void Pass(RosterReconciler& r, const std::string& trigger) {
    // ReconcileAfterRepositoryPass expects its caller to hold the reconcile lock; the
    // `reconcile_pass` hook does the same for passes that a listener triggers.
    core::MutexLock lock(reconcile_mu_);
    r.ReconcileAfterRepositoryPass(trigger);
  }

  void Note(const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
    cv_.notify_all();
  }
  // Hands over the list and leaves it empty, so each call returns only what was recorded since the
  // one before.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // Looks without removing anything, so a following Calls still returns the whole list.
  bool WaitForCall(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, 20s, [&] { return std::find(calls_.begin(), calls_.end(), what) != calls_.end(); });
  }
  void SetLiveRoster(std::vector<std::string> roster) {
    std::lock_guard lock(mu_);
    live_roster_ = std::move(roster);
  }
  // The log is shared by all reconcilers of a test, so the result covers every matching line
  // captured so far, in the order logged.
  std::vector<std::string> Plugins(const std::string& message) {
    std::vector<std::string> out;
    for (const auto& r : logs_->Find(message)) out.push_back(r.Text("plugin"));
    return out;
  }

  bus::testing::StaticConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  std::unique_ptr<FakeControl> control_;
  testsupport::TempDir dir_{"reconcile"};
  std::shared_ptr<bus::testing::CaptureHandler> logs_ =
      std::make_shared<bus::testing::CaptureHandler>();

  // Reconcilers keep a pointer to this lock. As a fixture member it outlives those a test body
  // holds.
  core::Mutex reconcile_mu_;
  RosterReconciler* made_ = nullptr;  // the last one Make built
  std::mutex mu_;                     // guards the hook state below
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> live_roster_;
  // Plugins whose stop is to be parked, whose blocker evaluation fails, and whose stop is refused.
  std::set<std::string> busy_, blocker_error_, stop_failures_;
};

// One request in capability order, with the resolved versions; every
// plugin that cannot take part is logged with its own line and left out.
TEST_F(ReconcileTest, AutostartSendsTheCapabilityOrderAndLogsWhatItLeftOut) {
  Install(Dir(), "gateway", "[storage]");
  Install(Dir(), "database", "[]", "storage", "2.1.0");
  Install(Dir(), "auditor", "[ledger]");
  Install(Dir(), "ping", "[pong]");
  Install(Dir(), "pong", "[ping]");
  // Of the six names, `missing` has no folder, `auditor` needs a capability nobody offers, and
  // `ping` and `pong` need each other. That leaves two to start, with one skipped at resolving and
  // three for their dependencies. `gateway` is listed first but needs `storage`, so `database`
  // must go ahead of it.
  auto r = Make({"gateway", "auditor", "missing", "ping", "database", "pong"});

  ASSERT_FALSE(r->StartAutostartSequence(core::Context()));
  auto starts = control_->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].ordered_names, (std::vector<std::string>{"database", "gateway"}));
  EXPECT_EQ(starts[0].versions,
            (std::map<std::string, std::string>{{"database", "2.1.0"}, {"gateway", "1.0.0"}}));
  EXPECT_EQ(control_->Sources(), std::set<std::string>{"plugin_manager"});

  EXPECT_EQ(Plugins("plugin not selected for startup"), std::vector<std::string>{"missing"});
  EXPECT_EQ(Plugins("plugin not started because dependency is unavailable"),
            (std::vector<std::string>{"auditor", "ping", "pong"}));
  auto order = logs_->Find("computed plugin start order");
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].Text("skipped_resolve"), "1");
  EXPECT_EQ(order[0].Text("skipped_deps"), "3");
  // One line for the whole cycle, although both of its members also get their own line above.
  EXPECT_EQ(logs_->Count("circular dependency detected"), 1u);
  EXPECT_EQ(logs_->Count("autostart complete"), 1u);
}

TEST_F(ReconcileTest, AutostartOutcomesOfTheRuntimesReply) {
  Install(Dir(), "alpha");
  Install(Dir(), "beta");

  {  // two failures are both logged; the error names one of them
    control_->FailStart("alpha", "exec format error");
    control_->FailStart("beta", "no such file");
    auto r = Make({"alpha", "beta"});
    core::Error err = r->StartAutostartSequence(core::Context());
    // The error carries a single plugin; the other failure can be found only in the log.
    EXPECT_EQ(err.Message(), "plugin startup sequence failed at plugin alpha: exec format error");
    EXPECT_EQ(Plugins("plugin failed to start"), (std::vector<std::string>{"alpha", "beta"}));
  }
  {  // an unreadable reply is a degradation, not a failure
    // The scripted failure of `alpha` is still set, but the raw reply is returned before it is
    // looked at.
    control_->ReplyRaw("started");
    auto r = Make({"alpha"});
    EXPECT_FALSE(r->StartAutostartSequence(core::Context()));
    EXPECT_EQ(logs_->Count("plugin autostart result rejected"), 1u);
    EXPECT_EQ(logs_->Count("plugin autostart result decode failure details"), 1u);
  }
  {  // a failed request is the sequence's failure
    control_->FailRequest("runtime gone");
    // Clears the unreadable reply of the block above, which would otherwise hide the request
    // error.
    control_->ReplyRaw("");
    auto r = Make({"alpha"});
    core::Error err = r->StartAutostartSequence(core::Context());
    EXPECT_EQ(err.Message().rfind("start_all_ordered RPC failed: ", 0), 0u) << err.Message();
  }
}

TEST_F(ReconcileTest, AutostartThatStartsNothingSendsNothing) {
  // Two plugins offering one capability are both left out.
  Install(Dir(), "left", "[]", "shared");
  Install(Dir(), "right", "[]", "shared");
  {
    auto r = Make({"left", "right"});
    EXPECT_FALSE(r->StartAutostartSequence(core::Context()));
    EXPECT_EQ(Plugins("plugin not started because dependency is unavailable"),
              (std::vector<std::string>{"left", "right"}));
    // The order is logged even when it comes out empty.
    EXPECT_EQ(logs_->Count("computed plugin start order"), 1u);
  }
  {
    auto r = Make({"nowhere"});
    EXPECT_FALSE(r->StartAutostartSequence(core::Context()));
    // A roster of which nothing is installed and an empty roster each have their own log line, and
    // neither is an error.
    EXPECT_EQ(logs_->Count("no configured plugins resolved for startup"), 1u);
  }
  {
    auto r = Make({});
    EXPECT_FALSE(r->StartAutostartSequence(core::Context()));
    EXPECT_EQ(logs_->Count("no plugins configured."), 1u);
  }
  {
    Install(Dir(), "solo");
    // `solo` is installed and needs nothing, so the cancelled context is the only thing that can
    // keep it from starting.
    auto r = Make({"solo"});
    auto [ctx, cancel] = core::WithCancel(core::Context());
    cancel();
    EXPECT_TRUE(r->StartAutostartSequence(ctx).Is(core::ErrCanceled()));
    EXPECT_EQ(logs_->Count("autostart sequence cancelled."), 1u);
  }
  // Covers all four blocks, since the recorded requests are never reset.
  EXPECT_TRUE(control_->Starts().empty());
}

// Every "autostart.begin", whatever its source and payload, runs the
// sequence over the start-time roster, also when the live roster differs.
TEST_F(ReconcileTest, EveryAutostartBeginRunsTheSequenceOnTheStartTimeRoster) {
  for (const char* name : {"database", "api-gateway", "auditor", "monitoring"})
    Install(Dir(), name);
  SetLiveRoster({"database", "monitoring"});
  auto r = Make({"database", "api-gateway", "auditor", "monitoring"});
  // The subscription has to be in place before the first event is published below.
  r->OpenListeners();
  auto [ctx, cancel] = core::WithCancel(core::Context());
  r->ListenForAutostartEvents(ctx);
  // An ASSERT that fails returns from the test at once; the guard then still ends the listener. It
  // is declared after the reconciler and so is destroyed before it.
  struct CancelOnExit {
    core::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } guard{cancel};

  ASSERT_FALSE(
      bus_->Publish("plugin.v1.event", "autostart.begin", "core", {}, "all_modules_ready"));
  // Waiting here keeps the two sequences apart, so that index 0 and index 1 below belong to the
  // first and the second event.
  ASSERT_TRUE(control_->WaitForStarts(1));
  ASSERT_FALSE(bus_->Publish("plugin.v1.event", "autostart.begin", "agent-core:power-events",
                             {{"reason", "x"}}, "power_resume"));
  ASSERT_TRUE(control_->WaitForStarts(2));
  auto starts = control_->Starts();
  // None of the four depends on another, and they come out by name rather than in roster order,
  // where `database` stands first.
  EXPECT_EQ(starts[0].ordered_names,
            (std::vector<std::string>{"api-gateway", "auditor", "database", "monitoring"}));
  EXPECT_EQ(starts[1].ordered_names, starts[0].ordered_names);

  // The context ends before the sockets are closed, so the listener reports a shutdown and not a
  // closed socket. The log is read only after CloseListeners has waited for that end.
  cancel();
  r->CloseListeners();  // waits for the end the cancel brought
  EXPECT_EQ(logs_->Count("listening for autostart.begin events..."), 1u);
  EXPECT_EQ(logs_->Count("autostart event listener shutting down."), 1u);
}

// The pass starts what is missing of the live roster, in order, and
// handles each plugin that left the roster by its state.
TEST_F(ReconcileTest, ReconcileStartsMissingAndStopsDelistedByTheirState) {
  for (const char* name : {"database", "monitoring", "api-gateway", "auditor", "reporter",
                           "courier", "pager", "probe"}) {
    Install(Dir(), name);
  }
  // Replaces the manifest written by the loop, so `monitoring` now depends on `database`.
  Install(Dir(), "monitoring", "[database]");
  auto r = Make({"database", "monitoring", "api-gateway", "auditor", "reporter", "courier", "pager",
                 "probe"});
  // Six of the eight start-time plugins are delisted by this. `monitoring` is the only roster
  // plugin not running, so it alone is requested even though its dependency is on the roster too.
  SetLiveRoster({"monitoring", "database"});
  // database runs; of the delisted ones: api-gateway runs and is free,
  // auditor does not run, reporter is busy, courier's blocker cannot be
  // evaluated, pager refuses to stop, probe's look-up fails.
  control_->SetRunning({"database", "api-gateway", "reporter", "courier", "pager", "probe"});
  {
    // The block releases the lock before the pass, whose hooks need it.
    std::lock_guard lock(mu_);
    busy_ = {"reporter"};
    blocker_error_ = {"courier"};
    stop_failures_ = {"pager"};
  }
  // `probe` is in the running table as well, but the failing look-up makes its state unknown, so
  // the pass must leave it alone.
  control_->FailLookup("probe", "request to exchange='plugin.v1.control' timed out after 10s");

  Pass(*r, "autostart list changed");

  auto starts = control_->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].ordered_names, std::vector<std::string>{"monitoring"});
  // Delisted plugins are handled in name order, as the tracked names are a sorted set. `auditor`
  // and `probe` never reach the blocker, one being stopped and the other unknown; `courier` and
  // `reporter` reach it but get no stop. The sweep and the janitor follow in spite of the
  // failures.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"blocker:api-gateway", "stop:api-gateway", "blocker:courier",
                                      "blocker:pager", "stop:pager", "blocker:reporter",
                                      "sweep:monitoring,database", "janitor"}));
  // Only `api-gateway`, now stopped, and `auditor`, found not running, are forgotten. The four
  // unsettled plugins stay tracked so that a later pass tries them again.
  EXPECT_EQ(r->Tracked(), (std::set<std::string>{"courier", "database", "monitoring", "pager",
                                                 "probe", "reporter"}));
  // Logged before the attempt, so `pager` appears here although its stop then fails.
  EXPECT_EQ(Plugins("stopping delisted autostart plugin"),
            (std::vector<std::string>{"api-gateway", "pager"}));
  EXPECT_EQ(Plugins("delisted plugin stop deferred for safety"),
            std::vector<std::string>{"courier"});
  EXPECT_EQ(Plugins("delisted plugin stop failed"), std::vector<std::string>{"pager"});
  EXPECT_EQ(control_->Running(), (std::set<std::string>{"database", "monitoring", "reporter",
                                                        "courier", "pager", "probe"}));

  // Once the busy one is free and the failing ones recover, the next pass
  // finishes the job.
  {
    std::lock_guard lock(mu_);
    busy_.clear();
    blocker_error_.clear();
    stop_failures_.clear();
  }
  control_->FailLookup("probe", "");
  // `probe` is left out, so its look-up now answers "not running" and it can be forgotten without
  // a stop. The other three delisted plugins are still running and have to be stopped.
  control_->SetRunning({"database", "monitoring", "reporter", "courier", "pager"});
  Pass(*r, "periodic upgrade check");
  EXPECT_EQ(r->Tracked(), (std::set<std::string>{"database", "monitoring"}));
  EXPECT_EQ(control_->Running(), (std::set<std::string>{"database", "monitoring"}));
  EXPECT_EQ(control_->Starts().size(), 1u);  // nothing was missing
}

TEST_F(ReconcileTest, ARejectedRosterStartsAndStopsNothingButTheSweepAndJanitorRun) {
  Install(Dir(), "beta");
  Install(Dir(), "gamma");
  auto r = Make({"alpha", "beta", "gamma"});
  // `gamma` runs and is on neither live roster below, so an accepted roster would stop it.
  control_->SetRunning({"gamma"});

  struct Case {
    std::vector<std::string> live;
    std::string detail;
  };
  // The first roster names a plugin with no folder. The second lists `beta` twice: both entries
  // resolve to the same plugin, which gives 1 resolved out of 2 configured.
  const std::vector<Case> cases = {
      {{"alpha", "beta"},
       "running plugin dependency graph for alpha: no installed version found: "},
      {{"beta", "beta"}, "resolved 1 of 2 configured autostart plugins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    SetLiveRoster(c.live);
    // Drops the lines of the previous case, so each case can expect exactly one rejection.
    logs_->Take();
    Pass(*r, "autostart list changed");
    EXPECT_TRUE(control_->Starts().empty());
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].rfind("sweep:", 0), 0u);
    EXPECT_EQ(calls[1], "janitor");
    auto rejected = logs_->Find("plugin autostart roster rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].Text("trigger"), "autostart list changed");
    auto details = logs_->Find("plugin autostart roster validation details");
    ASSERT_EQ(details.size(), 1u);
    // Compares only as many characters as the expected text has, since the message may go on after
    // it.
    EXPECT_EQ(details[0].Text("error").substr(0, c.detail.size()), c.detail);
  }
  EXPECT_EQ(control_->Running(), std::set<std::string>{"gamma"});
  // A rejected roster forgets nobody, so `gamma` can still be stopped once a valid roster arrives.
  EXPECT_EQ(r->Tracked(), (std::set<std::string>{"alpha", "beta", "gamma"}));
}

// An empty "agent.plugins" sends the pass back to the start-time roster:
// what of it is not running starts, nothing of it is stopped.
TEST_F(ReconcileTest, AnEmptyLiveRosterFallsBackToTheStartTimeRoster) {
  Install(Dir(), "beta");
  Install(Dir(), "gamma");
  auto r = Make({"beta", "gamma"});
  control_->SetRunning({"gamma"});
  SetLiveRoster({});
  EXPECT_EQ(r->EffectiveAutostart(), (std::vector<std::string>{"beta", "gamma"}));
  Pass(*r, "delayed upgrade check");
  auto starts = control_->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].ordered_names, std::vector<std::string>{"beta"});
  EXPECT_EQ(control_->Running(), (std::set<std::string>{"beta", "gamma"}));
  EXPECT_EQ(r->Tracked(), (std::set<std::string>{"beta", "gamma"}));
}

// A plugin whose running state is unknown is neither started nor taken as
// stopped; a failed start request leaves the delisted plugins alone.
TEST_F(ReconcileTest, UnknownStatesAndFailedStartsChangeNothing) {
  Install(Dir(), "beta");
  Install(Dir(), "gamma");
  // `old` has no folder, which does no harm: it is not on the live roster, and only that roster
  // must be installed completely.
  auto r = Make({"beta", "gamma", "old"});
  SetLiveRoster({"beta", "gamma"});
  control_->SetRunning({"old"});
  control_->FailLookup("beta", "request to exchange='plugin.v1.control' timed out after 10s");
  control_->FailRequest("runtime busy");

  EXPECT_EQ(r->IsPluginRunning("beta"), Running::kUnknown);
  EXPECT_EQ(r->IsPluginRunning("gamma"), Running::kNo);
  EXPECT_EQ(r->IsPluginRunning("old"), Running::kYes);

  Pass(*r, "autostart list changed");
  // The request was recorded although it failed, and `beta` is absent from it because its state
  // could not be learned.
  auto starts = control_->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].ordered_names, std::vector<std::string>{"gamma"});
  auto rejected = logs_->Find("plugin autostart roster validation details");
  ASSERT_EQ(rejected.size(), 1u);
  // A failed start is logged through the same detail line as a roster that does not resolve.
  EXPECT_EQ(rejected[0].Text("error").rfind("start_all_ordered failed: ", 0), 0u);
  EXPECT_EQ(control_->Running(), std::set<std::string>{"old"});
  EXPECT_TRUE(r->Tracked().contains("old"));
  // Looks for "stop:" only at the start of an entry; the sweep and janitor entries are allowed.
  for (const auto& call : Calls()) EXPECT_EQ(call.rfind("stop:", 0), std::string::npos) << call;
}

TEST_F(ReconcileTest, ChangeEventsRunAPassAndAClosedSocketEndsTheListener) {
  Install(Dir(), "beta");
  SetLiveRoster({"beta"});
  auto r = Make({"beta"});
  r->OpenListeners();
  // These contexts are never cancelled, so closing the sockets is what ends both listeners here.
  r->ListenForAutostartConfigChanges(core::Context());
  r->ListenForAutostartEvents(core::Context());
  // Closes the listeners also when an ASSERT leaves the test early; on the normal path they are
  // closed a second time.
  struct CloseOnExit {
    RosterReconciler& r;
    ~CloseOnExit() { r.CloseListeners(); }
  } guard{*r};

  ASSERT_FALSE(
      bus_->Publish("plugin.v1.event", "autostart.changed", "agent-core:agent-config", {}, ""));
  // The janitor is the last hook of a pass, so once it is noted the start request and the sweep
  // are already behind.
  ASSERT_TRUE(WaitForCall("janitor"));
  ASSERT_TRUE(control_->WaitForStarts(1));
  EXPECT_EQ(Calls().front(), "pass:autostart list changed");

  r->CloseListeners();
  EXPECT_EQ(logs_->Count("autostart event socket closed."), 1u);
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
