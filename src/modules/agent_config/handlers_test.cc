// The agent's configuration handlers on the real configuration store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/store.h"
#include "config/testing_util.h"
#include "modules/agent_config/config_values.h"
#include "modules/agent_config/plugins_handler.h"
#include "modules/agent_config/runtime_handler.h"
#include "sdk/configsync/json.h"

namespace kelmoria::modules::agent_config {
namespace {

constexpr const char* kRuntimeKeys[] = {
    "agent.heartbeat_interval_seconds", "agent.plugin_start_timeout_seconds",
    "agent.rpc_default_timeout_seconds", "agent.manifest_interval_seconds",
    "agent.manifest_connect_jitter_seconds"};

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::testing::WriteFile(root_ / "etc/kelmoria.conf", "");
    ASSERT_FALSE(config::LoadAgent(root_ / "etc/kelmoria.conf"));
    config::Delete(kPluginsKey);
    for (const char* k : kRuntimeKeys) config::Delete(k);
  }
  static std::string Actual(configsync::Handler& h) {
    auto got = h.GetActual();
    EXPECT_TRUE(got && *got) << (got ? "" : got.error().Message());
    return got && *got ? **got : "";
  }

  config::testing::TempRoot root_;
};

struct ValidateCase {
  std::string doc;
  std::string error;  // empty: valid
};

TEST_F(HandlersTest, PluginsValidate) {
  const ValidateCase cases[] = {
      {R"({"autostart":[]})", ""},
      {R"({"autostart":null})", ""},
      // Compared exactly, not trimmed; unknown keys are ignored.
      {R"({"autostart":["database","Database"," database"],"extra":1})", ""},
      {R"({})", R"(agent.plugins: missing required field "autostart")"},
      {"null", R"(agent.plugins: missing required field "autostart")"},
      // Decoding alone would take the capitalised key; presence is exact.
      {R"({"Autostart":["database"]})", R"(agent.plugins: missing required field "autostart")"},
      {R"({"autostart":["database",""]})", "autostart entries must be non-empty"},
      {R"({"autostart":["a","b","a"]})", R"(duplicate autostart entry "a")"},
  };
  PluginsHandler h;
  for (const auto& c : cases) EXPECT_EQ(h.Validate(c.doc).Message(), c.error) << c.doc;
  // Errors whose cause text is the decoder's own: only the prefix is fixed.
  for (const char* doc : {"[1]", "{", R"({"autostart":"database"})", R"({"autostart":[1]})"}) {
    std::string msg = h.Validate(doc).Message();
    EXPECT_TRUE(msg.starts_with("agent.plugins: invalid config JSON: ") ||
                msg.starts_with("invalid agent.plugins config JSON: "))
        << doc << " -> " << msg;
  }
}

TEST_F(HandlersTest, PluginsApplyStoresTheRosterAndNotifies) {
  PluginsHandler h;
  int notified = 0;
  h.OnApplied = [&] { ++notified; };
  // Nothing applied yet: the built-in roster.
  EXPECT_EQ(Actual(h), R"({"autostart":["database","api-gateway","auditor","monitoring"]})");

  const std::pair<std::string, std::string> cases[] = {
      {R"({"autostart":["database","auditor"]})", R"({"autostart":["database","auditor"]})"},
      {R"({"autostart":[]})", R"({"autostart":[]})"},
      {R"({"autostart":null})", R"({"autostart":[]})"},
  };
  for (const auto& [doc, actual] : cases) {
    ASSERT_FALSE(h.Apply(doc)) << doc;
    EXPECT_EQ(Actual(h), actual) << doc;
    auto stored = config::Get(kPluginsKey);
    ASSERT_TRUE(stored && stored->IfList()) << doc;
  }
  EXPECT_EQ(notified, 3);
  EXPECT_TRUE(h.Apply("[").Message().starts_with("invalid agent.plugins config JSON: "));
  EXPECT_EQ(notified, 3);

  // Non-text elements of a stored list are dropped.
  ASSERT_FALSE(config::Set(kPluginsKey, config::Value(config::Value::List{"a", int64_t{3}, "b"})));
  EXPECT_EQ(Actual(h), R"({"autostart":["a","b"]})");
  ASSERT_FALSE(config::Set(kPluginsKey, "database"));
  EXPECT_EQ(Actual(h), R"({"autostart":["database","api-gateway","auditor","monitoring"]})");
}

std::string RuntimeDoc(const std::string& heartbeat, const std::string& start = "60",
                       const std::string& rpc = "10", const std::string& interval = "330",
                       const std::string& jitter = "60") {
  return R"({"heartbeat_interval_seconds":)" + heartbeat + R"(,"plugin_start_timeout_seconds":)" +
         start + R"(,"rpc_default_timeout_seconds":)" + rpc + R"(,"manifest_interval_seconds":)" +
         interval + R"(,"manifest_connect_jitter_seconds":)" + jitter + "}";
}

TEST_F(HandlersTest, RuntimeValidate) {
  const ValidateCase cases[] = {
      {RuntimeDoc("5", "5", "1", "30", "0"), ""},
      {RuntimeDoc("3600", "600", "300", "3600", "0"), ""},
      {RuntimeDoc("30", "60", "10", "330", "null"), ""},
      {RuntimeDoc("4"), "heartbeat_interval_seconds must be 5-3600, got 4"},
      {RuntimeDoc("3601"), "heartbeat_interval_seconds must be 5-3600, got 3601"},
      {RuntimeDoc("30", "4"), "plugin_start_timeout_seconds must be 5-600, got 4"},
      {RuntimeDoc("30", "601"), "plugin_start_timeout_seconds must be 5-600, got 601"},
      {RuntimeDoc("30", "60", "0"), "rpc_default_timeout_seconds must be 1-300, got 0"},
      {RuntimeDoc("30", "60", "301"), "rpc_default_timeout_seconds must be 1-300, got 301"},
      {RuntimeDoc("30", "60", "10", "29"), "manifest_interval_seconds must be 30-3600, got 29"},
      {RuntimeDoc("30", "60", "10", "3601"), "manifest_interval_seconds must be 30-3600, got 3601"},
      {RuntimeDoc("30", "60", "10", "330", "-1"),
       "manifest_connect_jitter_seconds must be 0-600, got -1"},
      {RuntimeDoc("30", "60", "10", "330", "601"),
       "manifest_connect_jitter_seconds must be 0-600, got 601"},
      // Only the first failing range is reported.
      {RuntimeDoc("1", "60", "10", "330", "9999"),
       "heartbeat_interval_seconds must be 5-3600, got 1"},
      {R"({"heartbeat_interval_seconds":30})",
       R"(agent.runtime: missing required field "plugin_start_timeout_seconds")"},
      {"{}", R"(agent.runtime: missing required field "heartbeat_interval_seconds")"},
  };
  RuntimeHandler h;
  for (const auto& c : cases) EXPECT_EQ(h.Validate(c.doc).Message(), c.error) << c.doc;
  for (const std::string& doc : {RuntimeDoc("30.5"), RuntimeDoc("\"30\""), RuntimeDoc("1e400")}) {
    std::string msg = h.Validate(doc).Message();
    EXPECT_TRUE(msg.starts_with("invalid agent.runtime config JSON: ") ||
                msg.starts_with("agent.runtime: invalid"))
        << doc << " -> " << msg;
  }
  EXPECT_TRUE(
      h.Validate(RuntimeDoc("30.5")).Message().starts_with("invalid agent.runtime config JSON: "));
}

TEST_F(HandlersTest, RuntimeApplyAndActual) {
  RuntimeHandler h;
  EXPECT_EQ(Actual(h), RuntimeDoc("30"));
  // Apply validates on its own: nothing is written for a bad document.
  EXPECT_EQ(h.Apply(RuntimeDoc("4", "120")).Message(),
            "heartbeat_interval_seconds must be 5-3600, got 4");
  EXPECT_EQ(Actual(h), RuntimeDoc("30"));

  const std::string doc = RuntimeDoc("45", "120", "20", "600", "0");
  ASSERT_FALSE(h.Apply(doc));
  EXPECT_EQ(Actual(h), doc);
  auto stored = config::Get("agent.plugin_start_timeout_seconds");
  ASSERT_TRUE(stored && stored->IfInt());
  EXPECT_EQ(*stored->IfInt(), 120);

  // Values from the main file are text and do not count; floating-point
  // ones are truncated.
  ASSERT_FALSE(config::Set("agent.heartbeat_interval_seconds", "45"));
  ASSERT_FALSE(config::Set("agent.manifest_interval_seconds", 99.9));
  ASSERT_FALSE(config::Set("agent.manifest_connect_jitter_seconds", -7.9));
  EXPECT_EQ(Actual(h), RuntimeDoc("30", "120", "20", "99", "-7"));
}

TEST_F(HandlersTest, StoreReaders) {
  ASSERT_FALSE(config::Set("agent.test_value", true));
  EXPECT_TRUE(BoolFromConfig("agent.test_value", false));
  EXPECT_EQ(IntFromConfig("agent.test_value", 7), 7);
  ASSERT_FALSE(config::Set("agent.test_value", "true"));
  EXPECT_FALSE(BoolFromConfig("agent.test_value", false));
  EXPECT_FALSE(BoolFromConfig("agent.absent_value", false));
  EXPECT_TRUE(StringSliceFromConfig("agent.absent_value", {}).empty());
  ASSERT_FALSE(config::Set("agent.test_value", config::Value(config::Value::List{})));
  EXPECT_TRUE(StringSliceFromConfig("agent.test_value", {"x"}).empty());
  config::Delete("agent.test_value");
}

TEST_F(HandlersTest, SchemasAreJsonWithTheirMembers) {
  PluginsHandler plugins;
  RuntimeHandler runtime;
  const std::pair<configsync::Handler*, std::vector<std::string>> cases[] = {
      {&plugins, {"autostart"}},
      {&runtime,
       {"heartbeat_interval_seconds", "plugin_start_timeout_seconds", "rpc_default_timeout_seconds",
        "manifest_interval_seconds", "manifest_connect_jitter_seconds"}},
  };
  for (const auto& [h, props] : cases) {
    auto schema = configsync::ParseJson(h->Schema());
    ASSERT_TRUE(schema) << h->Type();
    ASSERT_TRUE(schema->Find("$schema"));
    EXPECT_EQ(schema->Find("$schema")->AsString(), "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(schema->Find("type")->AsString(), "object");
    EXPECT_FALSE(schema->Find("additionalProperties")->AsBool());
    const auto* required = schema->Find("required");
    ASSERT_TRUE(required);
    std::vector<std::string> names;
    for (const auto& item : required->items()) names.push_back(item.AsString());
    EXPECT_EQ(names, props) << h->Type();
    for (const auto& p : props) EXPECT_TRUE(schema->Find("properties")->Find(p)) << p;
  }
}

}  // namespace
}  // namespace kelmoria::modules::agent_config
