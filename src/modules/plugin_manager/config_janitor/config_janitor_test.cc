// The janitor against the "database" test plugin's configuration store,
// run by the real plugin runtime beside a plugin that keeps running.
#include "modules/plugin_manager/config_janitor/config_janitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "configbridge/core_bus.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::testing::Harness;
using plugin_runtime::testing::PluginPackage;

using Captured = testsupport::TextEntry;
using Recorder = testsupport::LogRecorder<Captured>;

// The real store, except that deleting one owner's declarations fails.
class FailingDeleteStore : public configsync::DeclarationStore {
 public:
  // The wrapper shares the real store and holds back one owner's deletes, so the other owners'
  // deletes still reach the plugin and can be checked there.
  FailingDeleteStore(std::shared_ptr<configsync::DeclarationStore> store, std::string failing_owner)
      : store_(std::move(store)), failing_owner_(std::move(failing_owner)) {}
  core::Result<std::string> DeclarationsHash() override { return store_->DeclarationsHash(); }
  core::Error Declare(const configsync::Declaration& d) override { return store_->Declare(d); }
  core::Error DeleteByOwner(const std::string& owner) override {
    // The attempt is counted before the failure is decided, so a refused delete shows up too: the
    // first test expects "stuck" with a count of 1 although its rows stay.
    ++deletes_[owner];
    if (owner == failing_owner_) return core::Error("store write failed");
    return store_->DeleteByOwner(owner);
  }
  core::Result<std::vector<configsync::Declaration>> ListDeclarations() override {
    return store_->ListDeclarations();
  }
  // Delete requests per owner, counted by call and not by declaration: "gone" declares two types,
  // yet its expected count is 1.
  std::map<std::string, int> deletes_;

 private:
  std::shared_ptr<configsync::DeclarationStore> store_;
  std::string failing_owner_;
};

// Runs the "database" and "keeper" plugins in a real runtime for each test. Declare fills the
// store, Options builds the janitor's inputs, and Owners reads back what is left.
class ConfigJanitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_runtime::RuntimeOptions opts;
    opts.plugin_stop_timeout = 2s;
    opts.server_stop_grace = 1s;
    h_ = std::make_unique<Harness>(opts);
    ASSERT_FALSE(h_->StartRuntime());
    h_->Install(
        PluginPackage("database")
            .WithBehaviour("manifest: {name: database, version: 1.0.0}\nsteps:\n  - register\n"
                           "  - serve_database: {dir: db}\n  - notify_ready\n"));
    h_->Install(PluginPackage("keeper").WithBehaviour(
        plugin_runtime::testing::RegisteringBehaviour("keeper")));
    // Each plugin must report ready before the next one starts, so a test body begins with the
    // store being served and "keeper" in the runtime's table.
    for (const char* name : {"database", "keeper"}) {
      auto id = h_->runtime().StartPlugin(name);
      ASSERT_TRUE(id) << id.error().Message();
      ASSERT_TRUE(h_->events().WaitFor("ready." + *id));
    }
  }

  // Declares `type` in the store as `owner` would: the store takes the
  // owner from the caller. The plugin opens its RPC stream beside its other
  // calls, so the first request may find none yet: ask again (bounded).
  void Declare(const std::string& owner, const std::string& type) {
    auto store = configbridge::NewDBStore(h_->bus(), owner);
    core::Error err;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      err = store->Declare({type, "{}", "1", "", {}});
      // Only the missing stream is worth another try. Success or a different error leaves the loop
      // at once, so a real refusal is reported with its own message and not after 20 seconds.
      if (!err || err.Message().find("no active gRPC stream") == std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    // A fatal assertion in a helper returns from the helper alone; the test that called it runs
    // on, marked as failed.
    ASSERT_FALSE(err) << err.Message();
  }

  // Reads through a new store instead of the failing wrapper, so it shows what the plugin really
  // holds. Two declarations of one owner collapse into one entry. When the listing fails, the test
  // is marked failed and the result is an empty set.
  std::set<std::string> Owners() {
    auto list = configbridge::NewDBStore(h_->bus(), kJanitorStoreCaller)->ListDeclarations();
    EXPECT_TRUE(list) << list.error().Message();
    std::set<std::string> out;
    if (list) {
      for (const auto& d : *list) out.insert(d.OwnerPlugin);
    }
    return out;
  }

  // The runtime's own table answers "is it running?", except for `unknown`,
  // whose look-up fails.
  JanitorOptions Options(const std::string& plugin_dir, std::shared_ptr<FailingDeleteStore> store,
                         const std::string& unknown) {
    JanitorOptions o;
    o.plugin_dir = plugin_dir;
    o.open_store = [this, store] {
      ++stores_opened_;
      return store;
    };
    // The unknown name is tested before the table, so it wins even for a running plugin. The table
    // is read at each question, so a plugin stopped during the test is seen as stopped.
    o.is_running = [this, unknown](const std::string& plugin) {
      if (plugin == unknown) return Running::kUnknown;
      for (const auto& inst : h_->runtime().RunningInstances()) {
        if (inst.plugin_name == plugin) return Running::kYes;
      }
      return Running::kNo;
    };
    return o;
  }

  std::unique_ptr<Harness> h_;
  // Counts calls of open_store, which shows whether a run got past the directory listing.
  int stores_opened_ = 0;
};

// Each owner stands for one reason to keep or delete, so a wrong decision shows up under a name of
// its own.
TEST_F(ConfigJanitorTest, DeletesOnlyTheDeclarationsOfRemovedStoppedPlugins) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "installed-one");  // no version inside
  { std::ofstream(dir.path() / "file-owner") << "a file, not a plugin folder"; }

  Declare("agent-core:agent-config", "agent.plugins");
  Declare("installed-one", "installed.settings");
  // Differs from the folder "installed-one" in case alone. Names are compared exactly, so this
  // owner counts as removed.
  Declare("Installed-One", "other.case");
  Declare("keeper", "keeper.settings");  // running, no folder
  Declare("gone", "gone.first");
  Declare("gone", "gone.second");
  Declare("file-owner", "file.settings");
  Declare("unreachable", "unreachable.settings");  // its running state cannot be learnt
  Declare("stuck", "stuck.settings");              // its delete fails
  // All eight owners must be there first; otherwise one missing after the run would prove nothing
  // about the janitor.
  ASSERT_EQ(Owners(),
            (std::set<std::string>{"agent-core:agent-config", "installed-one", "Installed-One",
                                   "keeper", "gone", "file-owner", "unreachable", "stuck"}));

  auto store = std::make_shared<FailingDeleteStore>(
      configbridge::NewDBStore(h_->bus(), kJanitorStoreCaller), "stuck");
  auto log = std::make_shared<Recorder>();
  JanitorRemovedPluginConfigs(Options(dir.path().string(), store, "unreachable"),
                              logging::Logger(log));

  EXPECT_EQ(Owners(), (std::set<std::string>{"agent-core:agent-config", "installed-one", "keeper",
                                             "unreachable", "stuck"}));
  // Comparing the whole map also proves that no delete was even tried for the four owners that had
  // to be kept.
  EXPECT_EQ(store->deletes_,
            (std::map<std::string, int>{
                {"Installed-One", 1}, {"gone", 1}, {"file-owner", 1}, {"stuck", 1}}));
  std::set<std::string> deleted;
  for (const auto& line : log->Find("removed plugin's config declarations deleted")) {
    EXPECT_EQ(line.level, logging::kLevelInfo);
    deleted.insert(line.attrs.at("plugin"));
  }
  EXPECT_EQ(deleted, (std::set<std::string>{"Installed-One", "gone", "file-owner"}));
  auto warn = log->Find("removed plugin's config rows not deleted");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::kLevelWarn);
  EXPECT_EQ(warn[0].attrs.at("plugin"), "stuck");
  EXPECT_EQ(warn[0].attrs.at("reason"),
            "the config-store delete for an uninstalled plugin's declarations failed");
  EXPECT_EQ(warn[0].attrs.at("action"), "rows remain until the next reconcile pass retries");
  // The warning carries a fixed reason text; the error returned by the store appears in this
  // separate line.
  auto detail = log->Find("config janitor delete failure details");
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0].attrs.at("error"), "store write failed");
}

TEST_F(ConfigJanitorTest, NothingIsDeletedWhenThePluginFolderCannotBeListedOrTheStoreFails) {
  Declare("gone", "gone.settings");
  auto store = std::make_shared<FailingDeleteStore>(
      configbridge::NewDBStore(h_->bus(), kJanitorStoreCaller), "");
  auto log = std::make_shared<Recorder>();
  testsupport::TempDir dir;
  const std::string missing = (dir.path() / "no-such-folder").string();
  JanitorRemovedPluginConfigs(Options(missing, store, ""), logging::Logger(log));
  // Zero openings prove the order of the run: the directory is listed before the store is asked
  // for.
  EXPECT_EQ(stores_opened_, 0);
  auto line = log->Find("plugin directory unreadable for config sweep");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].attrs.at("dir"), missing);
  // This must be read while the "database" plugin still runs, because the listing goes through it.
  EXPECT_EQ(Owners(), std::set<std::string>{"gone"});

  // The store's plugin is gone: the list fails and the run ends quietly.
  for (const auto& inst : h_->runtime().RunningInstances()) {
    if (inst.plugin_name == "database") {
      // StopPlugin takes an instance id, not a plugin name, hence the search through the running
      // instances.
      ASSERT_FALSE(h_->runtime().StopPlugin(inst.instance_id));
    }
  }
  // This directory exists and is empty, so "gone" would qualify for deletion; what ends the run is
  // the failed listing of declarations.
  JanitorRemovedPluginConfigs(Options(dir.path().string(), store, ""), logging::Logger(log));
  EXPECT_EQ(log->Count("config declaration sweep skipped"), 1u);
  // The same wrapper served both runs, so an empty map covers the two of them.
  EXPECT_TRUE(store->deletes_.empty());
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
