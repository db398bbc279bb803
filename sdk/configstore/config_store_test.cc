/*
 * Runs the store client against a scripted caller that records requests and plays back a prepared
 * reply or failure, so no real transport is involved. Two table tests pin the exact request bodies
 * and the exact error texts, which makes any change of member order or wording show up here. The
 * others cover how replies are read, the early failure of a bad schema, and Base64 in both
 * directions. Each test builds its own caller and store, so they share no state.
 */
#include "sdk/configstore/config_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kelmoria::sdk {
namespace {

using configsync::Declaration;
using configsync::Time;

// Records each call and answers with `reply` (or fails with `fail`).
struct ScriptedCaller {
  std::vector<std::pair<std::string, std::string>> calls;
  // Suits every operation: mutations see success, while reads ignore the unknown member and come
  // back with no entry, an empty list or an empty hash.
  std::string reply = R"({"success":true})";
  core::Error fail;

  ConfigStoreCaller Bind() {
    // Captures this, so the ScriptedCaller must outlive the store and stay at its address. In
    // return, a test can change the reply between calls on the same store.
    return [this](const std::string& method, const std::string& body) -> core::Result<std::string> {
      // Recorded before the failure check, so failed calls are counted too.
      calls.emplace_back(method, body);
      if (fail) return core::Unexpected(fail);
      return reply;
    };
  }
};

TEST(ConfigStoreTest, EachOperationSendsItsMethodAndBody) {
  struct Case {
    // Reduces every operation to its error, so that reads and mutations, which return different
    // types, fit in one table.
    std::function<core::Error(ConfigStore&)> op;
    std::string method;
    std::string body;
  };
  // The bodies are compared as text, so member order counts. The largest 64-bit value shows that
  // versions are not rounded, and eyJhIjoxfQ== is the Base64 form of {"a":1}.
  const std::vector<Case> cases = {
      {[&](ConfigStore& s) { return core::ErrorOf(s.Get("agent.plugins")); }, "get_config",
       R"({"config_type":"agent.plugins"})"},
      {[&](ConfigStore& s) { return core::ErrorOf(s.List()); }, "list_configs", "{}"},
      {[](ConfigStore& s) { return s.SetStored("t", R"({"a":1})", 18446744073709551615ull, "h1"); },
       "set_stored_config",
       R"({"config_type":"t","config":"eyJhIjoxfQ==","version":18446744073709551615,"hash":"h1"})"},
      {[](ConfigStore& s) { return s.SetApplied("t", "[]", 7, "h2", 6); }, "set_applied_config",
       R"({"config_type":"t","actual":"W10=","version":7,"hash":"h2","consumed_stored_version":6})"},
      {[](ConfigStore& s) { return s.SetRejected("t", 8); }, "set_rejected_config",
       R"({"config_type":"t","version":8})"},
      {[](ConfigStore& s) { return s.ClearStored("t", 9); }, "clear_stored_config",
       R"({"config_type":"t","version":9})"},
      {[](ConfigStore& s) { return s.Delete("t"); }, "delete_config", R"({"config_type":"t"})"},
      {[](ConfigStore& s) { return s.DeleteByOwner("auditor"); }, "delete_configs_by_owner",
       R"({"owner_plugin":"auditor"})"},
      {[](ConfigStore& s) {
         return s.Declare({"t", "{ \"title\" : \"<a & b>\",\n \"n\": 1.0 }", "1.2.3", "ignored",
                           Time(std::chrono::seconds(5))});
       },
       "declare_config_type",
       R"({"config_type":"t","schema":{"title":"\u003ca \u0026 b\u003e","n":1.0},"version":"1.2.3"})"},
      {[](ConfigStore& s) {
         return s.Declare({"t", "", "1", "", {}});
       },
       "declare_config_type", R"({"config_type":"t","schema":null,"version":"1"})"},
      {[&](ConfigStore& s) { return core::ErrorOf(s.ListDeclarations()); },
       "list_config_declarations", "{}"},
      {[&](ConfigStore& s) { return core::ErrorOf(s.DeclarationsHash()); },
       "config_declarations_hash", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ScriptedCaller caller;
    ConfigStore store(caller.Bind());
    EXPECT_FALSE(c.op(store));
    // An assertion, because the next lines index the first call. The count also shows that nothing
    // is sent twice.
    ASSERT_EQ(caller.calls.size(), 1u);
    EXPECT_EQ(caller.calls[0].first, c.method);
    EXPECT_EQ(caller.calls[0].second, c.body);
  }
}

TEST(ConfigStoreTest, GetReadsTheEntryWithExactThenCaseInsensitiveKeys) {
  ScriptedCaller caller;
  // "Found", "ENTRY" and "APPLIED_CONFIG" match only without regard to case, while the two
  // spellings of config_type show that the exact one wins. The unknown members must not disturb
  // the result.
  caller.reply = R"({"Found":true,"extra":[1],"ENTRY":{
      "config_type":"agent.plugins","Config_Type":"ignored",
      "stored_config":null,"stored_version":0,"stored_at":0,
      "APPLIED_CONFIG":"eyJhIjoxfQ==","applied_version":18446744073709551615,"applied_hash":"abc",
      "applied_at":1700000000,"rejected_version":4,"updated_at":1700000001,"unknown":{}}})";
  ConfigStore store(caller.Bind());
  auto entry = store.Get("agent.plugins");
  ASSERT_TRUE(entry) << entry.error().Message();
  ASSERT_TRUE(entry->has_value());
  // The first star unwraps the Result and the second the optional; both were asserted just above.
  const auto& e = **entry;
  EXPECT_EQ(e.ConfigType, "agent.plugins");
  // The reply has null here, which reads the same as a missing member.
  EXPECT_EQ(e.StoredConfig, "");
  EXPECT_EQ(e.StoredVersion, 0u);
  EXPECT_EQ(e.StoredAt, Time(std::chrono::seconds(0)));
  EXPECT_EQ(e.AppliedConfig, R"({"a":1})");
  EXPECT_EQ(e.AppliedVersion, 18446744073709551615ull);
  EXPECT_EQ(e.AppliedHash, "abc");
  EXPECT_EQ(e.AppliedAt, Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(e.RejectedVersion, 4u);
  EXPECT_EQ(e.UpdatedAt, Time(std::chrono::seconds(1700000001)));

  // Every reply lacks either a true "found" or an entry, and each must give a successful empty
  // optional. The bare null passes because it is read as an empty object.
  for (const std::string reply :
       {R"({"found":false})", R"({"found":true})", "null", R"({"entry":{},"found":false})"}) {
    caller.reply = reply;
    auto none = store.Get("x");
    ASSERT_TRUE(none) << reply;
    EXPECT_FALSE(none->has_value()) << reply;
  }
}

TEST(ConfigStoreTest, ListsKeepReplyOrderAndDeclarationsKeepTheirSchema) {
  ScriptedCaller caller;
  caller.reply = R"({"entries":[{"config_type":"b"},{"config_type":"a"}]})";
  ConfigStore store(caller.Bind());
  auto entries = store.List();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // "b" comes before "a" in the reply, so sorting the list would be noticed.
  EXPECT_EQ((*entries)[0].ConfigType, "b");
  EXPECT_EQ((*entries)[1].ConfigType, "a");

  caller.reply =
      R"({"declarations":[{"config_type":"agent.plugins","schema":{"type" : "object","n":1.50},
      "version":"1.0","owner_plugin":"agent-core:agent-config","declared_at":1700000000},
      {"config_type":"x","schema":null,"version":"2"}]})";
  auto decls = store.ListDeclarations();
  ASSERT_TRUE(decls) << decls.error().Message();
  ASSERT_EQ(decls->size(), 2u);
  // The space around the colon is gone but 1.50 keeps its trailing zero, so the schema's numbers
  // are not reparsed into another spelling.
  EXPECT_EQ((*decls)[0].Schema, R"({"type":"object","n":1.50})");
  EXPECT_EQ((*decls)[0].OwnerPlugin, "agent-core:agent-config");
  EXPECT_EQ((*decls)[0].DeclaredAt, Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ((*decls)[1].Schema, "");

  caller.reply = R"({"hash":"d1"})";
  EXPECT_EQ(store.DeclarationsHash().value_or(""), "d1");
}

TEST(ConfigStoreTest, FailuresCarryTheMethodAndTheCause) {
  struct Case {
    std::string name;
    std::string reply;
    // An empty error means the caller delivers the reply; a set one makes it fail, and the reply
    // is then unused.
    core::Error transport;
    std::function<core::Error(ConfigStore&)> op;
    std::string error;
  };
  auto rejected = [](ConfigStore& s) { return s.SetRejected("t", 1); };
  auto get = [](ConfigStore& s) { return core::ErrorOf(s.Get("t")); };
  // The rows follow a call through its stages: transport, missing success flag, refusal by the
  // store, bad JSON, wrong member kinds, and error texts on reads. The "locked" row also has a
  // true flag and an entry, proving that the error text wins.
  const std::vector<Case> cases = {
      {"transport", "", core::Error("operation timed out"), rejected,
       "set_rejected_config RPC: operation timed out"},
      {"null reply", "null", {}, rejected, "set_rejected_config failed: "},
      {"empty reply", "{}", {}, rejected, "set_rejected_config failed: "},
      {"refused",
       R"({"success":false,"error":"disk full"})",
       {},
       rejected,
       "set_rejected_config failed: disk full"},
      {"not JSON",
       "oops",
       {},
       rejected,
       "decode set_rejected_config response: invalid character 'o' looking for beginning of value "
       "at offset 0"},
      {"wrong kind",
       R"({"success":"yes"})",
       {},
       rejected,
       "decode set_rejected_config response: cannot read string \"success\" as a boolean"},
      {"store error on get",
       R"({"error":"locked","found":true,"entry":{}})",
       {},
       get,
       "get_config for t: locked"},
      {"bad base64",
       R"({"found":true,"entry":{"applied_config":"***"}})",
       {},
       get,
       "decode get_config response: field \"applied_config\": illegal base64 data: length is not a "
       "multiple of 4"},
      {"fractional version",
       R"({"found":true,"entry":{"applied_version":1.5}})",
       {},
       get,
       "decode get_config response: cannot read number \"applied_version\" as an unsigned integer"},
      {"list error",
       R"({"error":"gone"})",
       {},
       [](ConfigStore& s) { return core::ErrorOf(s.List()); },
       "list_configs: gone"},
      {"declarations error",
       R"({"error":"gone"})",
       {},
       [](ConfigStore& s) { return core::ErrorOf(s.ListDeclarations()); },
       "list_config_declarations: gone"},
      {"hash error",
       R"({"error":"gone"})",
       {},
       [](ConfigStore& s) { return core::ErrorOf(s.DeclarationsHash()); },
       "config_declarations_hash: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCaller caller;
    caller.reply = c.reply;
    caller.fail = c.transport;
    ConfigStore store(caller.Bind());
    core::Error err = c.op(store);
    EXPECT_EQ(err.Message(), c.error);
    if (c.transport) {
      // The message comparison alone would not show this: the original error must still be
      // recognizable through the added "RPC" wrapping.
      EXPECT_TRUE(err.Is(c.transport));
    }
  }
}

TEST(ConfigStoreTest, DeclaringAnInvalidSchemaFailsBeforeAnyRequest) {
  ScriptedCaller caller;
  ConfigStore store(caller.Bind());
  auto err = store.Declare({"t", "{not json", "1", "", {}});
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the text is the JSON parser's own wording.
  EXPECT_EQ(err.Message().rfind("marshal declare_config_type request: ", 0), 0u) << err.Message();
  // Proves that the schema is checked before sending, not refused by the other side.
  EXPECT_TRUE(caller.calls.empty());
}

TEST(Base64Test, RoundTripsAndRefusesNonCanonicalInput) {
  // Lengths 0 to 6 reach every tail size, with and without full groups before it. The last value
  // needs its explicit length because it starts with a zero byte, and its 0xFF checks bytes above
  // the ASCII range.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                       "foobar", std::string("\0\xff\x10", 3)}) {
    // No input equals "?", so a decoding failure cannot pass for a match.
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value_or("?"), s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // In order: missing padding, padding before the last group, a character after "=", padding at
  // the second place, a trailing line break, and "-", which belongs to the URL variant of the
  // alphabet.
  for (const std::string bad : {"Zm8", "Zm8=Zm8=", "Zm=8", "Z===", "Zm9v\n", "Zm-v"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelmoria::sdk
