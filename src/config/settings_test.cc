/*
 * Checks the built-in defaults, the reading of settings from the store, and the converters behind
 * it. The defaults are flattened to dotted paths and compared as whole maps. The store tests write
 * configuration files into a temporary root, load them and build a record, while the converter and
 * logging-section tests pass values in directly. Most of them also capture log output, because a
 * refused value shows itself only by the value that stands in its place and by the line logged
 * about it. Expected log lines are counted as well as compared, so an extra warning fails a test
 * too.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "config/defaults.h"
#include "config/store.h"
#include "config/testing/testing_util.h"

namespace kelmoria::config {
namespace {

using testing::Captured;
using testing::LogCapture;
using testing::TempRoot;
using testing::WriteFile;

// Every leaf under its dotted path; an empty map is a leaf too.
void Flatten(const Value::Map& map, const std::string& prefix, std::map<std::string, Value>* out) {
  // Descends with the path built so far: "plugin_dir" inside "agent" is stored as
  // "agent.plugin_dir". Entries are added to `*out`, which is not cleared first.
  for (const auto& [key, value] : map) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    const Value::Map* sub = value.IfMap();
    // Without the second condition an empty map would leave no trace in the result, and
    // "logging.components" could not be checked.
    if (sub != nullptr && !sub->empty()) {
      Flatten(*sub, path, out);
    } else {
      (*out)[path] = value;
    }
  }
}

// The table expects literal Windows paths. Lists are leaves for Flatten, so "logging.outputs" is
// compared as one nested value.
TEST(DefaultsTest, WindowsDefaultsTable) {
  std::map<std::string, Value> got;
  Flatten(GetOSDefaults(platform::WindowsAppFolders()), "", &got);
  // A typed empty list, so that the table asks for a list and not for a null or an empty map.
  const Value::List no_plugins;
  const std::map<std::string, Value> want = {
      {"agent.plugin_dir", Value("C:\\Program Files\\Kelmoria-Agent\\plugins")},
      {"agent.heartbeat_interval_seconds", Value(30)},
      {"agent.plugin_start_timeout_seconds", Value(60)},
      {"agent.rpc_default_timeout_seconds", Value(10)},
      {"agent.plugins", Value(Value::List{"database", "api-gateway", "auditor", "monitoring"})},
      {"agent.config_file_path", Value("C:\\ProgramData\\Kelmoria-Agent\\kelmoria.conf")},
      {"database.db_file_path",
       Value("C:\\ProgramData\\Kelmoria-Agent\\data\\kelmoria_database.db")},
      {"logging.level", Value("info")},
      {"logging.format", Value("text")},
      {"logging.add_source", Value(false)},
      {"logging.outputs",
       Value(Value::List{Value(Value::Map{
           {"type", "file"},
           {"config", Value(Value::Map{
                          {"path", "C:\\ProgramData\\Kelmoria-Agent\\logs\\agent.log"},
                          {"max_size", 100},
                          {"max_age", 7},
                          {"max_files", 3},
                          {"compress", true},
                      })},
       })})},
      {"logging.components", Value(Value::Map{})},
      {"power_events.sleep.keep_running_plugins", Value(no_plugins)},
      {"power_events.sleep.stop_plugins", Value(true)},
      {"power_events.sleep.notify_backend", Value(true)},
      {"power_events.suspend.keep_running_plugins", Value(no_plugins)},
      {"power_events.suspend.stop_plugins", Value(true)},
      {"power_events.suspend.notify_backend", Value(true)},
      {"power_events.hibernate.keep_running_plugins", Value(no_plugins)},
      {"power_events.hibernate.stop_plugins", Value(true)},
      {"power_events.hibernate.notify_backend", Value(true)},
      {"power_events.resume.notify_backend", Value(true)},
      {"power_events.screen_off.stop_plugins", Value(false)},
      {"power_events.screen_off.notify_backend", Value(true)},
      {"power_events.screen_on.notify_backend", Value(true)},
  };
  // Comparing whole maps catches both directions: a default that is missing and one that was added
  // without a row here.
  EXPECT_EQ(got, want);

  // The common step has the relative plugin folder and no platform paths.
  std::map<std::string, Value> common;
  Flatten(GetCommonDefaults(), "", &common);
  // operator[] inserts a null value for an absent key, which then fails the comparison. The two
  // absence checks use contains() because operator[] would create the very entry they look for.
  EXPECT_EQ(common["agent.plugin_dir"], Value("./plugins"));
  EXPECT_FALSE(common.contains("agent.config_file_path"));
  EXPECT_FALSE(common.contains("database.db_file_path"));
}

TEST(DefaultsTest, HostPathsFollowTheEnvironment) {
  // Comes first because the default paths are expected below this root, under "data" and "files".
  TempRoot root;
  EXPECT_EQ(DefaultConfigPath(), root / "data/Kelmoria-Agent/kelmoria.conf");
  std::map<std::string, Value> got;
  Flatten(GetDefaults(), "", &got);
  EXPECT_EQ(got["agent.plugin_dir"], Value(root / "files/Kelmoria-Agent/plugins"));
  EXPECT_EQ(got["database.db_file_path"],
            Value(root / "data/Kelmoria-Agent/data/kelmoria_database.db"));
}

std::vector<Captured> Warnings(LogCapture& capture) {
  std::vector<Captured> out;
  // Take() hands over the captured lines, so the kept ones can be moved out. Lines below the
  // warning level are dropped, which lets a test ignore informational output.
  for (Captured& c : capture.Take()) {
    if (c.level >= logging::kLevelWarn) out.push_back(std::move(c));
  }
  return out;
}

TEST(GetAgentConfigTest, DefaultsWithEmptyFiles) {
  TempRoot root;
  WriteFile(root / "kelmoria.conf", "");
  // A true result means failure, so this asserts that the load succeeded before anything is read
  // back.
  ASSERT_FALSE(LoadAgent(root / "kelmoria.conf"));
  const AgentConfig c = GetAgentConfig();
  EXPECT_EQ(c.GetPluginDir(), root / "files/Kelmoria-Agent/plugins");
  EXPECT_EQ(c.GetHeartbeatIntervalSeconds(), 30);
  EXPECT_EQ(c.GetPluginStartTimeoutSeconds(), 60);
  EXPECT_EQ(c.GetRpcDefaultTimeoutSeconds(), 10);
  // With an empty main file the roster still arrives through the store, since GetAgentConfig
  // applies no default of its own to it.
  EXPECT_EQ(c.GetPlugins(), FallbackAutostartPlugins());
  // The path is that of the loaded file, not the default path below the "data" folder.
  EXPECT_EQ(c.GetConfigFilePath(), root / "kelmoria.conf");
  const logging::Config log = c.GetLoggingConfig();
  EXPECT_EQ(log.level, "info");
  EXPECT_EQ(log.format, "text");
  EXPECT_FALSE(log.add_source);
  // This value and debug_show_all are not in the defaults table above; they come from the starting
  // values in ParseLoggingConfig.
  EXPECT_EQ(log.mute_attrs, 1);
  EXPECT_EQ(log.debug_show_all, 0);
  EXPECT_FALSE(log.enable_forwarding);
  EXPECT_TRUE(log.components.empty());
  // Must stop the test on a mismatch, since the lines below index the first output.
  ASSERT_EQ(log.outputs.size(), 1u);
  EXPECT_EQ(log.outputs[0].type, "file");
  EXPECT_EQ(log.outputs[0].config.at("path").AsString(),
            root / "data/Kelmoria-Agent/logs/agent.log");
  EXPECT_EQ(log.outputs[0].config.at("max_size").AsInt64(), 100);
  EXPECT_TRUE(log.outputs[0].config.at("compress").AsBool());
}

TEST(GetAgentConfigTest, SettingsFromTheStore) {
  struct Case {
    std::string name, main, override_text;
    // When present, this is stored after loading, which allows a real list: values from the main
    // file arrive as text.
    std::optional<Value> plugins_set;
    int heartbeat;
    std::vector<std::string> plugins;
    // `warned_attr` names the attribute that differs between the two refusals: "value" for
    // unparsable text, "type" for an unsupported kind.
    std::string warning = "", warned_attr = "", warned_value = "";  // warning "" : none
  };
  const std::vector<std::string> defaults = FallbackAutostartPlugins();
  // The heartbeat expectation is 30 both when the key is absent and when it is refused; only the
  // warning tells the two apart. In the override file 45.0 is a floating-point value and so is
  // refused by kind, while "45s" from the main file is refused as text. A roster given as text
  // yields no plugins rather than the default ones.
  const Case cases[] = {
      {"blanks around a number", "agent.heartbeat_interval_seconds =  45 \n", "", std::nullopt, 45,
       defaults},
      {"negative text", "agent.heartbeat_interval_seconds = -5\n", "", std::nullopt, -5, defaults},
      {"not a number", "agent.heartbeat_interval_seconds = 45s\n", "", std::nullopt, 30, defaults,
       "config value is not a valid integer; default retained", "value", "45s"},
      {"floating point from the override", "", "[agent]\nheartbeat_interval_seconds = 45.0\n",
       std::nullopt, 30, defaults,
       "config value has unexpected type for integer field, keeping default", "type", "float64"},
      {"roster as text", "agent.plugins = database\n", "", std::nullopt, 30, {}},
      {"roster set later",
       "agent.plugins = database\n",
       "",
       Value(Value::List{"a", 1, "b"}),
       30,
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps one case's override file out of the next.
    TempRoot root;
    WriteFile(root / "kelmoria.conf", c.main);
    if (!c.override_text.empty()) WriteFile(root / "kelmoria-settings.conf", c.override_text);
    ASSERT_FALSE(LoadAgent(root / "kelmoria.conf"));
    if (c.plugins_set) {
      ASSERT_FALSE(Set("agent.plugins", *c.plugins_set));
    }
    // Starts after loading and Set, so only what GetAgentConfig logs is counted.
    LogCapture capture;
    const AgentConfig got = GetAgentConfig();
    EXPECT_EQ(got.GetHeartbeatIntervalSeconds(), c.heartbeat);
    EXPECT_EQ(got.GetPlugins(), c.plugins);
    const std::vector<Captured> warnings = Warnings(capture);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    // Exactly one line is expected: the pass over the defaults converts cleanly, and only the
    // stored value is refused.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, logging::kLevelWarn);
    EXPECT_EQ(warnings[0].message, c.warning);
    EXPECT_EQ(warnings[0].Attr("component"), "agent-core:config");
    EXPECT_EQ(warnings[0].Attr("key"), "agent.heartbeat_interval_seconds");
    EXPECT_EQ(warnings[0].Attr(c.warned_attr), c.warned_value);
    EXPECT_FALSE(warnings[0].Attr("reason").empty());
    EXPECT_FALSE(warnings[0].Attr("action").empty());
  }
}

TEST(ConvertersTest, IntAndBool) {
  struct IntCase {
    Value in;
    std::optional<int64_t> want;
    // Text that fails to parse is reported with a "value" attribute and no "type", so the lookup
    // gives an empty string in those rows.
    std::string warned_type;  // "" : a text warning when refused
  } ints[] = {
      {Value(5), 5, ""},
      {Value(" -5 "), -5, ""},
      {Value("+7"), 7, ""},
      {Value("45s"), std::nullopt, ""},
      {Value(""), std::nullopt, ""},
      {Value("+-5"), std::nullopt, ""},
      {Value("9223372036854775808"), std::nullopt, ""},
      {Value(4.5), std::nullopt, "float64"},
      {Value(true), std::nullopt, "bool"},
      {Value(Value::List{}), std::nullopt, "list"},
      {Value(), std::nullopt, "nil"},
  };
  // One capture serves both loops, because each Take() also empties it. Among the rows,
  // 9223372036854775808 is one above the largest int64_t and checks the range error, while "+-5"
  // checks that a double sign is refused.
  LogCapture capture;
  for (const IntCase& c : ints) {
    EXPECT_EQ(ConfigInt("k", c.in), c.want) << c.in.ToText();
    const auto logged = capture.Take();
    // An accepted value must log nothing; a refused one must log exactly one line.
    ASSERT_EQ(logged.size(), c.want ? 0u : 1u);
    if (!c.want) {
      EXPECT_EQ(logged[0].Attr("type"), c.warned_type);
    }
  }
  // The rows set the text "1", which is accepted, against the integer 1, which is not, and "TRUE"
  // against the mixed spelling "tRuE".
  struct BoolCase {
    Value in;
    std::optional<bool> want;
  } bools[] = {
      {Value(true), true},          {Value("T"), true},
      {Value(" TRUE "), true},      {Value("1"), true},
      {Value("False"), false},      {Value("f"), false},
      {Value("yes"), std::nullopt}, {Value("tRuE"), std::nullopt},
      {Value(1), std::nullopt},
  };
  for (const BoolCase& c : bools) {
    EXPECT_EQ(ConfigBool("k", c.in), c.want) << c.in.ToText();
    EXPECT_EQ(capture.Take().size(), c.want ? 0u : 1u);
  }
}

TEST(ParseLoggingConfigTest, Sections) {
  struct Logged {
    logging::Level level;
    // The index is held as text, as Attr() returns it. It is empty for the stderr fallback
    // warning, which carries no index.
    std::string message, index;
  };
  struct Case {
    std::string name;
    Value::Map section;
    std::vector<std::pair<std::string, Value::Map>> outputs;  // type, options
    std::vector<Logged> logged;
  };
  // The rows follow an element through each outcome: rejected with its index, accepted with
  // options from either place, or accepted without a type. In the last row both elements are
  // rejected, so two errors come first and the fallback warning follows, and the order is checked
  // too.
  const Case cases[] = {
      {"a text before a map",
       {{"outputs", Value(Value::List{"text", Value(Value::Map{{"type", "stderr"}, {"x", 1}})})}},
       {{"stderr", {{"x", 1}}}},
       {{logging::kLevelError, "logging output is not a valid map structure", "0"}}},
      {"top-level option",
       {{"outputs", Value(Value::List{Value(Value::Map{{"type", "file"}, {"path", "/l"}})})}},
       {{"file", {{"path", "/l"}}}},
       {}},
      {"inside config wins",
       {{"outputs",
         Value(Value::List{Value(Value::Map{{"type", "file"},
                                            {"path", "/top"},
                                            {"config", Value(Value::Map{{"path", "/inner"}})}})})}},
       {{"file", {{"path", "/inner"}}}},
       {}},
      {"missing type",
       {{"outputs",
         Value(Value::List{Value(Value::Map{{"type", 5}, {"config", Value(Value::Map{})}})})}},
       {{"", {}}},
       {{logging::kLevelError, "logging output missing 'type' field at top level", "0"}}},
      {"not a list",
       {{"outputs", "stderr"}},
       {{"stderr", {}}},
       {{logging::kLevelWarn, "no valid logging outputs configured; stderr enabled", ""}}},
      {"only bad elements",
       {{"outputs", Value(Value::List{1, "x"})}},
       {{"stderr", {}}},
       {{logging::kLevelError, "logging output is not a valid map structure", "0"},
        {logging::kLevelError, "logging output is not a valid map structure", "1"},
        {logging::kLevelWarn, "no valid logging outputs configured; stderr enabled", ""}}},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const logging::Config got = ParseLoggingConfig(c.section);
    // The sizes must agree before the loop indexes both lists with the same `i`.
    ASSERT_EQ(got.outputs.size(), c.outputs.size());
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      EXPECT_EQ(got.outputs[i].type, c.outputs[i].first);
      std::map<std::string, logging::Value> want_options;
      // Expected options pass through the same conversion as the real ones, so both sides use the
      // logging value model.
      for (const auto& [k, v] : c.outputs[i].second) want_options.emplace(k, ToLoggingValue(v));
      ASSERT_EQ(got.outputs[i].config.size(), want_options.size());
      for (const auto& [k, v] : want_options) {
        ASSERT_TRUE(got.outputs[i].config.contains(k)) << k;
        // Only the kind is compared here, so a wrong number of the right kind would pass; "path"
        // gets a check of its content below.
        EXPECT_EQ(got.outputs[i].config.at(k).kind(), v.kind()) << k;
      }
      if (got.outputs[i].config.contains("path")) {
        // IfString() returns a pointer, so [0] is the whole string and not its first character.
        // This is what tells "/inner" from "/top".
        EXPECT_EQ(got.outputs[i].config.at("path").AsString(),
                  c.outputs[i].second.at("path").IfString()[0]);
      }
    }
    const auto logged = capture.Take();
    // Guards the loop below, which indexes the expected lines by the position of the captured
    // ones.
    ASSERT_EQ(logged.size(), c.logged.size());
    for (size_t i = 0; i < logged.size(); ++i) {
      EXPECT_EQ(logged[i].level, c.logged[i].level);
      EXPECT_EQ(logged[i].message, c.logged[i].message);
      EXPECT_EQ(logged[i].Attr("output_index"), c.logged[i].index);
    }
  }
}

// One valid output keeps the stderr fallback and its warning away, so the captured lines concern
// only the settings under test.
Value StderrOnly() { return Value(Value::List{Value(Value::Map{{"type", "stderr"}})}); }

TEST(ParseLoggingConfigTest, ScalarSettings) {
  LogCapture capture;
  // With nothing but outputs given, the starting values must come through unchanged.
  logging::Config got = ParseLoggingConfig({{"outputs", StderrOnly()}});
  EXPECT_EQ(got.mute_attrs, 1);
  EXPECT_EQ(got.debug_show_all, 0);
  EXPECT_FALSE(got.add_source);

  // Numbers and the boolean are given as text to go through the converters: "0" must replace the
  // starting 1, and " 1" must be trimmed. The component "other" has a number for its level and
  // must vanish.
  got = ParseLoggingConfig(
      {{"outputs", StderrOnly()},
       {"level", "debug"},
       {"format", "json"},
       {"mute_attrs", "0"},
       {"debug_show_all", " 1"},
       {"add_source", "True"},
       {"components", Value(Value::Map{{"agent-core:config", "trace"}, {"other", 1}})}});
  EXPECT_EQ(got.level, "debug");
  EXPECT_EQ(got.format, "json");
  EXPECT_EQ(got.mute_attrs, 0);
  EXPECT_EQ(got.debug_show_all, 1);
  EXPECT_TRUE(got.add_source);
  EXPECT_EQ(got.components, (std::map<std::string, std::string>{{"agent-core:config", "trace"}}));
  // Shows that dropping the component with the numeric level logs nothing.
  EXPECT_TRUE(capture.Take().empty());

  // Sets two kinds of refusal side by side: "yes" goes through ConfigBool and is reported, while a
  // numeric level is passed over silently. That is why one line is expected and not two.
  got = ParseLoggingConfig({{"outputs", StderrOnly()}, {"add_source", "yes"}, {"level", 3}});
  EXPECT_FALSE(got.add_source);
  EXPECT_EQ(got.level, "info");
  const auto logged = capture.Take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "config value is not a valid boolean; default retained");
  EXPECT_EQ(logged[0].Attr("key"), "logging.add_source");
  EXPECT_EQ(logged[0].Attr("value"), "yes");
}

}  // namespace
}  // namespace kelmoria::config
