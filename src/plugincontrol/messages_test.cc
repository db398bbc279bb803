// Encoding and decoding of the plugin control bodies: exact bytes, the
// reading rules and the errors.
#include "plugincontrol/messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelmoria::plugincontrol {
namespace {

// The encoder outputs are computed while the table is built, so the loop below only compares
// bytes. Rows are given out of order where an encoder must sort: failures "z", "a" come out as
// "a", "z", and actions "1.10" precedes actions "2.0" and then database. The row with a bad byte
// expects the lone 0xFF to turn into the three bytes EF BF BD, the UTF-8 form of U+FFFD; it uses a
// plain literal because raw strings do not read hex escapes.
TEST(ControlMessagesTest, EncodersWriteTheExchangeKeyOrder) {
  // The fields are filled by position, and all but the deadline are strings. Swapping two string
  // members of the struct would still compile but put values under the wrong keys, which the exact
  // text expected for this record would show.
  PendingUpgradeStatus full{"api-gateway",    "2.0.0",    "upgrade", "job",
                            "nightly backup", 1700000000, "d-1",     "backup"};
  // Class, detail and deadline are at their empty values here. EncodePendingUpgradeStatus drops
  // these three keys, while EncodePendingUpgradeRequest still writes them as "", "" and 0, so one
  // record tests both rules.
  PendingUpgradeStatus bare{"api-gateway", "2.0.0", "upgrade", "", "", 0, "d-1", "backup"};
  struct Case {
    const char* what;
    // Owns its text, because each encoder returns a temporary string.
    std::string got;
    const char* want;
  } cases[] = {
      {"empty list request", EncodePluginListRequest({}), R"({"only":[],"except":[]})"},
      {"list request", EncodePluginListRequest({{"a"}, {"database", "api-gateway"}}),
       R"({"only":["a"],"except":["database","api-gateway"]})"},
      {"autostart request",
       EncodeAutostartRequest({{"database", "api-gateway"}, {{"database", "1.2.0"}}}),
       R"({"ordered_names":["database","api-gateway"],"versions":{"database":"1.2.0"}})"},
      {"autostart result", EncodeAutostartResult({{"database", "api-gateway"}, {}}),
       R"({"started":["database","api-gateway"],"failed":{}})"},
      {"autostart failures",
       EncodeAutostartResult({{}, {{"z", "boom"}, {"a", "plugin a.x failed to start"}}}),
       R"({"started":[],"failed":{"a":"plugin a.x failed to start","z":"boom"}})"},
      {"running plugins sorted by name then version bytes",
       EncodeRunningPlugins({{"database", "1.0.0"}, {"actions", "2.0"}, {"actions", "1.10"}}),
       R"([{"name":"actions","version":"1.10"},{"name":"actions","version":"2.0"},{"name":"database","version":"1.0.0"}])"},
      {"no running plugins", EncodeRunningPlugins({}), "[]"},
      {"idle", EncodeWorkloadStateReply({}), R"({"busy":false})"},
      {"busy", EncodeWorkloadStateReply({true, "job", "copying 3 files"}),
       R"({"busy":true,"class":"job","detail":"copying 3 files"})"},
      {"none running", EncodePluginsStoppedStatus(StoppedStatusFor({})),
       R"({"all_stopped":true,"stopped_plugins":[],"running_plugins":[]})"},
      {"one running", EncodePluginsStoppedStatus(StoppedStatusFor({"database.Ab12Cd34"})),
       R"({"all_stopped":false,"stopped_plugins":[],"running_plugins":["database.Ab12Cd34"]})"},
      {"no expected transition", EncodeExpectedHostTransitionReply({}), R"({"active":false})"},
      {"expected transition", EncodeExpectedHostTransitionReply({true, "t-1", 4}),
       R"({"active":true,"transition_id":"t-1","revision":4})"},
      {"pending status", EncodePendingUpgradeStatus(full),
       R"({"plugin":"api-gateway","target_version":"2.0.0","reason":"upgrade","class":"job","detail":"nightly backup","deadline_unix":1700000000,"deferral_id":"d-1","blocking_plugin":"backup"})"},
      {"pending status without the omittable keys", EncodePendingUpgradeStatus(bare),
       R"({"plugin":"api-gateway","target_version":"2.0.0","reason":"upgrade","deferral_id":"d-1","blocking_plugin":"backup"})"},
      {"pending request as the plugin manager writes it", EncodePendingUpgradeRequest(bare),
       R"({"blocking_plugin":"backup","class":"","deadline_unix":0,"deferral_id":"d-1","detail":"","plugin":"api-gateway","reason":"upgrade","target_version":"2.0.0"})"},
      {"invalid UTF-8 is replaced, never thrown", EncodeWorkloadStateReply({true, "job", "\xff"}),
       "{\"busy\":true,\"class\":\"job\",\"detail\":\"\xEF\xBF\xBD\"}"},
  };
  // A plain EXPECT lets the remaining rows run after a mismatch, and the label tells which encoder
  // differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// An empty payload is an error, while "{}" is a valid request with no restriction. Key case
// matters: {"ONLY":["database"]} decodes with an empty `only`, which FilterPluginList reads as the
// whole base list and not as database alone.
TEST(ControlMessagesTest, PluginListRequestDecoding) {
  struct Case {
    const char* payload;
    // The lists expected after a successful decode; rows that expect an error leave them empty and
    // they are not looked at.
    std::vector<std::string> only, except;
    const char* error;  // null: decodes
  } cases[] = {
      {R"({"only":[],"except":["api-gateway"]})", {}, {"api-gateway"}, nullptr},
      {R"({"only":["database"],"except":null})", {"database"}, {}, nullptr},
      {R"({"ONLY":["database"],"other":1})", {}, {}, nullptr},
      {"{}", {}, {}, nullptr},
      {"not json", {}, {}, "invalid JSON: "},
      {"", {}, {}, "invalid JSON: "},
      {"[]", {}, {}, "JSON body must be an object"},
      {R"({"only":"database"})", {}, {}, R"(JSON field "only" must be an array of texts)"},
      {R"({"except":[1]})", {}, {}, R"(JSON field "except" must be an array of texts)"},
      {R"({"except":["../etc"]})",
       {},
       {},
       R"(invalid input provided: plugin name "../etc" in "except")"},
      {R"({"only":[""]})", {}, {}, R"(invalid input provided: plugin name "" in "only")"},
  };
  for (const auto& c : cases) {
    auto r = DecodePluginListRequest(c.payload);
    if (!c.error) {
      // ASSERT leaves the test at once, so the lines below never read a value that is not there.
      // The streamed text is evaluated only on failure, so error() is not called on a good result.
      ASSERT_TRUE(r) << c.payload << ": " << r.error().Message();
      EXPECT_EQ(r->only, c.only) << c.payload;
      EXPECT_EQ(r->except, c.except) << c.payload;
      continue;
    }
    ASSERT_FALSE(r) << c.payload;
    // Only the start is compared, because the text after "invalid JSON: " is not fixed by the
    // table.
    EXPECT_TRUE(r.error().Message().starts_with(c.error))
        << c.payload << ": " << r.error().Message();
    // Name failures carry extra text, the name and its key, yet must still match the sentinel
    // through Is. Syntax and type failures are not held to that.
    if (std::string(c.error).starts_with("invalid input")) {
      EXPECT_TRUE(r.error().Is(core::ErrInvalidInput())) << c.payload;
    }
  }
}

// The order in `only` has no effect: asking for monitoring, then database gives database, then
// monitoring, as in the base. A name in both lists is dropped, so `except` wins. An `only` that
// names nothing in the base gives an empty result, unlike an empty `only`, which keeps everything.
TEST(ControlMessagesTest, FilterKeepsBaseOrder) {
  const std::vector<std::string> base = {"database", "api-gateway", "actions", "monitoring"};
  struct Case {
    PluginListRequest request;
    std::vector<std::string> want;
  } cases[] = {
      {{}, base},
      {{{"monitoring", "database", "never-started"}, {}}, {"database", "monitoring"}},
      {{{}, {"api-gateway"}}, {"database", "actions", "monitoring"}},
      {{{"database", "actions"}, {"actions"}}, {"database"}},
      {{{"never-started"}, {}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterPluginList(base, c.request), c.want);
}

// Each payload goes through both functions, since decoding without an error is not enough to get
// the ordered form. {"only":["database"]} decodes, because the key is merely unknown here, but
// leaves `ordered_names` empty, so ParseAutostartRequest gives nothing. A version of "" is
// accepted, while "1" is refused as a folder name.
TEST(ControlMessagesTest, AutostartRequestDecoding) {
  struct Case {
    const char* payload;
    bool ordered;       // ParseAutostartRequest gives the ordered form
    const char* error;  // DecodeAutostartRequest's error; null: decodes
  } cases[] = {
      {R"({"ordered_names":["database","api-gateway"],"versions":{"database":"1.2.0","api-gateway":""}})",
       true, nullptr},
      {R"({"ordered_names":["database"]})", true, nullptr},
      {R"({"only":["database"]})", false, nullptr},
      {R"({"ordered_names":[],"versions":{}})", false, nullptr},
      {"", false, "invalid JSON: "},
      {"[1]", false, "JSON body must be an object"},
      {R"({"ordered_names":"database"})", false,
       R"(JSON field "ordered_names" must be an array of texts)"},
      {R"({"ordered_names":["a"],"versions":{"a":1}})", false,
       R"(JSON field "versions" must be an object of texts)"},
      {R"({"ordered_names":["data base"]})", false,
       R"(invalid input provided: plugin name "data base" in "ordered_names")"},
      {R"({"ordered_names":["a"],"versions":{"a/../b":"1.0"}})", false,
       R"(invalid input provided: plugin name "a/../b" in "versions")"},
      {R"({"ordered_names":["a"],"versions":{"a":"../../1.0"}})", false,
       R"(invalid input provided: version "../../1.0" of plugin "a")"},
      {R"({"ordered_names":["a"],"versions":{"a":"1"}})", false,
       R"(invalid input provided: version "1" of plugin "a")"},
  };
  for (const auto& c : cases) {
    auto r = DecodeAutostartRequest(c.payload);
    // Checked before the branch on the error, so rows that fail to decode also prove that
    // ParseAutostartRequest returns nothing and does not pass the error on.
    EXPECT_EQ(ParseAutostartRequest(c.payload).has_value(), c.ordered) << c.payload;
    if (!c.error) {
      EXPECT_TRUE(r) << c.payload << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.payload;
    EXPECT_TRUE(r.error().Message().starts_with(c.error))
        << c.payload << ": " << r.error().Message();
  }
  // The loop checks only success or failure; the decoded content is checked here.
  auto r = ParseAutostartRequest(
      R"({"ordered_names":["database","api-gateway"],"versions":{"database":"1.2.0"}})");
  ASSERT_TRUE(r);
  // The start order must survive decoding: sorted names would put api-gateway before database.
  EXPECT_EQ(r->ordered_names, (std::vector<std::string>{"database", "api-gateway"}));
  // at() throws when the key is missing, where operator[] would quietly add an empty version.
  EXPECT_EQ(r->versions.at("database"), "1.2.0");
}

// A bad name or version refuses the whole request, but a bad option value only falls back to
// unset. "True" and "1" leave fallback off. "+7" gives 7 and "-3" gives -3, while "7s", "-", "+-1"
// and a twenty-digit number beyond the 64-bit range give no delay.
TEST(ControlMessagesTest, StartRequestDecoding) {
  struct Case {
    const char* name;
    core::Metadata meta;
    // When false, the expected values after it are not read.
    bool ok;
    const char* version;
    bool fallback;
    const char* policy;
    std::optional<int64_t> delay;
  } cases[] = {
      {"database", {}, true, "", false, "", std::nullopt},
      {"database",
       {{"version", "1.2.0"},
        {"fallback", "true"},
        {"restart_policy", "never"},
        {"restart_delay_seconds", "+7"}},
       true,
       "1.2.0",
       true,
       "never",
       7},
      {"database",
       {{"fallback", "True"}, {"restart_delay_seconds", "-3"}},
       true,
       "",
       false,
       "",
       -3},
      {"database",
       {{"fallback", "1"}, {"restart_delay_seconds", "7s"}},
       true,
       "",
       false,
       "",
       std::nullopt},
      {"database",
       {{"restart_delay_seconds", "99999999999999999999"}},
       true,
       "",
       false,
       "",
       std::nullopt},
      {"database", {{"restart_delay_seconds", "-"}}, true, "", false, "", std::nullopt},
      {"database", {{"restart_delay_seconds", "+-1"}}, true, "", false, "", std::nullopt},
      {"", {}, false, "", false, "", std::nullopt},
      {"../database", {}, false, "", false, "", std::nullopt},
      {"database", {{"version", "1"}}, false, "", false, "", std::nullopt},
      {"database", {{"version", "1.2/../../x"}}, false, "", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = DecodeStartRequest(c.name, c.meta);
    if (!c.ok) {
      ASSERT_FALSE(r) << c.name;
      // SameAs is used here, not Is, because this decoder answers with the plain sentinel, without
      // the name and key that the list decoders add.
      EXPECT_TRUE(r.error().SameAs(core::ErrInvalidInput())) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->fallback, c.fallback);
    EXPECT_EQ(r->restart_policy, c.policy);
    // Compares optionals, so an unset delay differs from a delay of 0.
    EXPECT_EQ(r->restart_delay_seconds, c.delay);
    // What the client sends for these options decodes to the same request.
    auto again = DecodeStartRequest(r->name, StartMetadata(*r));
    // The second pass compares values, not the original text: "+7" was read as 7 and must come
    // back as 7. An unset delay stays unset, because StartMetadata leaves its key out.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->restart_delay_seconds, r->restart_delay_seconds);
    EXPECT_EQ(again->fallback, r->fallback);
  }
}

// Two kinds of failure have different texts: a body that does not decode gets the "invalid pending
// upgrade payload: " prefix, a missing or empty plugin does not. The deadline is never converted
// or rounded, so "5" and 1.5 fail. 9223372036854775808 is one above the largest signed 64-bit
// value and must fail instead of wrapping to a negative deadline.
TEST(ControlMessagesTest, PendingUpgradeDecoding) {
  struct Case {
    const char* payload;
    const char* error;
  } cases[] = {
      {R"({"plugin":"api-gateway","deadline_unix":-5,"unknown":true})", nullptr},
      {R"({"plugin":""})", "pending upgrade record requires a plugin name"},
      {"{}", "pending upgrade record requires a plugin name"},
      {"x", "invalid pending upgrade payload: invalid JSON: "},
      {R"({"plugin":"p","deadline_unix":"5"})",
       R"(invalid pending upgrade payload: JSON field "deadline_unix" must be a signed 64-bit integer)"},
      {R"({"plugin":"p","deadline_unix":1.5})",
       R"(invalid pending upgrade payload: JSON field "deadline_unix" must be a signed 64-bit integer)"},
      {R"({"plugin":"p","deadline_unix":9223372036854775808})",
       R"(invalid pending upgrade payload: JSON field "deadline_unix" must be a signed 64-bit integer)"},
      {R"({"plugin":7})", R"(invalid pending upgrade payload: JSON field "plugin" must be a text)"},
  };
  for (const auto& c : cases) {
    auto r = DecodePendingUpgradeStatus(c.payload);
    if (!c.error) {
      ASSERT_TRUE(r) << c.payload << ": " << r.error().Message();
      // The one row that decodes carries -5, which shows that negative deadlines are accepted.
      // Another good row would need the same deadline or its own expected value.
      EXPECT_EQ(r->deadline_unix, -5);
      continue;
    }
    ASSERT_FALSE(r) << c.payload;
    EXPECT_TRUE(r.error().Message().starts_with(c.error))
        << c.payload << ": " << r.error().Message();
  }
  // Both written forms read back as the same record.
  PendingUpgradeStatus s{"api-gateway", "2.0.0", "upgrade", "job", "d", 17, "d-1", "backup"};
  // Every field is non-empty or non-zero, so no key is left out and the defaulted operator== would
  // notice a field lost on the way.
  EXPECT_EQ(*DecodePendingUpgradeStatus(EncodePendingUpgradeStatus(s)), s);
  EXPECT_EQ(*DecodePendingUpgradeStatus(EncodePendingUpgradeRequest(s)), s);
}

TEST(ControlMessagesTest, RepliesReadBackAndBadRepliesAreMarked) {
  AutostartResult result{{"database"},
                         {{"api-gateway", "no plugin versions found for api-gateway"}}};
  EXPECT_EQ(*DecodeAutostartResult(EncodeAutostartResult(result)), result);
  // Listed in name order on purpose: the encoder sorts, so an unsorted list would read back in
  // another order and compare unequal.
  std::vector<RunningPluginStatus> running{{"actions", "1.0"}, {"database", "2.0"}};
  EXPECT_EQ(*DecodeRunningPlugins(EncodeRunningPlugins(running)), running);
  WorkloadStateReply busy{true, "critical-job", "x"};
  EXPECT_EQ(*DecodeWorkloadStateReply(EncodeWorkloadStateReply(busy)), busy);
  PluginsStoppedStatus stopped = StoppedStatusFor({"a.1"});
  EXPECT_EQ(*DecodePluginsStoppedStatus(EncodePluginsStoppedStatus(stopped)), stopped);
  ExpectedHostTransitionReply expected{true, "t", 8};
  EXPECT_EQ(*DecodeExpectedHostTransitionReply(EncodeExpectedHostTransitionReply(expected)),
            expected);

  struct Case {
    const char* what;
    // Held by value, since the result it is taken from is a temporary. Each row must fail to
    // decode, because error() is called without checking first.
    core::Error err;
  } bad[] = {
      {"result", DecodeAutostartResult("started").error()},
      {"running", DecodeRunningPlugins(R"({"name":"a"})").error()},
      {"running element", DecodeRunningPlugins(R"([["a"]])").error()},
      {"workload", DecodeWorkloadStateReply(R"({"busy":"yes"})").error()},
      {"stopped", DecodePluginsStoppedStatus(R"({"running_plugins":{}})").error()},
      {"expected", DecodeExpectedHostTransitionReply(R"({"active":true,"revision":-1})").error()},
  };
  for (const auto& c : bad) {
    // The mark is tested apart from the text: Is must match ErrInvalidReply, while the message
    // stays the decoder's own and needs only to be non-empty.
    EXPECT_TRUE(c.err.Is(ErrInvalidReply())) << c.what << ": " << c.err.Message();
    EXPECT_FALSE(c.err.Message().empty());
  }
}

// These texts are compared whole, not by prefix. The method name is inserted bare, but the
// caller's name stands in quotes.
TEST(ControlMessagesTest, ErrorTexts) {
  EXPECT_EQ(UnknownMethodError("restart").Message(), "unknown method topic: restart");
  EXPECT_EQ(UnauthorizedExpectedHostTransitionCaller("plugin_manager").Message(),
            R"(unauthorized expected host transition caller "plugin_manager")");
  EXPECT_EQ(WorkloadStateNeedsPluginName().Message(),
            "get_workload_state requires a plugin name payload");
  EXPECT_EQ(ClearPendingUpgradeNeedsPluginName().Message(),
            "clear_pending_upgrade requires a plugin name payload");
}

}  // namespace
}  // namespace kelmoria::plugincontrol
