/*
 * Fixes the exact text of SimpleTextHandler's lines, and that of the times, level names and level
 * parsing around them. Where only the text matters, the handler has a null writer and the tests
 * compare what FormatLine returns; a MemoryWriter is used where the write itself is checked. Times
 * are written in the local zone, so tests whose expected text holds a time first set TZ with
 * ScopedTimeZone, while others cut the time off with Tail.
 */
#include "logging/text_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "logging/format.h"
#include "logging/level.h"
#include "logging/testing/test_util.h"

namespace kelmoria::logging {
namespace {

using namespace std::chrono_literals;
using testing::FixedTime;
using testing::MakeRecord;
using testing::MemoryWriter;
using testing::ScopedTimeZone;

// Everything after "] " of a line with hiding off, without the line feed.
std::string Tail(const SimpleTextHandler& h, const Record& r) {
  std::string line = h.FormatLine(r);
  size_t at = line.find("] ");
  // The 3 stands for the two characters of "] " and the final line feed. Only the first "] " is
  // searched for, so one inside the message does no harm.
  return line.substr(at + 2, line.size() - at - 3);
}

TEST(SimpleTextHandlerTest, ExampleLineIsByteExactAndWrittenOnce) {
  // POSIX zone strings count hours west of Greenwich as positive, so "CET-1" is one hour east and
  // 09:15:30Z is written as 10:15:30+01:00.
  ScopedTimeZone tz("CET-1");
  auto sink = std::make_shared<MemoryWriter>();
  // Hiding is on, yet both attributes must appear, since neither `component` nor `plugin` is a
  // hidden key.
  SimpleTextHandler h(sink, {}, /*mute_all_attributes=*/true, /*debug_show_all=*/1);
  Record r = MakeRecord(kLevelInfo, "plugin started",
                        {{"component", "agent-core:plugin-manager"}, {"plugin", "database"}});
  ASSERT_FALSE(h.Handle(r));
  ASSERT_EQ(sink->Writes().size(), 1u);
  EXPECT_EQ(sink->Writes()[0],
            "2025-03-01T10:15:30+01:00 [INFO] plugin started component=agent-core:plugin-manager "
            "plugin=database\n");
}

TEST(SimpleTextHandlerTest, TimesUseTheLocalOffsetAndZForUtc) {
  {
    ScopedTimeZone tz("UTC0");
    SimpleTextHandler h(nullptr, {}, false, 1);
    // The 250 milliseconds must not show: times in text lines, in front and as attribute values,
    // are in whole seconds.
    Record r = MakeRecord(kLevelWarn, "m", {{"at", FixedTime(250)}});
    EXPECT_EQ(h.FormatLine(r), "2025-03-01T09:15:30Z [WARN] m at=2025-03-01T09:15:30Z\n");
  }
  {
    // A positive POSIX offset lies west of Greenwich, so 09:15:30Z less three and a half hours
    // gives 05:45:30-03:30.
    ScopedTimeZone tz("XYZ+03:30");
    SimpleTextHandler h(nullptr, {}, false, 1);
    EXPECT_EQ(h.FormatLine(MakeRecord(kLevelError, "m")), "2025-03-01T05:45:30-03:30 [ERROR] m\n");
  }
}

// The clock's whole range, its ends included, with the fraction of the
// second before the instant.
TEST(FormatTest, Rfc3339CoversTheClocksWholeRange) {
  ScopedTimeZone tz("UTC0");
  using Clock = std::chrono::system_clock;
  struct Case {
    Clock::time_point t;
    std::string want;
  };
  // The ends are those of a clock that counts nanoseconds in 64 bits. Before 1970 the second is
  // rounded down, not towards zero: min() is -9223372036.854775808 s, which is second -9223372037
  // plus 0.145224192. In the same way -1ns is the last nanosecond of 1969. A fraction of zero is
  // left out altogether.
  const Case cases[] = {
      {Clock::time_point::min(), "1677-09-21T00:12:43.145224192Z"},
      {Clock::time_point::min() + 500ms, "1677-09-21T00:12:43.645224192Z"},
      {Clock::time_point::min() + 1s, "1677-09-21T00:12:44.145224192Z"},
      {Clock::time_point(-1ns), "1969-12-31T23:59:59.999999999Z"},
      {Clock::time_point(), "1970-01-01T00:00:00Z"},
      {Clock::time_point::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendRfc3339(out, c.t, Fraction::kNanos);
    EXPECT_EQ(out, c.want);
  }
}

TEST(SimpleTextHandlerTest, HiddenKeysFollowMuteAndDebugShowAll) {
  struct Case {
    bool mute;
    int64_t show_all;
    Level level;
    bool path_shown;
  };
  // Levels -6 and -2 lie on either side of DEBUG and are neither DEBUG nor TRACE, so
  // debug_show_all 1 does not lift hiding for them. The value 2 acts like 0, and with mute off the
  // other settings make no difference.
  const Case cases[] = {
      {true, 1, kLevelWarn, false},  {true, 1, kLevelInfo, false},  {true, 1, kLevelDebug, true},
      {true, 1, kLevelTrace, true},  {true, 1, -6, false},          {true, 1, -2, false},
      {true, 0, kLevelDebug, false}, {true, 0, kLevelTrace, false}, {true, 2, kLevelDebug, false},
      {false, 0, kLevelInfo, true},  {false, 1, kLevelError, true},
  };
  for (const auto& c : cases) {
    SimpleTextHandler h(nullptr, {}, c.mute, c.show_all);
    std::string tail = Tail(h, MakeRecord(c.level, "m", {{"path", "/x"}, {"plugin", "db"}}));
    EXPECT_EQ(tail, c.path_shown ? "m path=/x plugin=db" : "m plugin=db")
        << "mute=" << c.mute << " show_all=" << c.show_all << " level=" << c.level;
  }
}

TEST(SimpleTextHandlerTest, HiddenKeyRulesInsideGroupsAndNeverHiddenKeys) {
  SimpleTextHandler muted(nullptr, {}, true, 0);
  // `request_id` is hidden by its bare key although it sits in a group, while a group that is
  // itself called "metadata" keeps its member x. The three `timestamp` attributes, at depths of
  // two, one and no groups, are all dropped.
  Record r = MakeRecord(kLevelError, "m",
                        {GroupAttr("request", {{"request_id", "r1"}, {"x", 1}}),
                         GroupAttr("metadata", {{"x", 2}}),
                         {"error", core::Error("boom")},
                         {"err", "e"},
                         {"plugin_id", "p.1"},
                         {"plugin_name", "p"},
                         GroupAttr("g", {{"timestamp", 1}, GroupAttr("h", {{"timestamp", 2}})}),
                         {"timestamp", 3}});
  EXPECT_EQ(Tail(muted, r),
            "m request.x=1 metadata.x=2 error=boom err=e plugin_id=p.1 plugin_name=p");

  // With hiding off request_id comes back but the timestamps stay away, since that rule does not
  // depend on hiding.
  SimpleTextHandler open(nullptr, {}, false, 0);
  EXPECT_EQ(Tail(open, r),
            "m request.request_id=r1 request.x=1 metadata.x=2 error=boom err=e plugin_id=p.1 "
            "plugin_name=p");

  const auto& hidden = HiddenAttrKeys();
  // The exact count notices a key that is added, lost or listed twice, as a duplicate would leave
  // the set one smaller.
  EXPECT_EQ(hidden.size(), 55u);
  for (const char* k :
       {"path", "session_key", "interface", "time", "key", "id", "sql", "metadata"}) {
    EXPECT_TRUE(hidden.count(k)) << k;
  }
  for (const char* k : {"plugin_id", "plugin_name", "error", "err", "plugin", "component"}) {
    EXPECT_FALSE(hidden.count(k)) << k;
  }
}

TEST(SimpleTextHandlerTest, ValuesAreWrittenByKind) {
  // Needed for the one case that is a time; the other values do not depend on the zone.
  ScopedTimeZone tz("CET-1");
  struct Case {
    Value value;
    std::string want;
  };
  // A blank or a character that must be escaped puts a string in quotes; an equals sign or a
  // double quote alone does not, so a=b"c stays bare. An empty string leaves nothing after the
  // equals sign. Texts in errors, lists and maps are escaped but never quoted, and map keys come
  // out sorted. Doubles change to exponent form between 123456 and 1e6. FixedTime(999) shows that
  // times are cut to the second and not rounded.
  const Case cases[] = {
      {"simple", "simple"},
      {"with blank", "\"with blank\""},
      {"a=b\"c", "a=b\"c"},
      {"", ""},
      {"tab\there", "\"tab\\there\""},
      {"cr\rlf\n", "\"cr\\rlf\\n\""},
      {"q \"x\" \\ \x01\x7f\a\b\f\v", "\"q \\\"x\\\" \\\\ \\x01\\x7f\\a\\b\\f\\v\""},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"bad \xff\xC3 \xED\xA0\x80", "\"bad \\xff\\xc3 \\xed\\xa0\\x80\""},
      {"nb \xC2\xA0 zw \xE2\x80\x8B pu \xF3\xB0\x80\x80",
       "\"nb \\u00a0 zw \\u200b pu \\U000f0000\""},
      // Whatever is written escaped is written quoted, even without a blank.
      {"no-blank\x01", "\"no-blank\\x01\""},
      {"vt\vff\f", "\"vt\\vff\\f\""},
      {"ls\xE2\x80\xA8nel\xC2\x85", "\"ls\\u2028nel\\u0085\""},
      {"bad\xff", "\"bad\\xff\""},
      {-42, "-42"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {2.5e-05, "2.5e-05"},
      {1e100, "1e+100"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {true, "true"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {1h, "1h0m0s"},
      {250ms, "250ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {0s, "0s"},
      {-1500ms, "-1.5s"},
      {FixedTime(999), "2025-03-01T10:15:30+01:00"},
      {core::Error("bad thing\nhappened here"), "bad thing\\nhappened here"},
      {AnyText{"custom thing"}, "custom thing"},
      {AnyText{"custom\r\nthing"}, "custom\\r\\nthing"},
      {Value::List({"a b", 1, true}), "[a b 1 true]"},
      {Value::List({"a\nb"}), "[a\\nb]"},
      {Value::Map({{"b", 2}, {"a", "x y"}}), "map[a:x y b:2]"},
      {Value::Map({{"k\n", "v\n"}}), "map[k\\n:v\\n]"},
      {Value::Nil(), "<nil>"},
      {Value::Lazy([] { return Value(7); }), "7"},
  };
  SimpleTextHandler h(nullptr, {}, false, 1);
  for (const auto& c : cases) {
    EXPECT_EQ(Tail(h, MakeRecord(kLevelInfo, "m", {{"v", c.value}})), "m v=" + c.want);
  }
}

TEST(SimpleTextHandlerTest, AttributesGroupsAndDuplicates) {
  // Owned by a shared_ptr because WithGroup("") at the end calls shared_from_this.
  auto base = std::make_shared<SimpleTextHandler>(nullptr, HandlerOptions{}, false, 1);
  struct Case {
    const char* name;
    HandlerPtr handler;
    std::vector<Attr> attrs;
    std::string want;
  };
  auto g = base->WithGroup("g");
  // Keys are compared after the group path is added, so a=1 outside g and a=2 inside it are two
  // attributes, a and g.a. With plugin=a, x=1, plugin=b the key is written once, in its first
  // place with its last value: plugin=b x=1.
  const Case cases[] = {
      {"handler attrs first", base->WithAttrs({{"a", 1}}), {{"b", 2}}, "m a=1 b=2"},
      {"group qualifies record attrs", g, {{"x", 1}}, "m g.x=1"},
      {"attrs keep their own group",
       base->WithAttrs({{"a", 1}})->WithGroup("g"),
       {{"a", 2}},
       "m a=1 g.a=2"},
      {"attrs after group are qualified", g->WithAttrs({{"a", 1}}), {}, "m g.a=1"},
      {"nested groups", g->WithGroup("h"), {GroupAttr("i", {{"x", 1}})}, "m g.h.i.x=1"},
      {"empty key outside a group", base, {{"", 1}, {"b", 2}}, "m b=2"},
      {"empty key inside a group", g, {{"", "v"}}, "m g=v"},
      {"group with empty key inlines", base, {GroupAttr("", {{"x", 1}}), {"y", 2}}, "m x=1 y=2"},
      {"empty group adds nothing", base, {GroupAttr("e", {}), {"y", 2}}, "m y=2"},
      {"repeated key keeps first place, last value",
       base,
       {{"plugin", "a"}, {"x", 1}, {"plugin", "b"}},
       "m plugin=b x=1"},
      {"record value replaces handler value",
       base->WithAttrs({{"k2", "h"}}),
       {{"z", 0}, {"k2", "r"}},
       "m k2=r z=0"},
  };
  for (const auto& c : cases) {
    // The cast is valid because WithAttrs and WithGroup of a SimpleTextHandler return
    // SimpleTextHandlers again.
    auto& h = static_cast<SimpleTextHandler&>(*c.handler);
    EXPECT_EQ(Tail(h, MakeRecord(kLevelInfo, "m", c.attrs)), c.want) << c.name;
  }
  // An empty name must return the same object, not an equal copy.
  EXPECT_EQ(base->WithGroup(""), base);
}

// A message and a key are written bare, as logged, except for what would
// break the line: a plugin's "msg" or key holding a line feed must not
// write a line of its own choosing.
TEST(SimpleTextHandlerTest, MessageAndKeysAreWrittenBareWithLineBreaksEscaped) {
  ScopedTimeZone tz("UTC0");
  struct Case {
    std::string message;
    std::vector<Attr> attrs;
    std::string want;
  };
  // Double quotes and backslashes stay as logged, because a bare message is not inside quotes that
  // they could end. An empty message leaves two blanks before the first attribute. A message or
  // key that imitates a second log line stays within its own, as its line feed becomes a backslash
  // and an n; the blanks inside such a key are kept.
  const Case cases[] = {
      {"", {{"k", "v"}}, "2025-03-01T09:15:30Z [INFO]  k=v\n"},
      {"plain \"q\" C:\\dir", {}, "2025-03-01T09:15:30Z [INFO] plain \"q\" C:\\dir\n"},
      {"two\nlines \"q\"", {}, "2025-03-01T09:15:30Z [INFO] two\\nlines \"q\"\n"},
      {"x\n2025-03-01T09:15:31Z [ERROR] forged\r",
       {},
       "2025-03-01T09:15:30Z [INFO] x\\n2025-03-01T09:15:31Z [ERROR] forged\\r\n"},
      {"esc \x1b[31m del \x7f ls \xE2\x80\xA8 bad \xff",
       {},
       "2025-03-01T09:15:30Z [INFO] esc \\x1b[31m del \\x7f ls \\u2028 bad \\xff\n"},
      {"m",
       {{"k\n2025-03-01T09:15:31Z [ERROR] forged x", 1}},
       "2025-03-01T09:15:30Z [INFO] m k\\n2025-03-01T09:15:31Z [ERROR] forged x=1\n"},
      {"m", {GroupAttr("g\r", {{"k\t", "v"}})}, "2025-03-01T09:15:30Z [INFO] m g\\r.k\\t=v\n"},
  };
  SimpleTextHandler h(nullptr, {}, false, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(h.FormatLine(MakeRecord(kLevelInfo, c.message, c.attrs)), c.want);
  }
}

TEST(SimpleTextHandlerTest, MuteFlagChangesLaterRecordsAndNotEarlierCopies) {
  auto h = std::make_shared<SimpleTextHandler>(nullptr, HandlerOptions{}, false, 1);
  // Even an empty list gives a separate handler, which copies the flag while it is still off.
  auto before = std::static_pointer_cast<SimpleTextHandler>(h->WithAttrs({}));
  // `pid` is a hidden key, and at INFO debug_show_all 1 does not bring it back.
  Record r = MakeRecord(kLevelInfo, "m", {{"pid", 7}});
  h->SetMuteAllAttributes(true);
  EXPECT_TRUE(h->GetMuteAllAttributes());
  EXPECT_EQ(Tail(*h, r), "m");
  EXPECT_EQ(Tail(*before, r), "m pid=7");
  // Derived after the change, so it starts with the flag on.
  auto after = std::static_pointer_cast<SimpleTextHandler>(h->WithGroup("g"));
  EXPECT_TRUE(after->GetMuteAllAttributes());
}

TEST(SimpleTextHandlerTest, EnabledUsesTheOptionsLevel) {
  auto def = NewSimpleTextHandler(nullptr);
  EXPECT_FALSE(def->Enabled(kLevelDebug));
  EXPECT_TRUE(def->Enabled(kLevelInfo));
  auto trace = NewSimpleTextHandler(nullptr, {kLevelTrace, false});
  EXPECT_TRUE(trace->Enabled(kLevelTrace));
  // Handle does not test the level again.
  auto sink = std::make_shared<MemoryWriter>();
  ASSERT_FALSE(NewSimpleTextHandler(sink)->Handle(MakeRecord(kLevelTrace, "t")));
  EXPECT_EQ(sink->Writes().size(), 1u);

  Config cfg = DefaultConfig();
  cfg.mute_attrs = 1;
  cfg.debug_show_all = 0;
  auto from_config = NewSimpleTextHandlerWithConfig(nullptr, {}, cfg);
  EXPECT_TRUE(from_config->GetMuteAllAttributes());
  // A DEBUG line would show `pid` if debug_show_all were 1; the 0 from the settings has to reach
  // the handler.
  EXPECT_EQ(Tail(*from_config, MakeRecord(kLevelDebug, "m", {{"pid", 1}})), "m");
  // Not a plain on/off test: 1 turns hiding on, and 2 leaves it off.
  cfg.mute_attrs = 2;
  EXPECT_FALSE(NewSimpleTextHandlerWithConfig(nullptr, {}, cfg)->GetMuteAllAttributes());
}

TEST(LevelTest, NamesAndParsing) {
  // A level without a name is written as its distance from a named one: 2 is INFO+2 and 12 is
  // ERROR+4. Below DEBUG the distance is negative, so -6 is DEBUG-2 and -10 is DEBUG-6; only
  // exactly -8 is TRACE.
  const std::pair<Level, const char*> strings[] = {
      {-8, "TRACE"}, {-4, "DEBUG"},   {0, "INFO"},      {4, "WARN"},   {8, "ERROR"},
      {2, "INFO+2"}, {-6, "DEBUG-2"}, {-10, "DEBUG-6"}, {6, "WARN+2"}, {12, "ERROR+4"},
  };
  for (const auto& [level, name] : strings) EXPECT_EQ(LevelString(level), name) << level;
  // LevelName does not know TRACE and writes -8 as four below DEBUG, so the two functions cannot
  // be swapped.
  EXPECT_EQ(LevelName(kLevelTrace), "DEBUG-4");
  EXPECT_EQ(LevelName(kLevelWarn), "WARN");

  const std::pair<const char*, Level> good[] = {{"trace", -8}, {"debug", -4},  {"info", 0},
                                                {"warn", 4},   {"warning", 4}, {"error", 8}};
  for (const auto& [name, level] : good) {
    auto got = ParseLevel(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, level);
  }
  // Parsing neither ignores case nor trims blanks, and the error repeats the input as given, so "
  // info" keeps its blank in the message.
  for (const char* bad : {"Info", "INFO", " info", "info ", "", "fatal"}) {
    auto got = ParseLevel(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), std::string("unknown log level: ") + bad);
    // A caller that prefers a fallback to an error can use value_or on the failed result.
    EXPECT_EQ(got.value_or(kLevelInfo), kLevelInfo);
  }
}

}  // namespace
}  // namespace kelmoria::logging
