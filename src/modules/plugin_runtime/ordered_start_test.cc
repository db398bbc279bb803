// The ordered start against scripted starts that announce on a real bus,
// with the readiness bound on a fake clock.
#include "modules/plugin_runtime/ordered_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "buildinfo/platform_key.h"
#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using plugincontrol::AutostartResult;

// Puts a real bus under the sequence while the waiter's bound runs on clock_. A test fills
// requires_, scripts_ and running_, which the hooks read at each call, and afterwards checks
// calls_ and metadata_, where the start hook records what it was given.
class OrderedStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::v1::Bus::Options options;
    options.address_prefix = bus::testing::UniquePrefix();
    bus_ = *bus::v1::Bus::NewBus(&config_, options);
    // Just the clock is replaced. The timeout stays at the waiter's default, which the bound test
    // below expects to be used up after 30 s.
    ReadinessWaiter::Options o;
    o.clock = &clock_;
    readiness_ = std::make_unique<ReadinessWaiter>(bus_, core::Context::Background(), stop_,
                                                   logging::NewModuleLogger("test"), o);
  }
  void TearDown() override {
    // The waiter was built with bus_, so it is destroyed while that bus is still open.
    readiness_.reset();
    (void)bus_->Close();
  }

  // What a started plugin does before its start returns: publish a topic
  // ("" : nothing), or fail the start with an error text.
  struct Script {
    // A topic prefix: the start hook appends the instance id, so "ready." for "database" is
    // published as "ready.database.Ab12Cd34".
    std::string announce;
    // When not empty, the start returns this text as its error before an id is made or anything is
    // published.
    std::string start_error;
  };
  OrderedStartHooks Hooks() {
    return {
        .running = [this](const std::string& name) { return running_.contains(name); },
        .start = [this](const std::string& name,
                        const core::Metadata& metadata) -> core::Result<std::string> {
          // Held for the whole start, because a test may read calls_ from its own thread while the
          // sequence still runs on another.
          std::lock_guard lock(mu_);
          calls_.push_back(name);
          metadata_[name] = metadata;
          // A name without a script gets an empty one here: its start succeeds and announces
          // nothing.
          const Script& s = scripts_[name];
          if (!s.start_error.empty()) return core::Unexpected(core::Error(s.start_error));
          // The fixed suffix lets expected texts spell the id out, as in "plugin database.Ab12Cd34
          // failed to start".
          const std::string id = name + ".Ab12Cd34";
          if (!s.announce.empty()) {
            // Published before the id is returned, so a waiter that began to listen only after the
            // start had returned would miss it.
            EXPECT_FALSE(bus_->Publish("plugin.v1.event", s.announce + id, id, {}, ""));
          }
          return id;
        },
        .requires_of = [this](const std::string& name) { return requires_[name]; },
    };
  }
  // Runs the sequence on another thread so that its end can be checked against 20 s of real time.
  // The fake clock stands still meanwhile, so a readiness wait has to end by an announcement and
  // not by its bound.
  AutostartResult Run(const plugincontrol::AutostartRequest& request) {
    auto f = std::async(std::launch::async, [&] {
      return StartAllOrdered(request, Hooks(), *readiness_, logging::NewModuleLogger("test"));
    });
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }

  bus::testing::StaticConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  core::FakeClock clock_;
  core::Signal stop_;
  std::unique_ptr<ReadinessWaiter> readiness_;
  std::set<std::string> running_;
  std::map<std::string, std::vector<std::string>> requires_;
  std::mutex mu_;  // guards the three below, written by the starts
  std::map<std::string, Script> scripts_;
  std::vector<std::string> calls_;
  std::map<std::string, core::Metadata> metadata_;
};

// "database" is required by the later "api-gateway" and is waited for; "api-gateway" has nothing
// after it, so its own wait is skipped. The two log counts at the end pin down one wait and one
// skip.
TEST_F(OrderedStartTest, ARequirementIsWaitedForBeforeItsDependent) {
  bus::testing::ScopedLogCapture logs;
  requires_["api-gateway"] = {"database"};
  scripts_["database"].announce = "ready.";  // announced while its start still runs
  // The second part of the request maps names to versions; "api-gateway" is left out of it on
  // purpose.
  auto result = Run({{"database", "api-gateway"}, {{"database", "1.2.0"}}});
  EXPECT_EQ(plugincontrol::EncodeAutostartResult(result),
            R"({"started":["database","api-gateway"],"failed":{}})");
  EXPECT_EQ(calls_, (std::vector<std::string>{"database", "api-gateway"}));
  // Both starts carry "fallback", but "version" is present just for the name the request gave one
  // to.
  EXPECT_EQ(metadata_["database"], (core::Metadata{{"fallback", "true"}, {"version", "1.2.0"}}));
  EXPECT_EQ(metadata_["api-gateway"], (core::Metadata{{"fallback", "true"}}));
  EXPECT_EQ(logs->Count("autostart: plugin ready signal received"), 1u);
  EXPECT_EQ(logs->Count("autostart: skipping ready wait (no dependents)"), 1u);
}

// Runs the same two-name request once per case. The clock is never advanced, so a wait where none
// is due would show as a sequence that does not end.
TEST_F(OrderedStartTest, OutcomesOfOnePlugin) {
  struct Case {
    const char* what;
    // What "api-gateway" requires. "db-capability" is not the name "database", so the first case
    // does not wait.
    std::vector<std::string> requires_of_second;
    Script first;
    bool first_running;
    const char* want;
    // The names that reach the start hook. A plugin already running is reported as started without
    // a call, and after a start error the second name is never called.
    std::vector<std::string> calls;
  } cases[] = {
      {"a capability of another name: no wait",
       {"db-capability"},
       {},
       false,
       R"({"started":["database","api-gateway"],"failed":{}})",
       {"database", "api-gateway"}},
      {"first start fails: the sequence ends",
       {"database"},
       {"", "no plugin versions found for database"},
       false,
       R"({"started":[],"failed":{"database":"no plugin versions found for database"}})",
       {"database"}},
      {"already running",
       {"database"},
       {},
       true,
       R"({"started":["database","api-gateway"],"failed":{}})",
       {"api-gateway"}},
      {"announced start failure: the sequence goes on",
       {"database"},
       {"startfailed.", ""},
       false,
       R"({"started":["api-gateway"],"failed":{"database":"plugin database.Ab12Cd34 failed to start"}})",
       {"database", "api-gateway"}},
  };
  // The cases share one fixture, so the scripts, the running set and the calls are replaced before
  // each run. No lock is needed here: Run returns after the sequence has ended.
  for (const auto& c : cases) {
    requires_["api-gateway"] = c.requires_of_second;
    scripts_ = {{"database", c.first}};
    running_ = c.first_running ? std::set<std::string>{"database"} : std::set<std::string>{};
    calls_.clear();
    auto result = Run({{"database", "api-gateway"}, {}});
    EXPECT_EQ(plugincontrol::EncodeAutostartResult(result), c.want) << c.what;
    EXPECT_EQ(calls_, c.calls) << c.what;
  }
}

// Checks both sides of the bound: the second start does not happen before it, and does happen
// after it, with "database" still counted as started.
TEST_F(OrderedStartTest, ANeverReadyPluginHoldsTheNextOneForTheBoundOnly) {
  bus::testing::ScopedLogCapture logs;
  requires_["api-gateway"] = {"database"};
  // A topic that only ends with the instance identity must not end the wait.
  scripts_["database"].announce = "ready.database.Older000-";
  // Not through Run, because this thread has to move the clock while the sequence is waiting.
  auto f = std::async(std::launch::async, [&] {
    return StartAllOrdered({{"database", "api-gateway"}, {}}, Hooks(), *readiness_,
                           logging::NewModuleLogger("test"));
  });
  // The clock may move only once the waiter sleeps on it. Advanced earlier, the 30 s could pass
  // before the deadline is set, and the wait would not end.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(calls_, std::vector<std::string>{"database"}) << "the next start waits";
  }
  clock_.Advance(30s);
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(plugincontrol::EncodeAutostartResult(f.get()),
            R"({"started":["database","api-gateway"],"failed":{}})");
  EXPECT_EQ(logs->Count("autostart proceeding without plugin readiness confirmation"), 1u);
  EXPECT_EQ(logs->Count("autostart: plugin ready signal received"), 0u);
}

TEST(RemainingRequiresTest, FromTheNewestReadableManifest) {
  testsupport::TempDir tmp;
  // Writes one version folder with its manifest; `complete` decides whether the install marker is
  // added.
  auto install = [&](const std::string& name, const std::string& version,
                     const std::string& requires_list, bool complete = true) {
    const std::string dir = tmp / (name + "/" + version);
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the manifest is flushed and closed at the end of this
    // statement, before the marker is written.
    std::ofstream(dir + "/manifest.yaml")
        << "schema_version: 2\nplugin_name: " << name << "\nplugin_version: \"" << version
        << "\"\nplatform: " << buildinfo::PlatformKey()
        << "\nstart_mode: autostart\nentrypoint: plugin\nprovides: [" << name << "]\nrequires: ["
        << requires_list << "]\nfiles:\n  - {name: plugin, role: entrypoint}\n";
    if (complete) std::ofstream(dir + "/install.complete");
  };
  install("api-gateway", "1.0.0", "database");
  install("api-gateway", "2.0.0", "database, monitoring");
  install("api-gateway", "3.0.0", "everything", false);  // not complete: not a version to read
  install("monitoring", "1.0.0", "");
  // 3.0.0 has no marker, so 2.0.0 is the newest version that counts, and "everything" must not
  // appear.
  EXPECT_EQ(RequiresOfNewestInstalled(tmp.path().string(), "api-gateway"),
            (std::vector<std::string>{"database", "monitoring"}));
  EXPECT_TRUE(RequiresOfNewestInstalled(tmp.path().string(), "monitoring").empty());
  EXPECT_TRUE(RequiresOfNewestInstalled(tmp.path().string(), "absent").empty());
  EXPECT_TRUE(RequiresOfNewestInstalled(tmp.path().string(), "../api-gateway").empty());

  auto remaining = BuildRemainingRequires(
      {"database", "monitoring", "api-gateway"},
      [&](const std::string& n) { return RequiresOfNewestInstalled(tmp.path().string(), n); });
  ASSERT_EQ(remaining.size(), 3u);
  // Position 0 collects from "monitoring" (nothing) and "api-gateway" (both names), position 1
  // from "api-gateway" alone, hence equal sets. "database" stays in the second set although it
  // stands earlier in the order.
  EXPECT_EQ(remaining[0], (std::set<std::string>{"database", "monitoring"}));
  EXPECT_EQ(remaining[1], (std::set<std::string>{"database", "monitoring"}));
  EXPECT_TRUE(remaining[2].empty());
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
