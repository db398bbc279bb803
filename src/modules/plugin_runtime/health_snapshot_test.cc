// The health snapshot: entry rules on a real plugin folder, the sort, the
// byte budget and its dropping order, the generation counter, the WARN line
// and the publisher's timer on a fake clock.
#include "modules/plugin_runtime/health_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "buildinfo/platform_key.h"
#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

namespace fs = std::filesystem;

// Describes one version folder for Install to write. The defaults give a package that passes the
// trust checks, and each chained setter breaks one rule, so a test case names just what is wrong
// with it.
struct Package {
  Package(std::string n, std::string v, std::string mode = "autostart",
          std::vector<std::string> caps = {"cap"})
      : name(std::move(n)),
        version(std::move(v)),
        start_mode(std::move(mode)),
        provides(std::move(caps)) {}
  Package& Platform(std::string p) {
    platform = std::move(p);
    return *this;
  }
  Package& Incomplete() {
    complete = false;
    return *this;
  }
  Package& NamedInManifest(std::string n) {
    manifest_name = std::move(n);
    return *this;
  }

  // The version serves as folder name, manifest value and pointer text alike, so these agree
  // unless a test asks for another version.
  std::string name, version;
  std::string start_mode;
  std::vector<std::string> provides;
  std::string platform = std::string(buildinfo::PlatformKey());
  bool complete = true;
  std::string manifest_name;  // "" : the package's name
};

// Creates the missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of the statement, so the file is complete on return.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Writes the manifest and, depending on the flags, the completion marker and the active pointer.
// Installing a second version of the same name as active moves the pointer to it. The entrypoint
// file is named in the manifest but not created.
void Install(const std::string& plugin_dir, const Package& p, bool active = true) {
  const std::string dir = plugin_dir + "/" + p.name + "/" + p.version;
  std::string provides;
  // Gives a quoted YAML list body: db and kv become "db", "kv", and no capabilities leave the
  // brackets empty.
  for (const auto& c : p.provides) provides += (provides.empty() ? "" : ", ") + ("\"" + c + "\"");
  Write(dir + "/manifest.yaml",
        "schema_version: 2\nplugin_name: " + (p.manifest_name.empty() ? p.name : p.manifest_name) +
            "\nplugin_version: \"" + p.version + "\"\nplatform: " + p.platform +
            "\nstart_mode: " + p.start_mode + "\nentrypoint: plugin\nprovides: [" + provides +
            "]\nrequires: []\nfiles:\n  - {name: plugin, role: entrypoint}\n");
  if (p.complete) Write(dir + "/install.complete", "");
  if (active) Write(plugin_dir + "/" + p.name + "/active.version", p.version + "\n");
}

// Each rejected case departs from a good package in one respect, so a failure points at one rule.
TEST(HealthSnapshotTest, TrustedMetadataRules) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "plugins";
  // The values sit on both sides of the limits: 9 capabilities against 8, and 65 bytes against 64.
  // max_caps has exactly 8 of 64 bytes and must still pass.
  std::vector<std::string> nine(9), long_cap = {std::string(65, 'c')}, max_caps;
  for (int i = 0; i < 9; ++i) nine[i] = "cap" + std::to_string(i);
  for (int i = 0; i < 8; ++i) max_caps.push_back(std::string(64, static_cast<char>('a' + i)));
  // ask_version requests a version other than the installed one. "1.0.0/../1.0.0" resolves to a
  // folder that does exist and is complete, so only the plain-name check can turn it down.
  struct Case {
    Package package;
    const char* ask_version;  // null: the package's
    bool trusted;
  } cases[] = {
      {Package("good", "1.0.0", "on-demand", {"zeta", "alpha"}), nullptr, true},
      {Package("widest", "1.0.0", "autostart", max_caps), nullptr, true},
      {Package("incomplete", "1.0.0").Incomplete(), nullptr, false},
      {Package("foreign", "1.0.0").Platform("plan9_mips"), nullptr, false},
      {Package("many", "1.0.0", "autostart", nine), nullptr, false},
      {Package("longcap", "1.0.0", "autostart", long_cap), nullptr, false},
      {Package("badmode", "1.0.0", "sometimes"), nullptr, false},
      {Package("renamed", "1.0.0").NamedInManifest("other"), nullptr, false},
      {Package("good2", "1.0.0"), "..", false},
      {Package("good3", "1.0.0"), "1.0.0/../1.0.0", false},
      {Package("good4", "1.0.0"), "", false},
  };
  for (const auto& c : cases) {
    Install(dir, c.package);
    auto meta = TrustedInstalledPluginMetadata(dir, c.package.name,
                                               c.ask_version ? c.ask_version : c.package.version);
    EXPECT_EQ(meta.has_value(), c.trusted) << c.package.name;
  }
  // The manifest declares zeta before alpha, so this also checks the sorting.
  auto good = TrustedInstalledPluginMetadata(dir, "good", "1.0.0");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->start_mode, "on-demand");
  EXPECT_EQ(good->provides, (std::vector<std::string>{"alpha", "zeta"}));
}

TEST(HealthSnapshotTest, EntriesFromTheTableAndTheFolder) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "plugins";
  // Installed but not active: its metadata can reach the snapshot only through the lookup, because
  // the folder scan follows the active pointer.
  Install(dir, Package("database", "1.2.0", "autostart", {"db"}), false);
  Install(dir, Package("database", "1.3.0", "autostart",
                       {"db", "kv"}));  // active, newer than the one running
  Install(dir, Package("untrusted", "1.0.0").Platform("plan9_mips"));
  Install(dir,
          Package("api-gateway", "2.0.0", "autostart", {"gateway"}));  // runs its active version
  // Has neither marker nor pointer, so the folder contributes nothing and the entry comes from the
  // table alone.
  Install(dir, Package("bare", "1.0.0").Incomplete(), false);
  // A version folder without an active.version pointer must give no entry.
  Write(dir + "/nopointer/1.0.0/install.complete", "");

  plugincontrol::PendingUpgradeStatus pending{"api-gateway", "2.1.0", "upgrade", "job", "", 0,
                                              "d-1",         "backup"};
  // The flags are draining, stream_active, exited and oversized_reset, in that order. The rows are
  // not in name order, so the expected text also proves the sort.
  std::vector<InstanceHealthView> table = {
      {"database", "1.2.0", false, true, false, false, std::nullopt},
      {"api-gateway", "2.0.0", false, true, false, true, pending},
      {"bare", "1.0.0", false, true, true, false, std::nullopt},       // exited, still in the table
      {"untrusted", "1.0.0", true, true, false, false, std::nullopt},  // draining
  };
  auto installed = InstalledPluginHealth(dir);
  int lookups = 0;
  auto plugins =
      AssembleHealthPlugins(table, installed, [&](const std::string& n, const std::string& v) {
        ++lookups;
        return TrustedInstalledPluginMetadata(dir, n, v);
      });
  auto snapshot = MarshalBoundedHealthSnapshot(7, 1700000000, plugins);
  ASSERT_TRUE(snapshot);
  // The database appears twice, as the running 1.2.0 and the installed 1.3.0, while api-gateway
  // appears once because its active version is the one running. The draining entry keeps
  // rpc_healthy true, since its stream is active and its process has not exited.
  EXPECT_EQ(
      snapshot->json,
      R"({"generation":7,"observed_at_unix":1700000000,"plugins":[)"
      R"({"name":"api-gateway","version":"2.0.0","state":"running","rpc_healthy":true,"start_mode":"autostart","provides":["gateway"],)"
      R"("pending_deferred":{"plugin":"api-gateway","target_version":"2.1.0","reason":"upgrade","class":"job","deferral_id":"d-1","blocking_plugin":"backup"},"oversized_message":true},)"
      R"({"name":"bare","version":"1.0.0","state":"impaired","rpc_healthy":false},)"
      R"({"name":"database","version":"1.2.0","state":"running","rpc_healthy":true,"start_mode":"autostart","provides":["db"]},)"
      R"({"name":"database","version":"1.3.0","state":"installed","rpc_healthy":false,"start_mode":"autostart","provides":["db","kv"]},)"
      R"({"name":"untrusted","version":"1.0.0","state":"draining","rpc_healthy":true}]})");
  // The three are database 1.2.0, bare 1.0.0 and untrusted 1.0.0; api-gateway 2.0.0 is found in
  // the scan's map. The untrusted pair is looked up again because the scan does not record
  // rejections.
  EXPECT_EQ(lookups, 3) << "one look-up per pair not already trusted from the folder";
  EXPECT_EQ(snapshot->degraded, 0);

  // The byte 0xFF is not valid UTF-8, so the encoder must write U+FFFD, the bytes EF BF BD,
  // instead of failing the whole snapshot.
  PluginHealth odd;
  odd.name = "odd\xff";
  odd.version = "1.0";
  odd.state = "installed";
  auto replaced = MarshalBoundedHealthSnapshot(2, 0, {odd});
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->json.find("odd\xEF\xBF\xBD"), std::string::npos);

  // Neither the missing folder nor the null lookup matters here: the scan returns nothing, and
  // without instances the lookup is not called.
  auto empty = MarshalBoundedHealthSnapshot(
      1, 1700000000, AssembleHealthPlugins({}, InstalledPluginHealth(tmp / "none"), nullptr));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->json, R"({"generation":1,"observed_at_unix":1700000000,"plugins":[]})");
}

// Version and state are fixed, so entries differ in size only by name and metadata.
PluginHealth Entry(std::string name, std::string mode, std::vector<std::string> provides) {
  PluginHealth p;
  p.name = std::move(name);
  p.version = "1.0";
  p.state = "installed";
  p.start_mode = std::move(mode);
  p.provides = std::move(provides);
  return p;
}

// The ranking sizes are 10 for a, 49 for b, 39 for c and 10 for d. The drop order is therefore c,
// d, a and then b, which is the largest but on-demand; e has nothing to drop.
TEST(HealthSnapshotTest, BudgetDropsMetadataInItsOrder) {
  std::vector<PluginHealth> plugins = {
      Entry("a-auto-small", "autostart", {"x"}),
      Entry("b-demand-big", "on-demand", {std::string(40, 'd')}),
      Entry("c-auto-big", "autostart", {std::string(30, 'c')}),
      Entry("d-auto-small", "autostart", {"y"}),
      Entry("e-none", "", {}),
  };
  auto full = MarshalBoundedHealthSnapshot(1, 0, plugins, 1 << 20);
  ASSERT_TRUE(full);
  const size_t size = full->json.size();
  EXPECT_EQ(MarshalBoundedHealthSnapshot(1, 0, plugins, size)->json, full->json)
      << "exactly at the budget: unchanged";

  // Which entries keep their metadata after each further drop.
  auto kept = [&](size_t budget) {
    auto r = MarshalBoundedHealthSnapshot(1, 0, plugins, budget);
    EXPECT_TRUE(r);
    std::string out;
    const auto parsed = nlohmann::json::parse(r->json);
    for (const auto& e : parsed["plugins"]) {
      // The first letter of each name stands for an entry that still has its metadata, so "abd"
      // means that c lost its own.
      if (e.contains("start_mode")) out += e["name"].get<std::string>()[0];
    }
    return std::make_pair(out, r->degraded);
  };
  EXPECT_EQ(kept(size - 1),
            std::make_pair(std::string("abd"), 1));  // the largest autostart goes first
  // Measured from the encoded texts, since the saving includes keys and punctuation: 71 bytes for
  // c, against the 39 used for ranking.
  const size_t c_bytes =
      full->json.size() - MarshalBoundedHealthSnapshot(1, 0, plugins, size - 1)->json.size();
  // A budget of size - c_bytes would fit after the first drop, so one byte less forces exactly one
  // more.
  EXPECT_EQ(kept(size - c_bytes - 1),
            std::make_pair(std::string("ab"), 2));  // equal size: the later one
  // The smallest form that still lists every entry, and so the last budget before the list is
  // emptied.
  auto bare = plugins;
  for (auto& p : bare) p.start_mode.clear(), p.provides.clear();
  const size_t bare_size = MarshalBoundedHealthSnapshot(1, 0, bare, 1 << 20)->json.size();
  EXPECT_EQ(kept(bare_size), std::make_pair(std::string(""), 4));  // on-demand last

  // One byte below that form empties the list. The count stays at 4, because all candidates were
  // cleared before giving up.
  auto closed = MarshalBoundedHealthSnapshot(1, 0, plugins, bare_size - 1);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->fail_closed);
  EXPECT_EQ(closed->degraded, 4);
  EXPECT_EQ(closed->json, R"({"generation":1,"observed_at_unix":0,"plugins":[]})");
}

class HealthPublishTest : public ::testing::Test {
 protected:
  // The subscription is made before a test publishes, so generation 1 is not missed. The receive
  // deadline turns a missing snapshot into a failure instead of a hang.
  void SetUp() override {
    bus::v1::Bus::Options options;
    options.address_prefix = bus::testing::UniquePrefix();
    bus_ = *bus::v1::Bus::NewBus(&config_, options);
    sub_ = *bus_->Subscribe(kHealthExchange, {kHealthTopic});
    ASSERT_FALSE(sub_->SetRecvDeadline(std::chrono::seconds(10)));
  }
  void TearDown() override {
    (void)sub_->Close();
    (void)bus_->Close();
  }
  // Returns the next snapshot in arrival order, after the checks that hold for each one. ASSERT
  // macros need a void function, so a failed receive is reported with EXPECT and yields a null
  // JSON value.
  nlohmann::json Next() {
    auto frame = sub_->Recv();
    EXPECT_TRUE(frame) << frame.error().Message();
    if (!frame) return nullptr;
    auto published = bus::v1::ParseFrame(*frame);
    EXPECT_TRUE(published);
    EXPECT_EQ(published->topic, kHealthTopic);
    EXPECT_EQ(published->envelope.source, "agent-core:plugin-runtime");
    EXPECT_LE(published->envelope.payload.size(), kHealthBudgetBytes);
    return nlohmann::json::parse(published->envelope.payload);
  }

  // The bus is given a pointer to this, so it is declared before bus_ and destroyed after it.
  bus::testing::StaticConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  core::BusSocketPtr sub_;
  testsupport::TempDir tmp_;
  core::FakeClock clock_;
};

// Each capability has 53 or 54 bytes, within the 64 allowed, so all 40 packages are trusted. Their
// capability text alone is about 17,000 bytes, far over 7168, while the bare entries need only
// some 79 bytes each, about 3,200 together, so the list itself must survive.
TEST_F(HealthPublishTest, ManyPluginsStayWithinTheBudgetAndWarn) {
  const std::string dir = tmp_ / "plugins";
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> caps;
    for (int k = 0; k < 8; ++k)
      caps.push_back("capability-" + std::to_string(i) + "-" + std::string(40, 'a' + k));
    Install(dir, Package("plugin-" + std::to_string(i), "1.0.0", i % 2 ? "on-demand" : "autostart",
                         caps));
  }
  bus::testing::ScopedLogCapture logs;
  // With a null instances callback the table counts as empty, and the entries come from the folder
  // alone.
  HealthSnapshotter snapshotter({dir, nullptr, bus_, &clock_}, logging::NewModuleLogger("test"));
  snapshotter.PublishHealthSnapshot();
  auto j = Next();
  EXPECT_EQ(j["generation"], 1);
  EXPECT_EQ(j["plugins"].size(), 40u) << "metadata goes before entries do";
  auto warn = logs->Find("runtime health snapshot exceeded aggregate metadata budget");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::kLevelWarn);
  EXPECT_EQ(warn[0].Text("budget_bytes"), "7168");
  EXPECT_EQ(warn[0].Text("reason"), "aggregate payload exceeded source budget");
  EXPECT_EQ(warn[0].Text("action"), "published deterministically degraded snapshot");
  EXPECT_GT(std::stoi(warn[0].Text("metadata_entries_degraded")), 0);
}

TEST_F(HealthPublishTest, TimerAndGenerations) {
  HealthSnapshotter snapshotter({tmp_ / "plugins", nullptr, bus_, &clock_},
                                logging::NewModuleLogger("test"));
  // Declared after the snapshotter, so its destructor requests the stop and joins before the
  // snapshotter goes away.
  std::jthread task([&](std::stop_token stop) { RunHealthPublisher(snapshotter, clock_, stop); });
  auto first = Next();
  EXPECT_EQ(first["generation"], 1);
  EXPECT_EQ(first["observed_at_unix"], 1700000000);
  EXPECT_EQ(first["plugins"], nlohmann::json::array());
  // Makes sure the task has finished its first round and sleeps, so the direct call below falls
  // between two ticks.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  snapshotter.PublishHealthSnapshot();  // a trigger between two ticks
  EXPECT_EQ(Next()["generation"], 2);
  // Reaches the first deadline exactly, start + 1 * 300 s. The extra publication did not move it,
  // but it did use a generation, so the tick gets 3.
  clock_.Advance(kHealthInterval);
  auto third = Next();
  EXPECT_EQ(third["generation"], 3);
  EXPECT_EQ(third["observed_at_unix"], 1700000300);
  EXPECT_EQ(snapshotter.Build().has_value(), true);
  EXPECT_EQ(snapshotter.LastGeneration(), 4u) << "a snapshot built and not published counts too";
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
