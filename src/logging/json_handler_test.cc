/*
 * Formats records with JsonHandler and parses the line back, so that the tests compare members and
 * values and not raw text. The handlers have no writer, because FormatLine returns the line
 * without writing it. The cases cover the order and form of members, the nesting of groups, the
 * renaming of keys the line uses itself, and input that could break the encoding or the line.
 */
#include "logging/json_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "logging/testing/test_util.h"

namespace kelmoria::logging {
namespace {

using namespace std::chrono_literals;
using testing::MakeRecord;
using testing::ScopedTimeZone;
using Json = nlohmann::ordered_json;

// ordered_json keeps members in the order they were read, so this gives their order in the line.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(JsonHandlerTest, RecordLayout) {
  // In POSIX notation CET-1 lies one hour east of UTC, so 09:15:30 UTC is expected as
  // 10:15:30+01:00.
  ScopedTimeZone tz("CET-1");
  JsonHandler h(nullptr, {kLevelTrace, true});
  // One attribute for each form a value can take in this layout. The group "empty" must be missing
  // from the keys below.
  Record r = MakeRecord(kLevelTrace, "hello",
                        {{"s", "x"},
                         {"n", -3},
                         {"d", 1500ms},
                         {"err", core::Error("boom")},
                         {"f", 0.5},
                         {"nan", std::nan("")},
                         {"l", Value::List({1, "a"})},
                         GroupAttr("g", {{"a", 1}, GroupAttr("b", {{"c", true}})}),
                         GroupAttr("empty", {})});
  // Replaces the record's source with this very place, so the file name checked below is known.
  r.source = core::SourceLocation::current();
  std::string line = h.FormatLine(r);
  ASSERT_EQ(line.back(), '\n');
  // The first line break is also the last character, so the record takes exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  Json j = Json::parse(line);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"time", "level", "source", "msg", "s", "n", "d",
                                               "err", "f", "nan", "l", "g"}));
  // The milliseconds are written as three digits even when they are zero.
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex(R"(2025-03-01T10:15:30\.000\+01:00)")));
  EXPECT_EQ(j["level"], "DEBUG-4");
  EXPECT_EQ(Keys(j["source"]), (std::vector<std::string>{"function", "file", "line"}));
  EXPECT_NE(j["source"]["file"].get<std::string>().find("json_handler_test.cc"), std::string::npos);
  EXPECT_EQ(j["msg"], "hello");
  EXPECT_EQ(j["n"], -3);
  // 1500ms in whole nanoseconds.
  EXPECT_EQ(j["d"], 1500000000);
  EXPECT_EQ(j["err"], "boom");
  EXPECT_EQ(j["f"], 0.5);
  // Text, since JSON has no number for it.
  EXPECT_EQ(j["nan"], "NaN");
  EXPECT_EQ(j["l"], Json::parse(R"([1,"a"])"));
  EXPECT_EQ(j["g"], Json::parse(R"({"a":1,"b":{"c":true}})"));

  // The same record, with its source still set: the handler's option decides, not the record.
  JsonHandler plain(nullptr, {kLevelTrace, false});
  EXPECT_FALSE(Json::parse(plain.FormatLine(r)).contains("source"));
}

TEST(JsonHandlerTest, GroupsFromWithGroupNestAndEmptyOnesAreLeftOut) {
  auto base = std::make_shared<JsonHandler>(nullptr, HandlerOptions{kLevelTrace, false});
  struct Case {
    HandlerPtr handler;
    std::vector<Attr> attrs;
    const char* want;  // the members after "msg"
  };
  // The third case has two pending groups that one record opens together. In the fourth, "inner"
  // gets no member and vanishes while "req" stays for its id. In the last, WithAttrs with an empty
  // list leaves "req" pending, and the group without a key puts y straight into it.
  const Case cases[] = {
      {base->WithAttrs({{"a", 1}})->WithGroup("req")->WithAttrs({{"id", 2}}),
       {{"x", 3}},
       R"({"a":1,"req":{"id":2,"x":3}})"},
      {base->WithGroup("req"), {}, R"({})"},
      {base->WithGroup("req")->WithGroup("inner"), {{"x", 1}}, R"({"req":{"inner":{"x":1}}})"},
      {base->WithGroup("req")->WithAttrs({{"id", 2}})->WithGroup("inner"),
       {},
       R"({"req":{"id":2}})"},
      {base->WithGroup("req")->WithAttrs({}), {GroupAttr("", {{"y", 1}})}, R"({"req":{"y":1}})"},
  };
  // The cast holds because WithAttrs and WithGroup of a JsonHandler return JsonHandlers.
  // FormatLine is not part of the Handler interface.
  for (const auto& c : cases) {
    Json j = Json::parse(
        static_cast<JsonHandler&>(*c.handler).FormatLine(MakeRecord(kLevelInfo, "m", c.attrs)));
    // Takes out the line's own members, so that only the attributes are left to compare.
    j.erase("time");
    j.erase("level");
    j.erase("msg");
    EXPECT_EQ(j, Json::parse(c.want)) << c.want;
  }
}

// Every key at the top level of the line, in order, repeats included.
std::vector<std::string> TopLevelKeys(const std::string& line) {
  std::vector<std::string> keys;
  // The parsed object cannot be relied on to show a repeated key, so the names are collected while
  // parsing. Depth 1 is the outermost object; keys of nested objects lie deeper. Returning true
  // keeps each element in the result.
  Json::parser_callback_t keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return true;
  };
  const Json parsed = Json::parse(line, keep);
  EXPECT_TRUE(parsed.is_object());
  return keys;
}

TEST(JsonHandlerTest, AttributesNamedLikeTheLinesOwnKeysAreRenamed) {
  auto base = std::make_shared<JsonHandler>(nullptr, HandlerOptions{kLevelTrace, false});
  auto with_source = std::make_shared<JsonHandler>(nullptr, HandlerOptions{kLevelTrace, true});
  struct Case {
    std::string name;
    HandlerPtr handler;
    std::vector<Attr> attrs;
    std::vector<std::string> keys;  // after "time", "level" (, "source") and "msg"
    const char* members;            // the same members with their values
  };
  // "level" is renamed at the top but keeps its name inside "g". "source" is renamed only by the
  // handler that writes a source of its own, and "fields.x" is an ordinary name that gets no
  // second prefix.
  const Case cases[] = {
      {"the kernel-power event line",
       base,
       {{"event_id", 42}, {"task", 3}, {"opcode", 1}, {"level", 4}},
       {"event_id", "task", "opcode", "fields.level"},
       R"({"event_id":42,"task":3,"opcode":1,"fields.level":4})"},
      {"each reserved key; source is free without add_source",
       base,
       {{"time", "t"}, {"msg", "m"}, {"source", "etw"}, {"fields.x", 1}},
       {"fields.time", "fields.msg", "source", "fields.x"},
       R"({"fields.time":"t","fields.msg":"m","source":"etw","fields.x":1})"},
      {"source is taken with add_source",
       with_source,
       {{"source", "etw"}},
       {"fields.source"},
       R"({"fields.source":"etw"})"},
      {"attributes added to the handler",
       base->WithAttrs({{"level", 1}}),
       {{"msg", 2}},
       {"fields.level", "fields.msg"},
       R"({"fields.level":1,"fields.msg":2})"},
      {"a group without a key lays its members out at the top",
       base,
       {GroupAttr("", {{"level", 1}})},
       {"fields.level"},
       R"({"fields.level":1})"},
      {"a group named like a reserved key",
       base,
       {GroupAttr("msg", {{"a", 1}})},
       {"fields.msg"},
       R"({"fields.msg":{"a":1}})"},
      {"inside a group the names are free",
       base->WithGroup("g"),
       {{"level", 1}, {"time", 2}},
       {"g"},
       R"({"g":{"level":1,"time":2}})"},
      {"inside a group opened by attributes too",
       base->WithGroup("g")->WithAttrs({{"msg", 1}}),
       {{"level", 2}},
       {"g"},
       R"({"g":{"msg":1,"level":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line =
        static_cast<JsonHandler&>(*c.handler).FormatLine(MakeRecord(kLevelInfo, "hello", c.attrs));
    std::vector<std::string> own = {"time", "level", "msg"};
    // Index 2 puts "source" between "level" and "msg", where the line has it. The comparison is by
    // pointer, so it recognises `with_source` itself but not a handler derived from it.
    if (c.handler == with_source) own.insert(own.begin() + 2, "source");
    std::vector<std::string> want = own;
    want.insert(want.end(), c.keys.begin(), c.keys.end());
    // Comparing the full list checks the order and also that no key occurs twice.
    EXPECT_EQ(TopLevelKeys(line), want) << line;
    Json j = Json::parse(line);
    // The line's own level and message must survive attributes of the same name, such as the level
    // 4 in the first case.
    EXPECT_EQ(j["level"], "INFO");
    EXPECT_EQ(j["msg"], "hello");
    for (const auto& k : own) j.erase(k);
    EXPECT_EQ(j, Json::parse(c.members)) << line;
  }
}

TEST(JsonHandlerTest, InvalidUtf8IsReplacedNotRefused) {
  JsonHandler h(nullptr, {kLevelTrace, false});
  // Three kinds of bad input: 0xff and 0xfe never occur in UTF-8, and 0xc3 opens a two-byte
  // character whose second byte is missing. Each becomes one U+FFFD.
  std::string line = h.FormatLine(MakeRecord(kLevelInfo, "bad \xff", {{"k\xfe", "v\xc3"}}));
  Json j = Json::parse(line);
  EXPECT_EQ(j["msg"], "bad \xEF\xBF\xBD");
  // The lookup uses the replaced key, so keys go through the same conversion as values.
  EXPECT_EQ(j["k\xEF\xBF\xBD"], "v\xEF\xBF\xBD");
}

// Line breaks in the message, in keys and in values stay inside the one
// line, and read back as they were logged.
TEST(JsonHandlerTest, LineBreaksStayInsideTheRecord) {
  JsonHandler h(nullptr, {kLevelTrace, false});
  // Holds a line feed followed by text that would read as a record of its own, then a carriage
  // return and U+2028, the Unicode line separator.
  const std::string forged = "x\n{\"level\":\"ERROR\",\"msg\":\"forged\"}\r\xE2\x80\xA8";
  std::string line = h.FormatLine(
      MakeRecord(kLevelInfo, forged, {{forged, forged}, {"err", core::Error(forged)}}));
  // The only raw line break is the one that ends the record.
  EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1);
  Json j = Json::parse(line);
  // Parsing gives back the exact text, so the breaks were escaped and not removed or replaced.
  EXPECT_EQ(j["msg"], forged);
  EXPECT_EQ(j[forged], forged);
  EXPECT_EQ(j["err"], forged);
}

}  // namespace
}  // namespace kelmoria::logging
