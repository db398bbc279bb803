#include "modules/plugin_manager/settings/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bus/v1/bus.h"
#include "config/settings.h"
#include "config/store.h"
#include "config/testing/testing_util.h"
#include "modules/config/config_module.h"
#include "testsupport/log_capture.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

std::string AttrText(const testsupport::LogEntry& entry, const std::string& key) {
  for (const auto& attr : entry.attrs) {
    if (attr.key != key) continue;
    logging::Value v = attr.value.Resolve();
    if (v.kind() == logging::Value::Kind::kDuration)
      return std::to_string(v.AsDuration().count()) + "ns";
    return testsupport::ScalarText(v).value_or("?");
  }
  return "";
}

// Settings read through the real configuration service on a real bus.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Load("");
    settings_ = std::make_shared<kelmoria::config::AgentConfig>(kelmoria::config::GetAgentConfig());
    bus::v1::Bus::Options opts;
    opts.address_prefix = "inproc://plugin-manager-settings-test/";
    auto b = bus::v1::Bus::NewBus(settings_.get(), opts);
    ASSERT_TRUE(b);
    bus_ = *b;
    ASSERT_FALSE(service_.StartWithVersion(core::Context(), service_.Name(), bus_, settings_,
                                           nullptr, "1.0.0"));
    agent_.plugins = {"database", "auditor"};
  }
  void TearDown() override {
    (void)service_.Stop();
    (void)bus_->Close();
  }
  void Load(const std::string& lines) {
    kelmoria::config::testing::WriteFile(root_ / "etc/kelmoria.conf",
                                         "agent.plugin_dir = /srv/plugins\n" + lines);
    ASSERT_FALSE(kelmoria::config::LoadAgent(root_ / "etc/kelmoria.conf"));
  }
  SettingsReader Reader(core::Context ctx = core::Context()) const {
    return SettingsReader(std::move(ctx), bus_,
                          logging::NewModuleLogger("agent-core:plugin-manager"));
  }

  kelmoria::config::testing::TempRoot root_;
  std::shared_ptr<kelmoria::config::AgentConfig> settings_;
  kelmoria::config::AgentConfig agent_;  // the roster handed to Read
  std::shared_ptr<core::MessageBus> bus_;
  modules::config::ConfigServiceModule service_;
};

TEST_F(SettingsTest, ValuesDefaultsAndFallbacks) {
  const struct {
    const char* name;
    const char* conf;
    nanoseconds interval;
    nanoseconds after;
    UpgradeBehavior behavior;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  } cases[] = {
      {"nothing set",
       "",
       24h,
       300s,
       UpgradeBehavior::kUpgrade,
       {"plugin check interval configured", "plugin upgrade after start delay configured",
        "config value not found"},
       {"plugin manager duration defaulted", "invalid upgrade before start value, using default"}},
      {"skip",
       "agent.plugin_check_interval = skip\nagent.plugin_upgrade_after_start = skip\n",
       0ns,
       0ns,
       UpgradeBehavior::kUpgrade,
       {"plugin check interval explicitly disabled",
        "plugin upgrade after start delay explicitly disabled"},
       {"plugin manager duration defaulted", "plugin check interval configured"}},
      {"zero",
       "agent.plugin_check_interval = 0s\nagent.plugin_upgrade_after_start = 0\n",
       0ns,
       0ns,
       UpgradeBehavior::kUpgrade,
       {"plugin check interval configured"},
       {"plugin manager duration defaulted", "plugin check interval explicitly disabled"}},
      {"negative",
       "agent.plugin_check_interval = -1h\nagent.plugin_upgrade_after_start = -5m\n",
       24h,
       300s,
       UpgradeBehavior::kUpgrade,
       {"plugin manager duration defaulted"},
       {"plugin manager duration parse failure details"}},
      {"number without unit",
       "agent.plugin_check_interval = 10\nagent.plugin_upgrade_after_start = 300\n",
       24h,
       300s,
       UpgradeBehavior::kUpgrade,
       {"plugin manager duration defaulted", "plugin manager duration parse failure details"},
       {}},
      {"compound durations",
       "agent.plugin_check_interval = 1h30m\nagent.plugin_upgrade_after_start = 1.5m\n",
       90min,
       90s,
       UpgradeBehavior::kUpgrade,
       {},
       {"plugin manager duration defaulted"}},
      {"behaviour in capitals",
       "agent.plugin_upgrade_before_start = Upgrade\n",
       24h,
       300s,
       UpgradeBehavior::kUpgrade,
       {"invalid upgrade before start value, using default"},
       {}},
      {"missed",
       "agent.plugin_upgrade_before_start = missed\n",
       24h,
       300s,
       UpgradeBehavior::kMissed,
       {},
       {"invalid upgrade before start value, using default"}},
      {"skip at start-up",
       "agent.plugin_upgrade_before_start = skip\n",
       24h,
       300s,
       UpgradeBehavior::kSkip,
       {},
       {"invalid upgrade before start value, using default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.conf);
    testsupport::ScopedLogCapture<> logs;
    auto got = Reader().Read(agent_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->plugins, agent_.plugins);
    EXPECT_EQ(got->plugin_dir, "/srv/plugins");
    EXPECT_EQ(got->manifest_url, kDefaultManifestUrl);
    EXPECT_EQ(got->check_interval, c.interval);
    EXPECT_EQ(got->upgrade_after_start, c.after);
    EXPECT_EQ(got->upgrade_before_start, c.behavior);
    for (const auto& m : c.logged) EXPECT_GT(logs->Count(m), 0u) << m;
    for (const auto& m : c.not_logged) EXPECT_EQ(logs->Count(m), 0u) << m;
  }
}

TEST_F(SettingsTest, DefaultedDurationNamesSettingValueAndParseError) {
  Load(
      "agent.plugin_check_interval = 10\n"
      "agent.plugin_manifest_url = https://reader:s3cret@repo.test/idx.yaml?token=t0k3n\n");
  testsupport::ScopedLogCapture<> logs;
  auto got = Reader().Read(agent_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->manifest_url, "https://reader:s3cret@repo.test/idx.yaml?token=t0k3n");
  // Neither the password nor the query token reaches the log.
  size_t url_lines = 0;
  for (const auto& e : logs->Find("config value retrieved")) {
    if (AttrText(e, "config_key") != kManifestUrlKey) continue;
    ++url_lines;
    EXPECT_EQ(AttrText(e, "value"), "https://REDACTED:REDACTED@repo.test/idx.yaml?REDACTED");
  }
  EXPECT_EQ(url_lines, 1u);
  auto warn = logs->Find("plugin manager duration defaulted");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::kLevelWarn);
  EXPECT_EQ(AttrText(warn[0], "reason"), "configured duration is invalid or negative");
  EXPECT_EQ(AttrText(warn[0], "action"),
            "safe default applied; configure a valid non-negative duration");
  EXPECT_EQ(AttrText(warn[0], "setting"), "plugin check interval");
  EXPECT_EQ(AttrText(warn[0], "configured"), "10");
  EXPECT_EQ(AttrText(warn[0], "default"), "24h");
  auto detail = logs->Find("plugin manager duration parse failure details");
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(AttrText(detail[0], "error"), R"(missing unit in duration "10")");
  auto configured = logs->Find("plugin check interval configured");
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(AttrText(configured[0], "value"), "86400000000000ns");
}

TEST_F(SettingsTest, RosterAndPluginDirectoryAreRequired) {
  testsupport::ScopedLogCapture<> logs;
  kelmoria::config::AgentConfig empty;
  auto got = Reader().Read(empty);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no plugins configured (check config system)");
  EXPECT_EQ(logs->Count("config value retrieved") + logs->Count("config value not found"), 0u);

  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  got = Reader(ctx).Read(agent_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(
      "failed to get plugin directory: config get request failed for key 'agent.plugin_dir': "))
      << got.error().Message();
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
