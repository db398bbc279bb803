/*
 * Checks how PowerPolicy reads booleans and plugin lists, with a map in place of the configuration
 * store and a recorder in place of the log. Two tests walk tables of cases: each case resets the
 * store and the recorder, sets at most one key, asks a new policy, and compares both the result
 * and the lines logged. Checking the log matters because a fallback result alone does not show
 * whether the value was missing or rejected.
 */
#include "modules/power_events/policy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/log_capture.h"

namespace kelmoria::modules::power_events {
namespace {

// The agent's configuration even where a file batched before this one
// declared modules::config (the configuration module).
namespace config = ::kelmoria::config;

using config::Value;

using Captured = testsupport::TextEntry;
using Recorder = testsupport::LogRecorder<Captured>;

class PolicyTest : public ::testing::Test {
 protected:
  // The getter looks in store_ at the time of each read, so keys set after the policy is made are
  // seen too. It captures the fixture, which must therefore outlive the policy.
  PowerPolicy Policy() {
    return PowerPolicy(logging::Logger(recorder_),
                       [this](std::string_view key) -> std::optional<Value> {
                         auto it = store_.find(std::string(key));
                         if (it == store_.end()) return std::nullopt;
                         return it->second;
                       });
  }
  // Shared with the policy's logger, so the lines can still be read after a temporary policy is
  // gone.
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::map<std::string, Value> store_;
};

TEST_F(PolicyTest, BooleansFromValuesAndTheirTextForms) {
  struct Case {
    std::optional<Value> value;
    bool fallback;
    bool want;
    // The WARN line's reason, or empty when none is logged.
    std::string warn_reason;
  };
  // Where a value is usable, the fallback is its opposite, so the wanted result cannot come from
  // the fallback. Where it is rejected, the wanted result equals the fallback. The empty text
  // counts as a bad boolean, not as a missing key, and a list holding one boolean is not
  // unwrapped.
  const std::vector<Case> cases = {
      {std::nullopt, false, false, ""},
      {std::nullopt, true, true, ""},
      {Value(true), false, true, ""},
      {Value(false), true, false, ""},
      {Value("  TRUE \t"), false, true, ""},
      {Value("t"), false, true, ""},
      {Value("1"), false, true, ""},
      {Value("True"), false, true, ""},
      {Value("F"), true, false, ""},
      {Value("0"), true, false, ""},
      {Value("False"), true, false, ""},
      {Value("yes"), false, false, "configured value is not a valid boolean"},
      {Value("tRUE"), true, true, "configured value is not a valid boolean"},
      {Value(""), true, true, "configured value is not a valid boolean"},
      {Value(1), false, false, "configured value has an invalid type"},
      {Value(0.0), true, true, "configured value has an invalid type"},
      {Value(Value::List{Value(true)}), false, false, "configured value has an invalid type"},
  };
  for (const Case& c : cases) {
    // The type name tells the text "1" from the number 1 in a failure message.
    SCOPED_TRACE(c.value ? c.value->ToText() + "/" + std::string(c.value->TypeName()) : "absent");
    // Without this reset the absent case would depend on its place in the table, and lines of an
    // earlier case could be counted here.
    store_.clear();
    recorder_->Take();
    if (c.value) store_["power_events.suspend.notify_backend"] = *c.value;
    EXPECT_EQ(Policy().BoolPowerEventConfig(Notification::SUSPEND, "notify_backend", c.fallback),
              c.want);
    std::vector<Captured> lines = recorder_->Take();
    if (c.warn_reason.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::kLevelWarn);
    EXPECT_EQ(lines[0].message, "power event setting defaulted");
    EXPECT_EQ(lines[0].At("reason"), c.warn_reason);
    EXPECT_EQ(lines[0].At("action"), "correct the power event configuration");
    EXPECT_EQ(lines[0].At("key"), "power_events.suspend.notify_backend");
    // `c.value` is set here, since both absent cases expect no warning and have already left
    // through `continue`. Bad text is logged as the value itself, other types only by their type
    // name.
    if (c.value->IfString()) {
      EXPECT_EQ(lines[0].At("value"), *c.value->IfString());  // untrimmed
    } else {
      EXPECT_EQ(lines[0].At("value_type"), std::string(c.value->TypeName()));
    }
  }
}

TEST_F(PolicyTest, KeysUseTheLowerCaseEventName) {
  store_["power_events.screen_off.notify_backend"] = Value(true);
  store_["power_events.sleep.stop_plugins"] = Value("false");
  PowerPolicy policy = Policy();
  EXPECT_TRUE(policy.BoolPowerEventConfig(Notification::SCREEN_OFF, "notify_backend", false));
  // Only SCREEN_OFF is configured, so the fallback here shows that the two screen events do not
  // share a key. The HIBERNATE check below does the same for stop_plugins.
  EXPECT_FALSE(policy.BoolPowerEventConfig(Notification::SCREEN_ON, "notify_backend", false));
  EXPECT_FALSE(policy.BoolPowerEventConfig(Notification::SLEEP, "stop_plugins", true));
  EXPECT_TRUE(policy.BoolPowerEventConfig(Notification::HIBERNATE, "stop_plugins", true));
}

TEST_F(PolicyTest, KeepRunningListsFromListsAndCommaSeparatedText) {
  struct Case {
    std::optional<Value> value;
    std::vector<std::string> want;
    std::string line;  // the one line logged, or empty
  };
  // Empty pieces are kept, so " " gives one empty name while "" gives no names. The number 5 is
  // dropped from its list without a log line, and {"b", "a"} shows that names are not sorted. An
  // empty list logs nothing, unlike a missing key, although both give no plugins.
  const std::vector<Case> cases = {
      {std::nullopt, {}, "no keep_running_plugins config found"},
      {Value("database, api-gateway"), {"database", "api-gateway"}, ""},
      {Value(""), {}, ""},
      {Value(",database,, x "), {"", "database", "", "x"}, ""},
      {Value(" "), {""}, ""},
      {Value(Value::List{Value("database"), Value(5)}), {"database"}, ""},
      {Value(Value::List{Value("b"), Value("a")}), {"b", "a"}, ""},
      {Value(Value::List{}), {}, ""},
      {Value(true), {}, "power event plugin exclusions defaulted"},
      {Value(Value::Map{{"a", Value("b")}}), {}, "power event plugin exclusions defaulted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value->ToText() : "absent");
    store_.clear();
    recorder_->Take();
    if (c.value) store_["power_events.hibernate.keep_running_plugins"] = *c.value;
    EXPECT_EQ(Policy().GetKeepRunningPlugins(Notification::HIBERNATE), c.want);
    std::vector<Captured> lines = recorder_->Take();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.line);
    // The log carries the upper-case event name, while the key above uses the lower-case one.
    EXPECT_EQ(lines[0].At("event_type"), "HIBERNATE");
    // The level separates the two kinds of line: DEBUG for a missing key, WARN for a wrong type.
    // The type name may be read only on the WARN side, because `c.value` is empty when the key is
    // missing.
    if (lines[0].level == logging::kLevelWarn) {
      EXPECT_EQ(lines[0].At("reason"), "keep-running plugin configuration has an invalid type");
      EXPECT_EQ(lines[0].At("action"), "correct the keep-running plugin configuration");
      EXPECT_EQ(lines[0].At("value_type"), std::string(c.value->TypeName()));
    } else {
      EXPECT_EQ(lines[0].level, logging::kLevelDebug);
    }
  }
}

}  // namespace
}  // namespace kelmoria::modules::power_events
