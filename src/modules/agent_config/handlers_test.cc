// The agent's configuration handlers on the real configuration store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/store.h"
#include "config/testing/testing_util.h"
#include "jsontext/json.h"
#include "modules/agent_config/config_values.h"
#include "modules/agent_config/lifecycle_handler.h"
#include "modules/agent_config/plugins_handler.h"
#include "modules/agent_config/power_events_handler.h"
#include "modules/agent_config/runtime_handler.h"

namespace kelmoria::modules::agent_config {
namespace {

// The agent's configuration even where a file batched before this one
// declared modules::config (the configuration module).
namespace config = ::kelmoria::config;

// Store keys of the runtime settings, cleared by SetUp. A test that writes a runtime key not
// listed here could pass its value on to the next test and break the checks that expect defaults.
constexpr const char* kRuntimeKeys[] = {
    "agent.heartbeat_interval_seconds", "agent.plugin_start_timeout_seconds",
    "agent.rpc_default_timeout_seconds", "agent.manifest_interval_seconds",
    "agent.manifest_connect_jitter_seconds"};

// Gives each test a freshly loaded agent configuration. The store is reached through free
// functions of config, so the handlers and the test body share it: a value written with
// config::Set shows up in a handler's report.
class HandlersTest : public ::testing::Test {
 protected:
  // The file has to exist before LoadAgent reads it, and the deletes follow the load so that they
  // act on the loaded store. An Error is true when it holds a failure, hence ASSERT_FALSE for
  // success. The results of Delete are discarded, so a key that was not set does not fail the
  // setup.
  void SetUp() override {
    config::testing::WriteFile(root_ / "etc/kelmoria.conf", "");
    ASSERT_FALSE(config::LoadAgent(root_ / "etc/kelmoria.conf"));
    (void)config::Delete(kPluginsKey);
    for (const char* k : kRuntimeKeys) (void)config::Delete(k);
    // Six events times three settings make 18 keys. Some are surplus, since resume and screen_on
    // report only notify_backend, but with the result ignored one plain pair of loops covers them.
    for (const char* e : {"sleep", "suspend", "hibernate", "resume", "screen_off", "screen_on"}) {
      for (const char* s : {"keep_running_plugins", "stop_plugins", "notify_backend"}) {
        (void)config::Delete(std::string("power_events.") + e + "." + s);
      }
    }
    // backup is not a known class, yet LifecycleApplyAndActual expects its cap key to be absent
    // after Apply, so a leftover value would make that check fail.
    for (const char* c : {"interactive-session", "job", "critical-job", "backup"}) {
      (void)config::Delete(std::string("plugin_lifecycle.") + c + ".deferral_cap_seconds");
      (void)config::Delete(std::string("plugin_lifecycle.") + c + ".stop_grace_seconds");
    }
  }
  // Unwraps two layers: the Result, which may hold an error, and the optional, which may be empty.
  // EXPECT is used because ASSERT needs a function returning void. On failure it returns an empty
  // string, so the caller's comparison fails too instead of dereferencing nothing.
  static std::string Actual(configsync::Handler& h) {
    auto got = h.GetActual();
    EXPECT_TRUE(got && *got) << (got ? "" : got.error().Message());
    return got && *got ? **got : "";
  }

  // A member, so that the directory with the configuration file lives as long as the test body
  // that uses the loaded store.
  config::testing::TempRoot root_;
};

// One row of a validation table. An Error without a failure has an empty message, so a single
// EXPECT_EQ on Message() serves valid and refused documents alike.
struct ValidateCase {
  std::string doc;
  std::string error;  // empty: valid
};

// Covers the three stages of Validate: presence of the key, decoding, then the checks on the
// names. A null list counts as present and decodes to an empty roster, while a null document has
// no keys and fails the presence check.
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
    // Both prefixes are accepted because either stage may refuse: "{" already fails to parse in
    // the presence check, while a text in place of the list has its key and is refused only by the
    // decoder.
    EXPECT_TRUE(msg.starts_with("agent.plugins: invalid config JSON: ") ||
                msg.starts_with("invalid agent.plugins config JSON: "))
        << doc << " -> " << msg;
  }
}

// Follows a roster from Apply through the store to GetActual, then puts values into the store
// directly to see how the report treats lists and kinds that Apply would not write.
TEST_F(HandlersTest, PluginsApplyStoresTheRosterAndNotifies) {
  PluginsHandler h;
  int notified = 0;
  // Captures the counter by reference. That works because the callback runs inside Apply, while
  // the counter is in scope.
  h.OnApplied = [&] { ++notified; };
  // Nothing applied yet: the built-in roster.
  EXPECT_EQ(Actual(h), R"({"autostart":["database","api-gateway","auditor","monitoring"]})");

  // Pairs of applied document and expected report. An applied empty list must come back empty: a
  // stored list without elements is a value and does not bring back the built-in four names.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"autostart":["database","auditor"]})", R"({"autostart":["database","auditor"]})"},
      {R"({"autostart":[]})", R"({"autostart":[]})"},
      {R"({"autostart":null})", R"({"autostart":[]})"},
  };
  for (const auto& [doc, actual] : cases) {
    ASSERT_FALSE(h.Apply(doc)) << doc;
    EXPECT_EQ(Actual(h), actual) << doc;
    // Looks past GetActual to confirm that the value is held as a list, the only kind that
    // StringSliceFromConfig accepts.
    auto stored = config::Get(kPluginsKey);
    ASSERT_TRUE(stored && stored->IfList()) << doc;
  }
  // Three documents were applied, with one call each. The refused "[" below returns before the
  // store and the callback are reached, so the count stays at 3.
  EXPECT_EQ(notified, 3);
  EXPECT_TRUE(h.Apply("[").Message().starts_with("invalid agent.plugins config JSON: "));
  EXPECT_EQ(notified, 3);

  // Non-text elements of a stored list are dropped.
  ASSERT_FALSE(config::Set(kPluginsKey, config::Value(config::Value::List{"a", int64_t{3}, "b"})));
  EXPECT_EQ(Actual(h), R"({"autostart":["a","b"]})");
  // A name that is not UTF-8 (the configuration service takes any text) is
  // reported with the replacement character, not thrown.
  ASSERT_FALSE(config::Set(kPluginsKey, config::Value(config::Value::List{"a\xff"})));
  // The byte 0xff can't occur in UTF-8; the three bytes ef bf bd are the encoding of the
  // replacement character U+FFFD.
  EXPECT_EQ(Actual(h), "{\"autostart\":[\"a\xef\xbf\xbd\"]}");
  ASSERT_FALSE(config::Set(kPluginsKey, "database"));
  // A plain text is not a list, so the reader falls back to the built-in roster rather than making
  // a list of one name.
  EXPECT_EQ(Actual(h), R"({"autostart":["database","api-gateway","auditor","monitoring"]})");
}

// Splices its arguments in as raw JSON, so a caller can pass null, 30.5 or a quoted text. The
// fields stand in the order of GetActual's report and without spaces, so the result also serves as
// the expected report; RuntimeDoc("30") is the one with all defaults.
std::string RuntimeDoc(const std::string& heartbeat, const std::string& start = "60",
                       const std::string& rpc = "10", const std::string& interval = "330",
                       const std::string& jitter = "60") {
  return R"({"heartbeat_interval_seconds":)" + heartbeat + R"(,"plugin_start_timeout_seconds":)" +
         start + R"(,"rpc_default_timeout_seconds":)" + rpc + R"(,"manifest_interval_seconds":)" +
         interval + R"(,"manifest_connect_jitter_seconds":)" + jitter + "}";
}

// The first row sits on the lower end of every range (5, 5, 1, 30, 0) and the second on the upper
// end of the first four. The refused rows lie one step outside, so a limit moved by one or a <
// turned into <= is noticed.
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
  // A fraction, a quoted number and a number too large for a double. Either the presence check or
  // the decoder may refuse such a value, so both prefixes pass.
  for (const std::string& doc : {RuntimeDoc("30.5"), RuntimeDoc("\"30\""), RuntimeDoc("1e400")}) {
    std::string msg = h.Validate(doc).Message();
    EXPECT_TRUE(msg.starts_with("invalid agent.runtime config JSON: ") ||
                msg.starts_with("agent.runtime: invalid"))
        << doc << " -> " << msg;
  }
  // 30.5 is well-formed JSON and its key is present, so only the integer decoder can refuse it;
  // here the prefix is fixed.
  EXPECT_TRUE(
      h.Validate(RuntimeDoc("30.5")).Message().starts_with("invalid agent.runtime config JSON: "));
}

TEST_F(HandlersTest, RuntimeApplyAndActual) {
  RuntimeHandler h;
  EXPECT_EQ(Actual(h), RuntimeDoc("30"));
  // Apply validates on its own: nothing is written for a bad document.
  EXPECT_EQ(h.Apply(RuntimeDoc("4", "120")).Message(),
            "heartbeat_interval_seconds must be 5-3600, got 4");
  // The refused document also carried an in-range 120 for the plugin start timeout. Reading the
  // default 60 back shows that the range check precedes the first write.
  EXPECT_EQ(Actual(h), RuntimeDoc("30"));

  const std::string doc = RuntimeDoc("45", "120", "20", "600", "0");
  ASSERT_FALSE(h.Apply(doc));
  EXPECT_EQ(Actual(h), doc);
  // Checks the stored kind as well as the number: the integer reader also takes floating-point
  // values, so a 120.0 in the store would look the same in the report.
  auto stored = config::Get("agent.plugin_start_timeout_seconds");
  ASSERT_TRUE(stored && stored->IfInt());
  EXPECT_EQ(*stored->IfInt(), 120);

  // Values from the main file are text and do not count; floating-point
  // ones are truncated.
  ASSERT_FALSE(config::Set("agent.heartbeat_interval_seconds", "45"));
  ASSERT_FALSE(config::Set("agent.manifest_interval_seconds", 99.9));
  ASSERT_FALSE(config::Set("agent.manifest_connect_jitter_seconds", -7.9));
  // The text "45" gives way to the default 30, 99.9 becomes 99, and -7.9 becomes -7, not -8 as
  // rounding down would give. The 120 and 20 remain from the Apply above. Reporting does not check
  // ranges: -7 is shown although Validate would refuse it.
  EXPECT_EQ(Actual(h), RuntimeDoc("30", "120", "20", "99", "-7"));
}

// Reuses one key for values of different kinds, since Set replaces what was there. The defaults
// are picked to expose a conversion: true read as an integer must give 7, not 1, and the text
// "true" must give false.
TEST_F(HandlersTest, StoreReaders) {
  ASSERT_FALSE(config::Set("agent.test_value", true));
  EXPECT_TRUE(BoolFromConfig("agent.test_value", false));
  EXPECT_EQ(IntFromConfig("agent.test_value", 7), 7);
  ASSERT_FALSE(config::Set("agent.test_value", "true"));
  EXPECT_FALSE(BoolFromConfig("agent.test_value", false));
  EXPECT_FALSE(BoolFromConfig("agent.absent_value", false));
  EXPECT_TRUE(StringSliceFromConfig("agent.absent_value", {}).empty());
  ASSERT_FALSE(config::Set("agent.test_value", config::Value(config::Value::List{})));
  // An empty stored list wins over the default {"x"}; only an absent key or another kind gives the
  // default. The key is deleted afterwards because SetUp does not clear it.
  EXPECT_TRUE(StringSliceFromConfig("agent.test_value", {"x"}).empty());
  (void)config::Delete("agent.test_value");
}

// The exact report with nothing stored; adjacent literals join into one line without spaces.
// screen_off differs from the three events before it: it has no keep list and does not stop
// plugins.
constexpr char kDefaultPower[] =
    R"({"sleep":{"keep_running_plugins":[],"stop_plugins":true,"notify_backend":true},)"
    R"("suspend":{"keep_running_plugins":[],"stop_plugins":true,"notify_backend":true},)"
    R"("hibernate":{"keep_running_plugins":[],"stop_plugins":true,"notify_backend":true},)"
    R"("resume":{"notify_backend":true},"screen_off":{"stop_plugins":false,"notify_backend":true},)"
    R"("screen_on":{"notify_backend":true}})";

TEST_F(HandlersTest, PowerEventsValidate) {
  // The five events after sleep, without the closing brace, so that each row can vary sleep alone
  // and still pass the presence check.
  const std::string rest =
      R"("suspend":{},"hibernate":{},"resume":{},"screen_off":{},"screen_on":{})";
  const ValidateCase cases[] = {
      {"{\"sleep\":{}," + rest + "}", ""},
      {"{\"sleep\":null," + rest + "}", ""},
      // Names are not checked here: the schema's minLength is declared only.
      {R"({"sleep":{"keep_running_plugins":["",""]},)" + rest + "}", ""},
      {R"({"sleep":{},"suspend":{},"hibernate":{},"resume":{},"screen_off":{}})",
       R"(agent.power-events: missing required field "screen_on")"},
      {"{}", R"(agent.power-events: missing required field "sleep")"},
  };
  PowerEventsHandler h;
  for (const auto& c : cases) EXPECT_EQ(h.Validate(c.doc).Message(), c.error) << c.doc;
  // Text for a boolean, an array for an event and a number in a name list. All six keys are
  // present in each document, so the refusal comes from the decoder and its prefix is fixed.
  for (const std::string& doc :
       {R"({"sleep":{"stop_plugins":"false"},)" + rest + "}", R"({"sleep":[],)" + rest + "}",
        R"({"sleep":{"keep_running_plugins":[1]},)" + rest + "}"}) {
    EXPECT_TRUE(h.Validate(doc).Message().starts_with("invalid agent.power-events config JSON: "))
        << doc;
  }
}

// Compares reports as whole strings, which fixes the order of events and fields as well as their
// values.
TEST_F(HandlersTest, PowerEventsApplyAndActual) {
  PowerEventsHandler h;
  // Nothing stored: the defaults, every keep list as [].
  EXPECT_EQ(Actual(h), kDefaultPower);
  // Empty objects write the defaults.
  ASSERT_FALSE(h.Apply(
      R"({"sleep":{},"suspend":{},"hibernate":{},"resume":{},"screen_off":{},"screen_on":{}})"));
  EXPECT_EQ(Actual(h), kDefaultPower);
  // The report is the same whether the defaults are stored or merely assumed, so only a direct
  // read shows that Apply wrote them.
  auto stop = config::Get("power_events.sleep.stop_plugins");
  ASSERT_TRUE(stop && stop->IfBool());
  EXPECT_TRUE(*stop->IfBool());

  // A field left out keeps its default; a null list becomes empty.
  const std::string doc =
      R"({"sleep":{"stop_plugins":false},"suspend":{"keep_running_plugins":["vpn",""],"notify_backend":null},)"
      R"("hibernate":{"keep_running_plugins":null},"resume":{"notify_backend":false},)"
      R"("screen_off":{"stop_plugins":true},"screen_on":null})";
  ASSERT_FALSE(h.Apply(doc));
  // The null notify_backend of suspend and the null screen_on leave their defaults of true. The
  // empty name after "vpn" is stored and reported like any other.
  EXPECT_EQ(
      Actual(h),
      R"({"sleep":{"keep_running_plugins":[],"stop_plugins":false,"notify_backend":true},)"
      R"("suspend":{"keep_running_plugins":["vpn",""],"stop_plugins":true,"notify_backend":true},)"
      R"("hibernate":{"keep_running_plugins":[],"stop_plugins":true,"notify_backend":true},)"
      R"("resume":{"notify_backend":false},"screen_off":{"stop_plugins":true,"notify_backend":true},)"
      R"("screen_on":{"notify_backend":true}})");

  // Text that spells a boolean, as the main file stores it, is not one.
  ASSERT_FALSE(config::Set("power_events.resume.notify_backend", "false"));
  ASSERT_FALSE(config::Set("power_events.sleep.keep_running_plugins", "vpn"));
  // Parsed instead of compared as a whole, as just two values matter now. resume held an applied
  // false; once text replaces it, the report shows the default true. The text "vpn" likewise gives
  // an empty list.
  auto actual = jsontext::ParseJson(Actual(h));
  ASSERT_TRUE(actual);
  EXPECT_TRUE(actual->Find("resume")->Find("notify_backend")->AsBool());
  EXPECT_TRUE(actual->Find("sleep")->Find("keep_running_plugins")->items().empty());

  // The hex escape ends at "v", which is not a hex digit. A name beginning with a to f would be
  // taken into the escape and would need a split literal.
  ASSERT_FALSE(config::Set("power_events.sleep.keep_running_plugins",
                           config::Value(config::Value::List{"\xffvpn"})));
  actual = jsontext::ParseJson(Actual(h));
  ASSERT_TRUE(actual);
  EXPECT_EQ(actual->Find("sleep")->Find("keep_running_plugins")->items().at(0).AsString(),
            "\xef\xbf\xbdvpn");
}

// Takes each class as raw JSON. `extra` goes directly before the closing brace and so must bring
// its own leading comma. The classes are not in name order here, unlike in GetActual's report.
std::string Lifecycle(const std::string& interactive, const std::string& job,
                      const std::string& critical, const std::string& extra = "") {
  return R"({"interactive-session":)" + interactive + R"(,"job":)" + job + R"(,"critical-job":)" +
         critical + extra + "}";
}

TEST_F(HandlersTest, LifecycleValidate) {
  const std::string ok0 = R"({"deferral_cap_seconds":0,"stop_grace_seconds":60})";
  const std::string ok900 = R"({"deferral_cap_seconds":900,"stop_grace_seconds":60})";
  const std::string ok4h = R"({"deferral_cap_seconds":14400,"stop_grace_seconds":60})";
  // A field left out, or a null class, decodes to 0 and not to the schema's default. That is fine
  // for the cap but below the minimum grace of 1, hence "got 0". In the last row both empty
  // classes would fail that check as well, but the missing job is reported first.
  const ValidateCase cases[] = {
      {Lifecycle(ok0, ok900, ok4h), ""},
      {Lifecycle(ok0, R"({"deferral_cap_seconds":0,"stop_grace_seconds":3600})",
                 R"({"deferral_cap_seconds":1,"stop_grace_seconds":1})"),
       ""},
      // Other classes are neither checked nor written.
      {Lifecycle(ok0, ok900, ok4h, R"(,"backup":{"deferral_cap_seconds":-5})"), ""},
      {Lifecycle(ok0, R"({"deferral_cap_seconds":-1,"stop_grace_seconds":60})", ok4h),
       "job: deferral_cap_seconds must be >= 0 (0 = uncapped), got -1"},
      {Lifecycle(ok0, ok900, R"({"deferral_cap_seconds":14400})"),
       "critical-job: stop_grace_seconds must be 1-3600, got 0"},
      {Lifecycle(ok0, ok900, R"({"deferral_cap_seconds":1,"stop_grace_seconds":3601})"),
       "critical-job: stop_grace_seconds must be 1-3600, got 3601"},
      {Lifecycle("null", ok900, ok4h),
       "interactive-session: stop_grace_seconds must be 1-3600, got 0"},
      {R"({"interactive-session":{},"critical-job":{}})",
       R"(agent.plugin-lifecycle: missing required field "job")"},
  };
  LifecycleHandler h;
  for (const auto& c : cases) EXPECT_EQ(h.Validate(c.doc).Message(), c.error) << c.doc;
  // A fraction in a field, a number in place of a class and an array as the document.
  for (const std::string& doc : {Lifecycle(ok0, ok900, R"({"stop_grace_seconds":1.5})"),
                                 Lifecycle(ok0, ok900, "7"), std::string("[]")}) {
    std::string msg = h.Validate(doc).Message();
    EXPECT_TRUE(msg.starts_with("invalid agent.plugin-lifecycle config JSON: ") ||
                msg.starts_with("agent.plugin-lifecycle: invalid config JSON: "))
        << doc << " -> " << msg;
  }
}

TEST_F(HandlersTest, LifecycleApplyAndActual) {
  LifecycleHandler h;
  const std::string defaults =
      R"({"critical-job":{"deferral_cap_seconds":14400,"stop_grace_seconds":60},)"
      R"("interactive-session":{"deferral_cap_seconds":0,"stop_grace_seconds":60},)"
      R"("job":{"deferral_cap_seconds":900,"stop_grace_seconds":60}})";
  EXPECT_EQ(Actual(h), defaults);
  ASSERT_FALSE(h.Apply(Lifecycle(R"({"deferral_cap_seconds":0,"stop_grace_seconds":60})",
                                 R"({"deferral_cap_seconds":900,"stop_grace_seconds":60})",
                                 R"({"deferral_cap_seconds":14400,"stop_grace_seconds":60})")));
  EXPECT_EQ(Actual(h), defaults);
  // The applied document equals the defaults, so the report alone could not tell whether anything
  // was stored.
  auto cap = config::Get("plugin_lifecycle.critical-job.deferral_cap_seconds");
  ASSERT_TRUE(cap && cap->IfInt());
  EXPECT_EQ(*cap->IfInt(), 14400);

  // Six different numbers, 5 to 10, so that a mix-up of classes or of cap and grace would show in
  // the report.
  ASSERT_FALSE(
      h.Apply(Lifecycle(R"({"deferral_cap_seconds":5,"stop_grace_seconds":6})",
                        R"({"deferral_cap_seconds":7,"stop_grace_seconds":8})",
                        R"({"deferral_cap_seconds":9,"stop_grace_seconds":10})",
                        R"(,"backup":{"deferral_cap_seconds":1,"stop_grace_seconds":2})")));
  EXPECT_EQ(Actual(h), R"({"critical-job":{"deferral_cap_seconds":9,"stop_grace_seconds":10},)"
                       R"("interactive-session":{"deferral_cap_seconds":5,"stop_grace_seconds":6},)"
                       R"("job":{"deferral_cap_seconds":7,"stop_grace_seconds":8}})");
  EXPECT_FALSE(config::Get("plugin_lifecycle.backup.deferral_cap_seconds"));
  // Apply validates first: nothing of a refused document is written.
  EXPECT_EQ(h.Apply(Lifecycle(R"({"deferral_cap_seconds":1,"stop_grace_seconds":1})",
                              R"({"deferral_cap_seconds":-1,"stop_grace_seconds":1})",
                              R"({"deferral_cap_seconds":1,"stop_grace_seconds":1})"))
                .Message(),
            "job: deferral_cap_seconds must be >= 0 (0 = uncapped), got -1");
  // Classes are visited by name, so job, the bad one, comes last. Had Apply written while
  // checking, interactive-session would already hold 1 instead of 5.
  EXPECT_EQ(*config::Get("plugin_lifecycle.interactive-session.deferral_cap_seconds")->IfInt(), 5);
}

TEST_F(HandlersTest, SchemasAreJsonWithTheirMembers) {
  PluginsHandler plugins;
  RuntimeHandler runtime;
  PowerEventsHandler power;
  LifecycleHandler lifecycle;
  // Each handler with its required keys. The lists are compared in order, so they must follow the
  // schema's "required" array exactly.
  const std::pair<configsync::Handler*, std::vector<std::string>> cases[] = {
      {&plugins, {"autostart"}},
      {&runtime,
       {"heartbeat_interval_seconds", "plugin_start_timeout_seconds", "rpc_default_timeout_seconds",
        "manifest_interval_seconds", "manifest_connect_jitter_seconds"}},
      {&power, {"sleep", "suspend", "hibernate", "resume", "screen_off", "screen_on"}},
      {&lifecycle, {"interactive-session", "job", "critical-job"}},
  };
  for (const auto& [h, props] : cases) {
    // The schemas are raw string literals, which the compiler does not check; parsing them here
    // catches a stray comma or brace.
    auto schema = jsontext::ParseJson(h->Schema());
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
    // A required name without a declared property could never be satisfied, as
    // additionalProperties is false.
    for (const auto& p : props) EXPECT_TRUE(schema->Find("properties")->Find(p)) << p;
  }
}

}  // namespace
}  // namespace kelmoria::modules::agent_config
