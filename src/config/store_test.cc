#include "config/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/defaults.h"
#include "config/main_file.h"
#include "config/testing/testing_util.h"

namespace kelmoria::config {
namespace {

using testing::TempRoot;
using testing::WriteFile;

std::string Text(const std::optional<Value>& v) {
  if (!v) return "<missing>";
  if (const std::string* s = v->IfString()) return *s;
  return "<" + std::string(v->TypeName()) + ">";
}

const Value& At(const Value::Map& m, const std::string& key) {
  static const Value missing;
  auto it = m.find(key);
  return it == m.end() ? missing : it->second;
}

class StoreTest : public ::testing::Test {
 protected:
  std::string MainPath() const { return root_ / "etc/kelmoria.conf"; }
  std::string OverridePath() const { return root_ / "etc/kelmoria-settings.conf"; }
  TempRoot root_;
};

TEST_F(StoreTest, DefaultsWithoutFiles) {
  ASSERT_FALSE(LoadAgent(MainPath()));
  EXPECT_TRUE(IsLoaded());
  EXPECT_EQ(Text(Get("agent.plugin_dir")), root_ / "files/Kelmoria-Agent/plugins");
  EXPECT_EQ(Text(Get("AGENT.Plugin_Dir")), root_ / "files/Kelmoria-Agent/plugins");
  EXPECT_EQ(Text(Get("database.db_file_path")),
            root_ / "data/Kelmoria-Agent/data/kelmoria_database.db");
  EXPECT_EQ(Text(Get("agent.config_file_path")), MainPath());
  EXPECT_EQ(Text(Get("agent.config_override_file_path")), OverridePath());
  EXPECT_EQ(Text(Get("agent.log_file_path")), root_ / "data/Kelmoria-Agent/logs/agent.log");
  EXPECT_EQ(Get("agent.heartbeat_interval_seconds"), Value(30));
  EXPECT_EQ(Get("agent.plugins"),
            Value(Value::List{"database", "api-gateway", "auditor", "monitoring"}));
  EXPECT_FALSE(Get("agent.no_such_key"));
}

TEST_F(StoreTest, MainFileLines) {
  WriteFile(MainPath(),
            "UEM_HOST = example\n"
            "uem_host = lower\n"
            "  spaced.key   =   a=b=c  \n"
            "keyalone\n"
            "# hash.comment = 1\n"
            "; semi.comment = 1\n"
            "[section]\n"
            "agent.heartbeat_interval_seconds = 45\r\n"
            "tab.escape = \"a\\tb\"\n"
            "single.one = 'x'\n"
            "single.two = 'ab'\n"
            "Mixed.Case = 1\n"
            "mixed.case = 2\n"
            "api_gateway.UEM_DEPLOYMENT_KEY = long\n"
            "UEM_DEPLOYMENT_KEY = short\n");
  ASSERT_FALSE(LoadAgent(MainPath()));
  struct Case {
    std::string key, want;
  } cases[] = {
      {"api_gateway.uem_host", "example"},
      {"API_GATEWAY.UEM_HOST", "example"},
      {"uem_host", "lower"},
      {"spaced.key", "a=b=c"},
      {"keyalone", "<missing>"},
      {"hash.comment", "<missing>"},
      {"semi.comment", "<missing>"},
      {"agent.heartbeat_interval_seconds", "45"},
      {"tab.escape", "a\tb"},
      {"single.one", "x"},
      {"single.two", "'ab'"},
      // Spellings of one key: the last line wins.
      {"mixed.case", "2"},
      {"api_gateway.uem_deployment_key", "short"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(Get(c.key)), c.want) << c.key;
}

TEST_F(StoreTest, LineLimitCountsTheLineEnding) {
  struct Case {
    size_t value_len;
    std::string ending;
    bool ok;
  } cases[] = {
      {kMaxLineBytes - 3, "\n", true},  // "k=" + value + "\n" is exactly 64 KiB
      {kMaxLineBytes - 4, "\r\n", true},
      {kMaxLineBytes - 2, "\n", false},
      {kMaxLineBytes - 3, "\r\n", false},
      {kMaxLineBytes - 2, "", true},  // a last line without ending
      {kMaxLineBytes - 1, "", false},
  };
  for (const Case& c : cases) {
    WriteFile(MainPath(), "first = 1\nk=" + std::string(c.value_len, 'v') + c.ending);
    core::Error err = LoadAgent(MainPath());
    if (c.ok) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(Text(Get("k")).size(), c.value_len);
    } else {
      EXPECT_EQ(err.Message(), "failed to load main config file '" + MainPath() +
                                   "': failed to parse config file '" + MainPath() +
                                   "' as INI: line 2 is longer than 65536 bytes");
      EXPECT_TRUE(err.Is(ErrLineTooLong()));
    }
  }
}

TEST_F(StoreTest, MainFileBeatsOverrideForTheSameKey) {
  WriteFile(MainPath(), "agent.heartbeat_interval_seconds = 45\n");
  WriteFile(OverridePath(),
            "[agent]\nheartbeat_interval_seconds = 50\nplugin_start_timeout_seconds = 90\n");
  ASSERT_FALSE(LoadAgent(MainPath()));
  EXPECT_EQ(Get("agent.heartbeat_interval_seconds"), Value("45"));
  EXPECT_EQ(Get("agent.plugin_start_timeout_seconds"), Value(90));
  EXPECT_EQ(Get("agent.rpc_default_timeout_seconds"), Value(10));
}

TEST_F(StoreTest, SectionReads) {
  // A main-file line is a flat entry, never part of the section.
  WriteFile(MainPath(), "logging.level = debug\n");
  ASSERT_FALSE(LoadAgent(MainPath()));
  EXPECT_EQ(Get("logging.level"), Value("debug"));
  EXPECT_EQ(At(*Get("logging")->IfMap(), "level"), Value("info"));

  // An override section comes back whole: defaults plus the file's values.
  WriteFile(MainPath(), "");
  WriteFile(OverridePath(), "[logging]\nlevel = \"debug\"\n");
  ASSERT_FALSE(LoadAgent(MainPath()));
  const Value::Map logging = *Get("logging")->IfMap();
  EXPECT_EQ(At(logging, "level"), Value("debug"));
  EXPECT_EQ(At(logging, "format"), Value("text"));
  EXPECT_EQ(At(logging, "add_source"), Value(false));
  ASSERT_NE(At(logging, "outputs").IfList(), nullptr);
  EXPECT_EQ(Get("logging.components"), Value(Value::Map{}));
  const Value::Map power = *Get("power_events")->IfMap();
  EXPECT_EQ(power.size(), 6u);
  EXPECT_EQ(Get("power_events.screen_off.stop_plugins"), Value(false));
  EXPECT_EQ(Get("power_events.sleep.keep_running_plugins"), Value(Value::List{}));
}

TEST_F(StoreTest, OverrideValuesKeepTheirTomlTypes) {
  WriteFile(OverridePath(),
            "[Agent]\nPlugin_Start_Timeout_Seconds = 90\n"
            "[extra]\nratio = 0.5\nflag = true\nwhen = 1979-05-27T07:32:00Z\nday = 1979-05-27\n"
            "names = [\"a\", 1]\nquoted = '\"inner\"'\n"
            "[extra.nested]\nk = \"v\"\n");
  ASSERT_FALSE(LoadAgent(MainPath()));
  EXPECT_EQ(Get("agent.plugin_start_timeout_seconds"), Value(90));
  EXPECT_EQ(Get("extra.ratio"), Value(0.5));
  EXPECT_EQ(Get("extra.flag"), Value(true));
  EXPECT_EQ(Get("extra.when")->IfDateTime()->ToString(), "1979-05-27T07:32:00Z");
  EXPECT_EQ(Get("extra.day")->IfDateTime()->ToString(), "1979-05-27");
  EXPECT_EQ(Get("extra.names"), Value(Value::List{"a", 1}));
  EXPECT_EQ(Get("extra.quoted"), Value("inner"));
  EXPECT_EQ(Get("extra.nested.k"), Value("v"));
}

TEST_F(StoreTest, LoadFailures) {
  // A bad override fails the load; what was merged before stays, the
  // loaded flag stays as it was, nothing is recorded.
  WriteFile(MainPath(), "a = 1\n");
  WriteFile(OverridePath(), "[logging\n");
  ASSERT_FALSE(LoadAgent(root_ / "ok.conf"));
  core::Error err = LoadAgent(MainPath());
  const std::string prefix = "failed to load override config file '" + OverridePath() +
                             "': failed to read config file '" + OverridePath() + "' as TOML: ";
  EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();
  EXPECT_GT(err.Message().size(), prefix.size());
  EXPECT_TRUE(IsLoaded());
  EXPECT_EQ(Get("a"), Value("1"));
  EXPECT_EQ(Get("agent.config_file_path"), Value(DefaultConfigPath()));
  EXPECT_FALSE(Get("agent.config_override_file_path"));

  // A main path that cannot be read as a file.
  std::filesystem::create_directories(root_ / "dir.conf");
  err = LoadAgent(root_ / "dir.conf");
  EXPECT_EQ(err.Message(), "failed to load main config file '" + (root_ / "dir.conf") +
                               "': failed to parse config file '" + (root_ / "dir.conf") +
#ifdef _WIN32
                               // Windows refuses to open a folder as a file at all.
                               "' as INI: open " + (root_ / "dir.conf") + ": permission denied");
#else
                               "' as INI: read " + (root_ / "dir.conf") + ": is a directory");
#endif
}

TEST_F(StoreTest, MissingMainFile) {
  const std::string given = root_ / "etc/../missing/./kelmoria.conf";
  const std::string abs = root_ / "missing/kelmoria.conf";
  EXPECT_EQ(Load(given).Message(), "config file '" + abs + "' not found");
  ASSERT_FALSE(LoadAgent(given));
  EXPECT_EQ(Get("agent.config_file_path"), Value(abs));
  EXPECT_EQ(Get("agent.config_override_file_path"),
            Value(root_ / "missing/kelmoria-settings.conf"));

  // Load records only the main path.
  WriteFile(MainPath(), "");
  ASSERT_FALSE(Load(MainPath()));
  EXPECT_EQ(Get("agent.config_file_path"), Value(MainPath()));
  EXPECT_FALSE(Get("agent.config_override_file_path"));
  EXPECT_FALSE(Get("agent.log_file_path"));
}

TEST_F(StoreTest, SetAndDelete) {
  WriteFile(MainPath(), "from.file = x\n");
  ASSERT_FALSE(LoadAgent(MainPath()));
  ASSERT_FALSE(Set("Agent.Heartbeat_Interval_Seconds", Value(45)));
  EXPECT_EQ(Get("agent.heartbeat_interval_seconds"), Value(45));
  ASSERT_FALSE(Delete("agent.heartbeat_interval_seconds"));
  EXPECT_EQ(Get("agent.heartbeat_interval_seconds"), Value(30));
  // Other values survive a delete, wherever they came from.
  EXPECT_EQ(Get("from.file"), Value("x"));
  EXPECT_EQ(Get("agent.config_file_path"), Value(MainPath()));

  struct Case {
    std::string key, want;
  } failures[] = {
      {"no_such_key", "config key 'no_such_key' not found"},
      {"agent.no_such_key", "config key 'agent.no_such_key' not found"},
      {"nothing.here.either", "config key 'nothing.here.either' not found"},
      {"agent.plugin_dir.deeper",
       "cannot delete value: intermediate key 'plugin_dir' in path 'agent.plugin_dir.deeper' is "
       "not a map"},
  };
  for (const Case& c : failures) EXPECT_EQ(Delete(c.key).Message(), c.want);
  // Only a default: succeeds and nothing changes.
  EXPECT_FALSE(Delete("agent.rpc_default_timeout_seconds"));
  EXPECT_EQ(Get("agent.rpc_default_timeout_seconds"), Value(10));
}

TEST_F(StoreTest, SetSectionsAndSnapshots) {
  ASSERT_FALSE(LoadAgent(MainPath()));
  ASSERT_FALSE(Set("Custom", Value(Value::Map{{"Inner", Value(Value::Map{{"Key", "v"}})}})));
  EXPECT_EQ(Get("custom.inner.key"), Value("v"));
  const std::optional<Value> before = Get("custom");
  ASSERT_FALSE(Set("custom.inner.other", Value(1)));
  // What an earlier Get returned does not change under its holder.
  EXPECT_EQ(before, Value(Value::Map{{"inner", Value(Value::Map{{"key", "v"}})}}));
  EXPECT_EQ(Get("custom.inner.other"), Value(1));
  // A non-map on the way is replaced by a section.
  ASSERT_FALSE(Set("agent.plugin_dir.sub", Value("s")));
  EXPECT_EQ(Get("agent.plugin_dir.sub"), Value("s"));
  // An absent value is not held: the default shows through.
  ASSERT_FALSE(Set("agent.rpc_default_timeout_seconds", Value()));
  EXPECT_EQ(Get("agent.rpc_default_timeout_seconds"), Value(10));
  ASSERT_FALSE(SetAgentVersion("1.2.3"));
  EXPECT_EQ(Get("agent.version"), Value("1.2.3"));
}

TEST_F(StoreTest, ReadersRunBesideWriters) {
  ASSERT_FALSE(LoadAgent(MainPath()));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = Get("agent.heartbeat_interval_seconds");
        if (!v || (*v != Value(30) && *v != Value(45))) bad.fetch_add(1);
        auto section = Get("agent");
        if (!section || section->IfMap() == nullptr) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(Set("agent.heartbeat_interval_seconds", Value(45)));
    ASSERT_FALSE(Delete("agent.heartbeat_interval_seconds"));
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kelmoria::config
