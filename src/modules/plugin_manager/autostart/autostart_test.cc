// Resolution of the installed roster and the installed-closure check, over
// real plugin folders in a temporary directory.
#include "modules/plugin_manager/autostart/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "buildinfo/platform_key.h"
#include "bus/testing/bus_test_support.h"
#include "packagestore/version.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_manager {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made first, so a test can name a file in a plugin folder that does
// not exist yet. An existing file is replaced, which is how tests spoil a manifest or pointer that
// Install has already written.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so the file is flushed and closed before Write returns and the code
  // under test reads the full text.
  std::ofstream(path, std::ios::binary) << text;
}

// Describes one version folder for Install to put on disk. The defaults give a plugin that
// resolves, so a test changes just the property it is about. The setters return the object itself,
// so they chain on a temporary inside the Install call.
struct Installed {
  explicit Installed(std::string n) : name(std::move(n)) {}
  Installed& Version(std::string v) {
    version = std::move(v);
    return *this;
  }
  Installed& Requires(std::string r) {
    requires_list = std::move(r);
    return *this;
  }
  Installed& Provides(std::string p) {
    provides = std::move(p);
    return *this;
  }
  Installed& StartMode(std::string m) {
    start_mode = std::move(m);
    return *this;
  }
  Installed& ManifestName(std::string n) {
    manifest_name = std::move(n);
    return *this;
  }
  Installed& Incomplete() {
    complete = false;
    return *this;
  }
  Installed& NoPointer() {
    pointer = false;
    return *this;
  }

  std::string name;
  std::string version = "1.0.0";
  // Goes into the manifest as it stands, so it brings its own brackets, as in "[database]";
  // `provides` gets its brackets from Install.
  std::string requires_list = "[]";
  std::string provides;  // empty: the plugin's own name
  std::string start_mode = "autostart";
  std::string manifest_name;  // empty: `name`
  bool complete = true;
  // When false, Install writes no pointer, but one left by an earlier Install of the same name
  // stays.
  bool pointer = true;
};

// Calls with the same name and different versions add sibling folders, and the last call that
// writes a pointer decides the active version.
void Install(const std::string& plugin_dir, const Installed& p) {
  const std::string dir = plugin_dir + "/" + p.name + "/" + p.version;
  // The folder is named after `name` while the manifest may carry `manifest_name`, which is what
  // produces an identity mismatch. The platform is the build's own key, so the manifest is not
  // tied to one machine type.
  Write(dir + "/manifest.yaml",
        "schema_version: 2\nplugin_name: " + (p.manifest_name.empty() ? p.name : p.manifest_name) +
            "\nplugin_version: " + p.version + "\nplatform: " +
            std::string(buildinfo::PlatformKey()) + "\nstart_mode: " + p.start_mode +
            "\nentrypoint: plugin\nprovides: [" + (p.provides.empty() ? p.name : p.provides) +
            "]\nrequires: " + p.requires_list + "\nfiles:\n  - {name: plugin, role: entrypoint}\n");
  Write(dir + "/plugin", "#!/bin/sh\n");
  if (p.complete) Write(dir + "/install.complete", "");
  if (p.pointer) Write(plugin_dir + "/" + p.name + "/active.version", p.version + "\n");
}

// Each test gets a fresh directory and log capture. Every log() call makes a new Logger over the
// same handler, so lines from all calls within a test add up in `logs_`.
class AutostartResolutionTest : public ::testing::Test {
 protected:
  logging::Logger log() { return logging::Logger(logs_); }
  std::string Dir() const { return dir_.path().string(); }

  testsupport::TempDir dir_{"autostart"};
  std::shared_ptr<bus::testing::CaptureHandler> logs_ =
      std::make_shared<bus::testing::CaptureHandler>();
};

// Ten names go through one call: three resolve and seven fail, which also shows that one plugin's
// failure does not stop the others.
TEST_F(AutostartResolutionTest, EachRosterPluginResolvesOrFailsWithItsReason) {
  Install(Dir(), Installed("good"));
  Install(Dir(), Installed("halfway").Incomplete());
  Install(Dir(), Installed("ondemand").StartMode("on-demand"));
  Install(Dir(), Installed("imposter").ManifestName("other"));
  Install(Dir(), Installed("broken"));
  // Replaces the valid manifest with an unclosed YAML list. The marker and the pointer stay good,
  // so the failure comes from the manifest alone.
  Write(Dir() + "/broken/1.0.0/manifest.yaml", "plugin_name: [\n");
  // No pointer at all, and a pointer whose value would leave the folder:
  // both recover the newest complete version and write it back.
  Install(Dir(), Installed("lost").Version("1.0.0").NoPointer());
  // A second complete version next to 1.0.0, so recovery has to choose, and 1.2.0 is the expected
  // choice.
  Install(Dir(), Installed("lost").Version("1.2.0").NoPointer());
  Install(Dir(), Installed("escaping"));
  // The path leads to a real, complete version of another plugin, so following it would find
  // something. The expected 1.0.0 comes from the plugin's own folder.
  Write(Dir() + "/escaping/active.version", "../../good/1.0.0");
  // A folder without versions fails with a different text than "absent", which has no folder at
  // all.
  fs::create_directories(Dir() + "/empty");

  const std::vector<std::string> roster = {"good", "halfway",  "ondemand", "imposter", "broken",
                                           "lost", "escaping", "empty",    "absent",   "../good"};
  Resolution r = ResolvePluginsToStart(Dir(), roster, log());

  ASSERT_EQ(r.resolved.size(), 3u);
  EXPECT_EQ(r.resolved.at("good").version, "1.0.0");
  EXPECT_EQ(r.resolved.at("good").executable_path, Dir() + "/good/1.0.0/plugin");
  ASSERT_TRUE(r.resolved.at("good").manifest);
  EXPECT_EQ(r.resolved.at("lost").version, "1.2.0");
  // Read back from disk, to show that the recovered version was stored and not just returned.
  EXPECT_EQ(*packagestore::ReadVersionPointer(Dir() + "/lost", "active.version"), "1.2.0");
  EXPECT_EQ(r.resolved.at("escaping").version, "1.0.0");
  EXPECT_EQ(*packagestore::ReadVersionPointer(Dir() + "/escaping", "active.version"), "1.0.0");

  struct Want {
    std::string plugin;
    std::string text;  // the whole text, or its beginning when `prefix`
    // Set where the text goes on with a parser message or a path, which the test does not pin
    // down.
    bool prefix = false;
  };
  const std::vector<Want> wants = {
      {"halfway", "install incomplete (missing install.complete marker)"},
      {"ondemand",
       R"(manifest is not autostart-admissible: plugin "ondemand" start_mode "on-demand" is not autostart)"},
      {"imposter", "manifest identity mismatch: got other/1.0.0"},
      {"broken", "manifest missing or invalid: parse manifest YAML: ", true},
      {"empty", "no installed version found: no complete version directories found in ", true},
      {"absent", "no installed version found: read plugin dir: ", true},
      {"../good", R"(invalid plugin name "../good")"},
  };
  EXPECT_EQ(r.failed.size(), wants.size());
  for (const auto& w : wants) {
    SCOPED_TRACE(w.plugin);
    ASSERT_TRUE(r.failed.contains(w.plugin));
    const std::string& got = r.failed.at(w.plugin).Message();
    if (w.prefix) {
      EXPECT_EQ(got.substr(0, w.text.size()), w.text) << got;
    } else {
      EXPECT_EQ(got, w.text);
    }
  }
  // Two pointers were recovered above, and neither write may have failed.
  EXPECT_EQ(logs_->Count("recovered plugin version pointer not written"), 0u);
}

TEST_F(AutostartResolutionTest, ARecoveredPointerThatCannotBeWrittenIsStillUsed) {
  Install(Dir(), Installed("lost").NoPointer());
  // A folder where the pointer's temporary file would go makes the write fail.
  fs::create_directories(Dir() + "/lost/active.version.tmp/x");
  Resolution r = ResolvePluginsToStart(Dir(), {"lost"}, log());
  ASSERT_TRUE(r.resolved.contains("lost"));
  EXPECT_EQ(r.resolved.at("lost").version, "1.0.0");
  auto lines = logs_->Find("recovered plugin version pointer not written");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text("plugin"), "lost");
  // One degradation gives two log lines, the message and its details, and both are checked.
  EXPECT_EQ(logs_->Count("recovered plugin version pointer failure details"), 1u);
}

TEST_F(AutostartResolutionTest, TheInstalledClosureIsAllOrNothing) {
  Install(Dir(), Installed("database"));
  Install(Dir(), Installed("gateway").Requires("[database]"));
  // Installed for all cases but harmless until the roster names it: the valid roster below leaves
  // it out and sees no conflict.
  Install(Dir(), Installed("twin").Provides("database"));

  auto ok = ValidateInstalledAutostartClosure(Dir(), {"gateway", "database"}, log());
  ASSERT_TRUE(ok) << ok.error().Message();
  // The roster names gateway first; the order is turned round because gateway requires database.
  EXPECT_EQ(ok->order, (std::vector<std::string>{"database", "gateway"}));

  struct Case {
    std::vector<std::string> roster;
    std::string error;
  };
  // All cases share the same installed folders, so the roster alone causes each error. With
  // {"gateway"}, database is installed but not listed, and so does not meet the requirement.
  const std::vector<Case> cases = {
      {{"database", "database"}, "resolved 1 of 2 configured autostart plugins"},
      {{"absent", "database"},
       "running plugin dependency graph for absent: no installed version found: "},
      {{"gateway"},
       "running plugin dependency graph for gateway: requires capability 'database' but no plugin "
       "provides it"},
      {{"database", "twin"},
       "running plugin dependency graph for database: capability conflict: 'database' provided by "
       "multiple plugins: [database twin]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = ValidateInstalledAutostartClosure(Dir(), c.roster, log());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error) << r.error().Message();
  }
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
