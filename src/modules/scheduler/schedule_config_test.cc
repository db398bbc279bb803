// The schedules document: what Validate refuses and with which text, and
// the JSON forms the module writes.
#include "modules/scheduler/schedule_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kelmoria::modules::scheduler {
namespace {

// Table test of the whole-document check. Each case pairs a document with the exact error text, so
// the table also pins the order of the checks: when several things are wrong, only the first
// failure may show.
TEST(ScheduleValidateTest, RefusesWithTheFirstFailureOfTheDocument) {
  // Both fields point at string literals, which live for the whole program, so the cases can be
  // copied into the vector freely.
  struct Case {
    const char* document;
    const char* error;  // empty: accepted
  };
  // The cases run from accepted documents through JSON shape errors to refused definitions. A null
  // "schedules" is accepted while a missing one is refused, and a negative jitter such as "-5s"
  // passes because it parses as a duration.
  const std::vector<Case> cases = {
      {R"({"schedules":[]})", ""},
      {R"({"schedules":null})", ""},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"run","cron":"* * * * *"}]})",
       ""},
      // The cron expression is the job scheduler's to judge.
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"run","cron":"not cron"}]})",
       ""},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"run","run_at":"2026-12-16T10:00:00+01:00",
          "timezone":"Europe/Berlin","jitter":"-5s","unknown":1}],"other":true})",
       ""},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"run","cron":"* * * * *","run_at":null}]})",
       ""},
      {"", "invalid schedule config JSON: "},
      {"[]", "invalid schedule config JSON: expected an object, got array"},
      {"{}", "missing required field \"schedules\""},
      {R"({"schedules":{}})",
       "invalid schedule config JSON: schedules: expected an array, got object"},
      {R"({"schedules":[{"schedule_id":"a","enabled":"yes"}]})",
       "invalid schedule config JSON: schedules[0].enabled: expected a boolean, got string"},
      {R"({"schedules":[{"schedule_id":7}]})",
       "invalid schedule config JSON: schedules[0].schedule_id: expected a string, got number"},
      {R"({"schedules":[{"plugin_name":"p"}]})", "schedule \"\": schedule_id is required"},
      {R"({"schedules":[{"schedule_id":"a"}]})", "schedule \"a\": plugin_name is required"},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p"}]})",
       "schedule \"a\": action is required"},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"x"}]})",
       "schedule \"a\": exactly one of cron or run_at must be set"},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"x","run_at":""}]})",
       "schedule \"a\": invalid run_at timestamp: parsing time \"\" as RFC 3339: "},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"x","run_at":"2026-12-16 10:00"}]})",
       "schedule \"a\": invalid run_at timestamp: parsing time \"2026-12-16 10:00\" as RFC 3339: "},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"x","run_at":"0202-01-01T00:00:00Z"}]})",
       "schedule \"a\": invalid run_at timestamp: "
       "parsing time \"0202-01-01T00:00:00Z\" as RFC 3339: year outside the supported range"},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"x","run_at":"9999-12-31T23:59:59Z"}]})",
       "schedule \"a\": invalid run_at timestamp: "
       "parsing time \"9999-12-31T23:59:59Z\" as RFC 3339: year outside the supported range"},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"x","cron":"* * * * *","run_at":""}]})",
       "schedule \"a\": exactly one of cron or run_at must be set, got both"},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"x","cron":"* * * * *","timezone":"Mars/Base"}]})",
       "schedule \"a\": invalid timezone \"Mars/Base\": unknown time zone Mars/Base"},
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"x","cron":"* * * * *","jitter":"5"}]})",
       "schedule \"a\": invalid jitter duration \"5\": missing unit in duration \"5\""},
      // The first refused definition names the document's failure.
      {R"({"schedules":[{"schedule_id":"ok","plugin_name":"p","action":"x","cron":"* * * * *"},
          {"schedule_id":"b\"q","plugin_name":"p","action":"x"},{"schedule_id":"c"}]})",
       "schedule \"b\\\"q\": exactly one of cron or run_at must be set"},
      // Repeated ids are for Apply to find.
      {R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"x","cron":"* * * * *"},
          {"schedule_id":"a","plugin_name":"p","action":"y","cron":"* * * * *"}]})",
       ""},
  };
  // The trace prints the document with a failure; without it a failed expectation in this shared
  // loop would not say which case it belongs to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    core::Error err = ValidateScheduleDocument(c.document);
    // The pointer is wrapped in a std::string so that its text is tested; the empty literal is
    // still a non-null pointer.
    if (std::string(c.error).empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // An ASSERT leaves the test function, so the first document wrongly accepted ends the run
      // and the cases after it are not tried.
      ASSERT_TRUE(err);
      // Texts that end in ": " carry a parser's own words after them.
      if (std::string(c.error).ends_with(": ")) {
        // Only the prefix is compared here, which keeps the test independent of how the JSON or
        // time parser words its own complaint.
        EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
      } else {
        EXPECT_EQ(err.Message(), c.error);
      }
    }
  }
}

// Compares whole strings instead of parsed JSON, because the order of the keys is part of what is
// checked and a parsed comparison would lose it.
TEST(ScheduleJsonTest, WritesKeysInOrderWithTheOmissionRules) {
  // Has an empty cron and a run_at that is present but empty: the first must vanish from the
  // output, the second must be written as "run_at":"".
  ScheduleDefinition full{"a", "p", "run", "", std::string(""), "UTC", true, true, "1m", "aGk="};
  // The opposite case: cron set, run_at absent, and the timezone, jitter and payload empty, so
  // just the five remaining keys are expected.
  ScheduleDefinition bare{"b", "p", "run", "0 * * * *", std::nullopt, "", false, false, "", ""};
  EXPECT_EQ(
      EncodeScheduleConfig({{full, bare}}),
      R"({"schedules":[{"schedule_id":"a","plugin_name":"p","action":"run","run_at":"","timezone":"UTC",)"
      R"("enabled":true,"catch_up":true,"jitter":"1m","payload":"aGk="},)"
      R"({"schedule_id":"b","plugin_name":"p","action":"run","cron":"0 * * * *","enabled":false,"catch_up":false}]})");
  // No schedules must give an empty array, not null and not a missing key, since the document
  // check refuses a document without the key.
  EXPECT_EQ(EncodeScheduleConfig({}), R"({"schedules":[]})");
  // The same bare definition now gains "timezone":"", which the desired form above leaves out. The
  // second entry has neither time, so both time keys are absent and its error text appears last.
  EXPECT_EQ(
      EncodeActualConfig(
          {{bare, "active", "2026-12-16T10:00:00Z", "2026-12-16T11:00:00Z", ""},
           {ScheduleDefinition{"c", "", "", "", std::nullopt, "", false, false, "", ""},
            "failed_timezone", std::nullopt, std::nullopt, "bad zone"}}),
      R"({"schedules":[{"schedule_id":"b","plugin_name":"p","action":"run","cron":"0 * * * *","timezone":"",)"
      R"("enabled":false,"catch_up":false,"status":"active","last_fired_at":"2026-12-16T10:00:00Z",)"
      R"("next_fire_at":"2026-12-16T11:00:00Z"},)"
      R"({"schedule_id":"c","plugin_name":"","action":"","timezone":"","enabled":false,"catch_up":false,)"
      R"("status":"failed_timezone","error":"bad zone"}]})");

  // What is written reads back; a stored state with an odd shape does not.
  auto back = DecodeActualConfig(
      EncodeActualConfig({{full, "fired", "2026-12-16T10:00:00Z", std::nullopt, ""}}));
  // These are ASSERTs because the lines below dereference the result and index its first element.
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  // The defaulted comparison covers all ten fields, so it also proves that an empty run_at comes
  // back as present and not as absent.
  EXPECT_EQ((*back)[0].definition, full);
  EXPECT_EQ((*back)[0].last_fired_at, "2026-12-16T10:00:00Z");
  // One field of the wrong type refuses the whole stored document; the entry is not skipped.
  EXPECT_FALSE(DecodeActualConfig(R"({"schedules":[{"last_fired_at":5}]})"));
  EXPECT_FALSE(DecodeActualConfig("not json"));
}

// The module compares digests to decide whether a pushed definition changed, so a field left out
// of the digest would make updates to that field go unnoticed.
TEST(ScheduleJsonTest, TheDigestChangesWithEveryFieldAndOnlyWithThem) {
  const ScheduleDefinition base{"a",   "p",  "run", "0 * * * *", std::nullopt,
                                "UTC", true, false, "",          ""};
  const std::string h = HashDefinition(base);
  // SHA-256 gives 32 bytes, and two hexadecimal digits for each make 64 characters.
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Hashing the same value twice must agree, or an unchanged schedule would be rebuilt on a
  // repeated push.
  EXPECT_EQ(HashDefinition(base), h);
  // One copy for each field of ScheduleDefinition, each changed in a single place below. A new
  // field needs another copy and a larger count here.
  std::vector<ScheduleDefinition> changed(10, base);
  changed[0].schedule_id = "b";
  changed[1].plugin_name = "q";
  changed[2].action = "go";
  changed[3].cron = "1 * * * *";
  // Goes from absent to present but empty, the smallest change run_at can have; the digest must
  // tell the two apart.
  changed[4].run_at = "";
  changed[5].timezone = "Asia/Tokyo";
  changed[6].enabled = false;
  changed[7].catch_up = true;
  changed[8].jitter = "1s";
  changed[9].payload = "eA==";
  // Each digest is compared with the base alone, not with those of the other copies.
  for (const auto& d : changed) EXPECT_NE(HashDefinition(d), h);
}

TEST(ScheduleSchemaTest, DeclaresTheDraftAndTheDefaults) {
  // Parsing throws on malformed text, which fails the test before the lookups run.
  auto schema = nlohmann::json::parse(ScheduleSchema());
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["required"], nlohmann::json::array({"schedules"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_FALSE(schema.contains("x-management-mode"));
  const auto& items = schema["properties"]["schedules"]["items"];
  EXPECT_EQ(schema["properties"]["schedules"]["default"], nlohmann::json::array());
  EXPECT_EQ(items["required"], nlohmann::json::array({"schedule_id", "plugin_name", "action"}));
  EXPECT_EQ(items["additionalProperties"], false);
  EXPECT_EQ(items["properties"]["timezone"]["default"], "UTC");
  EXPECT_EQ(items["properties"]["enabled"]["default"], true);
  EXPECT_EQ(items["properties"]["catch_up"]["default"], false);
  EXPECT_EQ(items["properties"]["jitter"]["default"], "");
  EXPECT_EQ(items["properties"]["payload"]["default"], "");
  // Ten properties, the same number as the fields of ScheduleDefinition. With additionalProperties
  // false, a field added to the struct but not here would be undeclared in the schema.
  EXPECT_EQ(items["properties"].size(), 10u);
}

TEST(ScheduleTimeTest, ParsesRfc3339AndWritesUtcWholeSeconds) {
  // 11:30:15.750 at +01:00 is 10:30:15.750 UTC. The expected text ends in 15, not 16, so the
  // fraction is cut off and not rounded.
  auto t = ParseRfc3339("2026-12-16T11:30:15.750+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRfc3339(*t), "2026-12-16T10:30:15Z");
  // A UTC time in whole seconds passes through unchanged, so stored times do not drift when they
  // are read and written again.
  EXPECT_EQ(FormatRfc3339(ParseRfc3339("2026-12-16T10:30:15Z").value()), "2026-12-16T10:30:15Z");
  // Refused in turn: no text, a date without a time, a time without an offset, month 13, and a
  // plain word.
  for (const char* bad :
       {"", "2026-12-16", "2026-12-16T10:30:15", "2026-13-01T00:00:00Z", "yesterday"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelmoria::modules::scheduler
