// Runs in a process of its own: the loaded flag is never cleared, so the
// behaviour before the first load can only be seen in a fresh process.
#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/store.h"
#include "config/testing/testing_util.h"
#include "config/writers.h"

namespace kelmoria::config {
namespace {

using testing::TempRoot;
using testing::WriteFile;

TEST(BeforeTheFirstLoadTest, NothingIsFoundAndNothingChanges) {
  TempRoot root;
  const std::string main = root / "kelmoria.conf";
  EXPECT_FALSE(IsLoaded());
  EXPECT_FALSE(Get("agent.plugin_dir"));

  const core::Error failures[] = {
      Set("a", Value(1)),
      Delete("agent.plugin_dir"),
      SaveMainConfig(main, {"a"}),
      SetOverrideSetting("logging", "level", "debug"),
  };
  for (const core::Error& err : failures) {
    EXPECT_EQ(err.Message(), "config not loaded - call Load() first");
    EXPECT_TRUE(err.Is(ErrNotLoaded()));
  }
  EXPECT_FALSE(std::filesystem::exists(main));

  // Only the three time settings of the defaults.
  const AgentConfig settings = GetAgentConfig();
  EXPECT_EQ(settings.GetHeartbeatIntervalSeconds(), 30);
  EXPECT_EQ(settings.GetPluginStartTimeoutSeconds(), 60);
  EXPECT_EQ(settings.GetRpcDefaultTimeoutSeconds(), 10);
  EXPECT_EQ(settings.GetPluginDir(), "");
  EXPECT_TRUE(settings.GetPlugins().empty());
  EXPECT_EQ(settings.GetConfigFilePath(), "");
  EXPECT_EQ(settings.logging, nullptr);
  const logging::Config log = settings.GetLoggingConfig();
  ASSERT_EQ(log.outputs.size(), 1u);
  EXPECT_EQ(log.outputs[0].type, "stderr");
  EXPECT_EQ(log.level, "info");
  EXPECT_EQ(log.mute_attrs, 0);

  // The main-file delete needs no load.
  WriteFile(main, "a = 1\nb = 2\n");
  ASSERT_FALSE(DeleteMainConfigKeys(main, {"a"}));
  EXPECT_EQ(testing::ReadFile(main), "b = 2\n");

  // A failed load leaves the flag as it was.
  WriteFile(root / "kelmoria-settings.conf", "not toml");
  EXPECT_TRUE(LoadAgent(main));
  EXPECT_FALSE(IsLoaded());
  EXPECT_FALSE(Get("b"));

  std::filesystem::remove(root / "kelmoria-settings.conf");
  ASSERT_FALSE(LoadAgent(main));
  EXPECT_TRUE(IsLoaded());
  EXPECT_EQ(Get("b"), Value("2"));
}

}  // namespace
}  // namespace kelmoria::config
