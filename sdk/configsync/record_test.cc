/*
 * Checks the decoder through one sample record that has a field of each built-in type. Both tests
 * are tables of documents run through the same helper: the first compares the resulting fields,
 * the second the exact error text. Each document gets a fresh record, so expected values are the
 * defaults plus whatever that document changed.
 */
#include "sdk/configsync/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmoria::configsync {
namespace {

// The defaults are neither empty nor zero, so a field left alone can be told from one that was
// cleared.
struct Sample {
  std::vector<std::string> autostart = {"database"};
  int64_t heartbeat = 30;
  uint64_t version = 1;
  bool enabled = true;
  std::string name = "default";
};

// Two names write to the same heartbeat integer, so a test sees which member was applied last,
// whichever name it matched.
core::Error DecodeSample(const std::string& doc, Sample& s) {
  return RecordDecoder()
      .StringList("autostart", &s.autostart)
      .Int64("heartbeat", &s.heartbeat)
      .Int64("Heartbeat_Exact", &s.heartbeat)
      .Uint64("version", &s.version)
      .Bool("enabled", &s.enabled)
      .String("name", &s.name)
      .Decode(doc);
}

TEST(RecordDecoderTest, AppliesMembersInDocumentOrderByTheRecordRules) {
  struct Case {
    std::string doc;
    std::vector<std::string> autostart;
    int64_t heartbeat;
    bool enabled;
    std::string name;
  };
  // In the repeated-key case, "Heartbeat" folds to the same field as "heartbeat", so 1, 2 and 3
  // are written in turn and 3 stays.
  const std::vector<Case> cases = {
      {"{}", {"database"}, 30, true, "default"},
      {"null", {"database"}, 30, true, "default"},
      {R"({"autostart":["a","b"],"heartbeat":5,"enabled":false,"name":"x"})",
       {"a", "b"},
       5,
       false,
       "x"},
      {R"({"AutoStart":["a"],"HEARTBEAT":7,"unknown":{"deep":[1]}})", {"a"}, 7, true, "default"},
      {R"({"autostart":null,"heartbeat":null,"enabled":null,"name":null})",
       {},
       30,
       true,
       "default"},
      {R"({"heartbeat":1,"Heartbeat":2,"heartbeat":3})", {"database"}, 3, true, "default"},
      {R"({"heartbeat":1,"heartbeat_exact":9})", {"database"}, 9, true, "default"},
      {R"({"autostart":["a",null]})", {"a", ""}, 30, true, "default"},
      {R"({"heartbeat":-9223372036854775808})", {"database"}, INT64_MIN, true, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Sample s;
    // ASSERT ends the whole test at the first refused document, since its fields would mean
    // nothing; the trace above names that document.
    ASSERT_FALSE(DecodeSample(c.doc, s));
    EXPECT_EQ(s.autostart, c.autostart);
    EXPECT_EQ(s.heartbeat, c.heartbeat);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.name, c.name);
  }
}

TEST(RecordDecoderTest, RefusesValuesOfTheWrongTypeNamingTheField) {
  // Integers are judged by how they are written: 1.0 and 1e2 are refused though their values are
  // whole. 9223372036854775808 is one more than int64 can hold. The top-level array carries no
  // field prefix because it fails before any member is looked up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"heartbeat":1.5})",
       "field \"heartbeat\": cannot decode number 1.5 into a value of type int64"},
      {R"({"heartbeat":1.0})",
       "field \"heartbeat\": cannot decode number 1.0 into a value of type int64"},
      {R"({"heartbeat":1e2})",
       "field \"heartbeat\": cannot decode number 1e2 into a value of type int64"},
      {R"({"heartbeat":9223372036854775808})",
       "field \"heartbeat\": cannot decode number 9223372036854775808 into a value of type int64"},
      {R"({"version":-1})",
       "field \"version\": cannot decode number -1 into a value of type uint64"},
      {R"({"heartbeat":"30"})",
       "field \"heartbeat\": cannot decode string into a value of type int64"},
      {R"({"autostart":"a"})",
       "field \"autostart\": cannot decode string into a value of type []string"},
      {R"({"autostart":[1]})",
       "field \"autostart\": cannot decode number 1 into a value of type string"},
      {R"({"enabled":1})", "field \"enabled\": cannot decode number 1 into a value of type bool"},
      {R"([1])", "cannot decode array into a value of type object"},
  };
  for (const auto& [doc, error] : cases) {
    Sample s;
    EXPECT_EQ(DecodeSample(doc, s).Message(), error) << doc;
  }
  Sample s;
  // A parse error comes back as the parser worded it, with no field name added.
  EXPECT_EQ(DecodeSample("{", s).Message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace kelmoria::configsync
