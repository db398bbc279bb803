/*
 * Runs the real Upgrader, PackageInstaller and ControlClient against a scripted control service on
 * an in-process bus and a test package server, with the plugin folders in a temporary directory.
 * The fixture begins with demo 1.0.0 installed and active and 1.1.0 published. A test scripts the
 * service's answers first, then calls UpgradeRunningPlugin, and finally checks the error text, the
 * pointer files and the requests that reached the service.
 */
#include "modules/plugin_manager/repository/upgrade.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "bus/v1/bus.h"
#include "config/settings.h"
#include "modules/plugin_manager/testing/testing_control.h"
#include "packagestore/version.h"
#include "testing/repo_server/repo_server.h"
#include "testing/repo_server/test_repository.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using testing_control::Fail;
using testing_control::Ok;
using testing_control::ScriptedControl;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing pointer fails the comparison
// with a version instead of throwing.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A gate with one fixed answer, true, false or an error, that records each question as text such
// as "demo 1.0.0->1.1.0".
class CountingGate : public RestartGate {
 public:
  explicit CountingGate(core::Result<bool> answer) : answer_(std::move(answer)) {}
  core::Result<bool> MaybeDeferUpgrade(const std::string& plugin, const std::string& running,
                                       const std::string& target) override {
    asked.push_back(plugin + " " + running + "->" + target);
    return answer_;
  }
  std::vector<std::string> asked;

 private:
  core::Result<bool> answer_;
};

class UpgradeTest : public ::testing::Test {
 protected:
  UpgradeTest() {
    bus::v1::Bus::Options opts;
    static int seq = 0;
    // The counter gives each fixture in the process its own prefix, "upgrade-test-0", then
    // "upgrade-test-1", so their buses do not share addresses.
    opts.address_prefix = "inproc://upgrade-test-" + std::to_string(seq++) + "/";
    bus_ = *bus::v1::Bus::NewBus(&config_, opts);
    control_ = std::make_unique<ScriptedControl>(*bus_);
    client_ = std::make_unique<plugincontrol::ControlClient>(bus_, "plugin_manager");
    for (const char* v : {"1.0.0", "1.1.0"}) {
      testpkg::PackageSpec s;
      s.plugin = "demo";
      s.version = v;
      repo_.Add(s);
    }
    repo_.Publish();
    // 1.0.0 installed and running.
    fs::create_directories(Plugin() / "1.0.0");
    // These calls return a core::Error, which tests true when it holds an error; EXPECT_FALSE
    // therefore means "succeeded", here and in the tests below.
    EXPECT_FALSE(packagestore::WriteInstallComplete((Plugin() / "1.0.0").string()));
    EXPECT_FALSE(packagestore::WriteVersionPointer(Plugin().string(), "active.version", "1.0.0"));
  }
  // A destructor's body runs before the members are destroyed, so the bus is closed while the
  // control service and the client still exist.
  ~UpgradeTest() override { (void)bus_->Close(); }

  // Replaces `installer_`, to which the returned Upgrader keeps only a raw pointer. An Upgrader
  // from an earlier call must not be used once Make has run again.
  Upgrader Make(RestartGate* gate = nullptr, std::chrono::nanoseconds start_timeout = 10s) {
    InstallerOptions io;
    io.fetcher = fetcher_.get();
    io.clock = &clock_;
    io.log = log_;
    io.plugin_dir = plugins_.path().string();
    io.index_url = repo_.IndexUrl();
    installer_ = std::make_unique<PackageInstaller>(std::move(io));
    UpgraderOptions o;
    o.control = client_.get();
    o.installer = installer_.get();
    o.gate = gate;
    o.log = log_;
    o.plugin_dir = plugins_.path().string();
    o.start_timeout = start_timeout;
    return Upgrader(std::move(o));
  }
  // Reads the entry back from the published index, as the first platform listed there has it, so
  // no test needs to name a platform.
  packagestore::RepoVersion Entry(const std::string& version) {
    auto index = packagestore::ParseRepoIndexFromBytes(repo_.IndexYaml());
    return index->plugins["demo"].platforms.begin()->second.versions[version];
  }
  fs::path Plugin() const { return plugins_.path() / "demo"; }
  // Scripts the look-up and the stop but no "start", so a test that expects one adds its own
  // answers. It acts on the current `control_` and has to be called again after that is replaced.
  void RunningAs(const std::string& id) {
    control_->On("get_plugin_instance_id", {Ok(id, {{"version", "1.0.0"}})});
    control_->On("stop", {Ok("stopped")});
  }

  kelmoria::config::AgentConfig config_;
  std::shared_ptr<core::MessageBus> bus_;
  std::unique_ptr<ScriptedControl> control_;
  std::unique_ptr<plugincontrol::ControlClient> client_;
  // Must stay ahead of `repo_`, which is built on it, and `fetcher_`, which takes its CA file:
  // members are initialised in the order of declaration.
  reposerver::RepoServer server_;
  reposerver::TestRepository repo_{server_};
  std::unique_ptr<Fetcher> fetcher_ = NewCurlFetcher({.ca_file = server_.CaFile()});
  testsupport::TempDir plugins_{"plugins"};
  core::FakeClock clock_;
  // Declared before `log_`, which is built from it; kept as a member so that tests can count
  // messages.
  std::shared_ptr<testsupport::LogRecorder<>> recorder_ =
      std::make_shared<testsupport::LogRecorder<>>();
  logging::Logger log_{recorder_};
  std::unique_ptr<PackageInstaller> installer_;
};

TEST_F(UpgradeTest, StagesStopsSwitchesAndStartsTheTarget) {
  RunningAs("demo.abcd1234");
  control_->On("start", {Ok("demo.efgh5678")});
  Upgrader up = Make();
  ASSERT_FALSE(up.UpgradeRunningPlugin("demo", "1.0.0", "1.1.0", Entry("1.1.0")));

  EXPECT_TRUE(fs::exists(Plugin() / "1.1.0/install.complete"));
  EXPECT_EQ(ReadAll(Plugin() / "active.version"), "1.1.0");
  EXPECT_EQ(ReadAll(Plugin() / "previous.version"), "1.0.0");
  // The order is the point: the look-up supplies the identity that the stop needs, and the target
  // starts only after the stop.
  EXPECT_EQ(control_->Methods(),
            (std::vector<std::string>{"get_plugin_instance_id", "stop", "start"}));
  auto reqs = control_->Requests();
  for (const auto& r : reqs) EXPECT_EQ(r.source, "plugin_manager");
  // The look-up and the start carry the plugin's name, while the stop carries the instance
  // identity that the look-up returned.
  EXPECT_EQ(reqs[0].payload, "demo");
  EXPECT_EQ(reqs[1].payload, "demo.abcd1234");
  EXPECT_EQ(reqs[2].payload, "demo");
  EXPECT_EQ(reqs[2].metadata.at("version"), "1.1.0");
  // Fall-back is off: absent or "false".
  EXPECT_NE(reqs[2].metadata.count("fallback") ? reqs[2].metadata.at("fallback") : "false", "true");
  EXPECT_EQ(recorder_->Count("plugin upgraded"), 1u);

  // A target that is already complete is not downloaded again.
  const size_t hits = server_.Hits(repo_.PackagePath("demo", "1.1.0"));
  // Sets the pointer back so that the second call starts from 1.0.0 as the first did. Only the
  // target's folder differs, being complete now, and the unchanged hit count shows that the
  // download was left out.
  ASSERT_FALSE(packagestore::WriteVersionPointer(Plugin().string(), "active.version", "1.0.0"));
  ASSERT_FALSE(up.UpgradeRunningPlugin("demo", "1.0.0", "1.1.0", Entry("1.1.0")));
  EXPECT_EQ(server_.Hits(repo_.PackagePath("demo", "1.1.0")), hits);
}

// Reaches the rollback in two ways: the runtime answers the first start with an error, or it does
// not answer in time.
TEST_F(UpgradeTest, TargetThatDoesNotStartIsRolledBack) {
  struct Case {
    const char* name;
    ScriptedControl::Answer first_start;
    std::chrono::nanoseconds start_timeout;
    const char* cause;  // the first start's error, as the bus reports it
  };
  // Holds a "start" until the test ends: a runtime that answers too late.
  // The state is shared with the handler's task, which may outlive the
  // test body by a moment.
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto held = std::make_shared<Held>();
  auto late = [held](const core::RpcRequest&) {
    std::unique_lock lock(held->mu);
    // The predicate covers spurious wake-ups and a release that came before the wait. The 60 s
    // limit lets the handler end even if a failed ASSERT leaves the test before `release` is set.
    held->cv.wait_for(lock, 60s, [&] { return held->release; });
    return core::RpcResult::Ok("demo.late0000");
  };
  const Case cases[] = {
      {"crashes on start", Fail("plugin failed to start"), 10s,
       "RPC error from exchange='plugin.v1.control' method='start': plugin failed to start"},
      {"answers after the start timeout", late, 1s,
       "request to exchange='plugin.v1.control' method='start' timed out after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one plugin folder, so both pointers are set anew each time. The 0.9.0 is
    // there to be overwritten: finding 1.0.0 later proves that the upgrade made its copy.
    ASSERT_FALSE(packagestore::WriteVersionPointer(Plugin().string(), "active.version", "1.0.0"));
    ASSERT_FALSE(packagestore::WriteVersionPointer(Plugin().string(), "previous.version", "0.9.0"));
    // A new service for each case starts with no recorded requests, which the count of four below
    // relies on.
    control_ = std::make_unique<ScriptedControl>(*bus_);
    RunningAs("demo.abcd1234");
    // The first answer goes to the start of 1.1.0, the second to the restart of 1.0.0.
    control_->On("start", {c.first_start, Ok("demo.old00000")});
    Upgrader up = Make(nullptr, c.start_timeout);
    core::Error err = up.UpgradeRunningPlugin("demo", "1.0.0", "1.1.0", Entry("1.1.0"));
    EXPECT_EQ(err.Message(), std::string("start failed, rolled back: ") + c.cause);
    EXPECT_EQ(ReadAll(Plugin() / "active.version"), "1.0.0");
    // The upgrade's own copy made before the switch stays.
    EXPECT_EQ(ReadAll(Plugin() / "previous.version"), "1.0.0");
    auto reqs = control_->Requests();
    // Look-up, stop, start of 1.1.0, start of 1.0.0: index 3 is the restart.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3].method, "start");
    EXPECT_EQ(reqs[3].metadata.at("version"), "1.0.0");
    EXPECT_EQ(reqs[3].metadata.at("fallback"), "true");
    // At least one, not exactly one, because the recorder lives through both cases and keeps the
    // first case's message.
    EXPECT_GE(recorder_->Count("new version failed to start, rolling back"), 1u);
  }
  {
    // Setting the flag under the mutex keeps a handler from testing it, finding false and then
    // missing the notification.
    std::lock_guard lock(held->mu);
    held->release = true;
  }
  held->cv.notify_all();
}

TEST_F(UpgradeTest, NothingIsSwitchedWhenTheStopCannotHappen) {
  struct Case {
    const char* name;
    ScriptedControl::Answer instance;
    ScriptedControl::Answer stop;
    std::string error;
  };
  // In the first two cases the scripted stop would succeed, so the look-up alone accounts for the
  // failure.
  const Case cases[] = {
      {"empty instance identity", Ok(""), Ok("stopped"),
       "failed to stop plugin: got empty instance ID"},
      {"look-up fails", Fail("boom"), Ok("stopped"),
       "failed to stop plugin: failed to get instance ID: RPC error from "
       "exchange='plugin.v1.control' method='get_plugin_instance_id': boom"},
      {"stop fails", Ok("demo.abcd1234"), Fail("stop refused"),
       "failed to stop plugin: failed to stop plugin: RPC error from "
       "exchange='plugin.v1.control' method='stop': stop refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_ = std::make_unique<ScriptedControl>(*bus_);
    control_->On("get_plugin_instance_id", {c.instance});
    control_->On("stop", {c.stop});
    Upgrader up = Make();
    EXPECT_EQ(up.UpgradeRunningPlugin("demo", "1.0.0", "1.1.0", Entry("1.1.0")).Message(), c.error);
    EXPECT_EQ(ReadAll(Plugin() / "active.version"), "1.0.0");
    // The copy to "previous.version" is the first pointer change after the stop, so its absence
    // shows that the upgrade ended before it.
    EXPECT_FALSE(fs::exists(Plugin() / "previous.version"));
    for (const auto& m : control_->Methods()) EXPECT_NE(m, "start");
  }
}

TEST_F(UpgradeTest, GateThatParksOrFailsLeavesThePluginRunning) {
  RunningAs("demo.abcd1234");
  CountingGate parks(true);
  ASSERT_FALSE(Make(&parks).UpgradeRunningPlugin("demo", "1.0.0", "1.1.0", Entry("1.1.0")));
  EXPECT_EQ(parks.asked, std::vector<std::string>{"demo 1.0.0->1.1.0"});
  // Staged before the question, so a later apply needs no download.
  EXPECT_TRUE(fs::exists(Plugin() / "1.1.0/install.complete"));
  // Not even the look-up is sent, since it belongs to StopPlugin, which runs after the gate has
  // answered.
  EXPECT_TRUE(control_->Requests().empty());
  EXPECT_EQ(ReadAll(Plugin() / "active.version"), "1.0.0");

  CountingGate fails(core::Unexpected(core::Error("evaluate restart safety for demo: no runtime")));
  // The gate's error comes back word for word, with no prefix added.
  EXPECT_EQ(Make(&fails).UpgradeRunningPlugin("demo", "1.0.0", "1.1.0", Entry("1.1.0")).Message(),
            "evaluate restart safety for demo: no runtime");
  EXPECT_TRUE(control_->Requests().empty());
}

TEST_F(UpgradeTest, StagingFailureTouchesNothing) {
  RunningAs("demo.abcd1234");
  packagestore::RepoVersion bad = Entry("1.1.0");
  // Has the length of a SHA-256 in hex but is not the package's digest, so the comparison fails
  // rather than the format.
  bad.sha256 = std::string(64, '0');
  Upgrader up = Make();
  core::Error err;
  std::atomic<bool> done{false};
  // Needs a thread of its own: the installer's waits between attempts end only when the loop below
  // advances the fake clock, so a direct call would block for good.
  std::jthread run([&] {
    err = up.UpgradeRunningPlugin("demo", "1.0.0", "1.1.0", bad);
    done = true;
  });
  // The retry waits run on the fake clock.
  while (!done) {
    // The wait for a sleeper is limited to 20 ms so that the loop looks at `done` again when the
    // upgrade finishes without sleeping once more.
    if (clock_.WaitForSleepers(1, 20ms)) clock_.Advance(4s);
  }
  // `err` is written by the other thread and is read only after this join.
  run.join();
  EXPECT_TRUE(
      err.Message().starts_with("download plugin package: plugin package download failed "
                                "after 3 attempts: hash mismatch: expected 0000"))
      << err.Message();
  EXPECT_FALSE(fs::exists(Plugin() / "1.1.0"));
  EXPECT_EQ(ReadAll(Plugin() / "active.version"), "1.0.0");
  EXPECT_TRUE(control_->Requests().empty());
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
