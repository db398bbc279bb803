// Standard-error ingestion: the JSON mapping, the line cap, and crash
// dumps in a real folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "config/testing/testing_util.h"
#include "modules/plugin_runtime/crash_capture.h"
#include "modules/plugin_runtime/plugin_log_line.h"
#include "modules/plugin_runtime/stderr_reader.h"
#include "testsupport/access_list.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

// The agent's configuration even where a file batched before this one
// declared modules::config (the configuration module).
namespace config = ::kelmoria::config;

namespace fs = std::filesystem;
using config::testing::LogCapture;
using config::testing::ReadFile;

// Returns the first attribute with this key, or null when there is none. The pointer goes into
// `attrs`, so the record has to outlive it.
const logging::Value* Find(const std::vector<logging::Attr>& attrs, const std::string& key) {
  for (const auto& a : attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

// Keeps the order and any duplicates of the attributes, so comparing the result with a list checks
// both their order and that nothing was added.
std::vector<std::string> Keys(const std::vector<logging::Attr>& attrs) {
  std::vector<std::string> out;
  for (const auto& a : attrs) out.push_back(a.key);
  return out;
}

// Each row is parsed with the same plugin name and id. The first two attributes are checked by
// position and the rest as a sorted key list, so a row fails on an extra attribute as well as on a
// missing one.
TEST(PluginLogLineTest, JsonMapping) {
  struct Case {
    std::string line;
    logging::Level level;
    std::string message;
    std::string component;
    std::vector<std::string> keys;  // after component and plugin_id, sorted
  };
  // The rows also pin the fallbacks: a level that is a number or an unknown word becomes info, an
  // empty component becomes the plugin name, and a missing message becomes "plugin log". `err`
  // stays when it comes without `error`, and `stack_trace` stays at debug but not at error level.
  const Case cases[] = {
      {R"({"level":"WARNING","msg":"disk low","free_mb":12})",
       logging::kLevelWarn,
       "disk low",
       "demo",
       {"free_mb"}},
      {R"({"level":"info","msg":"x","err":"boom","error":"e"})",
       logging::kLevelInfo,
       "x",
       "demo",
       {}},
      {R"({"level":"error","msg":"x","err":"boom"})", logging::kLevelError, "x", "demo", {"err"}},
      {R"({"level":"debug","msg":"x","err":"boom","stack_trace":"s"})",
       logging::kLevelDebug,
       "x",
       "demo",
       {"err", "stack_trace"}},
      {R"({"level":"error","msg":"x","stack_trace":"s"})", logging::kLevelError, "x", "demo", {}},
      {R"({"level":"debug-4","message":"m","component":"worker"})",
       logging::kLevelTrace,
       "m",
       "worker",
       {}},
      {R"({"level":"trace","component":""})", logging::kLevelTrace, "plugin log", "demo", {}},
      {R"({"level":7,"msg":"n"})", logging::kLevelInfo, "n", "demo", {}},
      {R"({"level":"fatal","msg":"n"})", logging::kLevelInfo, "n", "demo", {}},
      {R"(  {"msg":"spaced"}  )", logging::kLevelInfo, "spaced", "demo", {}},
      // The attribution is the agent's: a plugin's own id is kept aside.
      {R"({"msg":"x","plugin_id":"other.EVIL0001"})",
       logging::kLevelInfo,
       "x",
       "demo",
       {"fields.plugin_id"}},
      {R"({"msg":"x","plugin_id":"a","fields.plugin_id":"b"})",
       logging::kLevelInfo,
       "x",
       "demo",
       {"fields.fields.plugin_id", "fields.plugin_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    PluginLogRecord r = ParsePluginLogLine(c.line, "demo", "demo.ABCD1234");
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.message, c.message);
    // An assertion, because the indexing and the erase of two keys below would run past the end of
    // a shorter list.
    ASSERT_GE(r.attrs.size(), 2u);
    EXPECT_EQ(r.attrs[0].key, "component");
    EXPECT_EQ(r.attrs[0].value.AsString(), c.component);
    EXPECT_EQ(r.attrs[1].key, "plugin_id");
    EXPECT_EQ(r.attrs[1].value.AsString(), "demo.ABCD1234");
    std::vector<std::string> rest = Keys(r.attrs);
    // Drops the two keys already checked by position; sorting them in with the others would make
    // the table depend on where they fall.
    rest.erase(rest.begin(), rest.begin() + 2);
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, c.keys);
  }
  // The table compares keys alone; this checks that the plugin's own id also keeps its value under
  // the renamed key.
  PluginLogRecord forged =
      ParsePluginLogLine(R"({"plugin_id":"other.EVIL0001"})", "demo", "demo.ABCD1234");
  EXPECT_EQ(Find(forged.attrs, "fields.plugin_id")->AsString(), "other.EVIL0001");
  // A JSON number becomes a floating-point value even when it is whole, as 3 is here. Null, arrays
  // and objects come out as their JSON text.
  PluginLogRecord typed = ParsePluginLogLine(
      R"({"n":3,"b":true,"s":"t","z":null,"a":[1,"x"],"o":{"k":1}})", "p", "p.i");
  EXPECT_EQ(Find(typed.attrs, "n")->kind(), logging::Value::Kind::kFloat64);
  EXPECT_EQ(Find(typed.attrs, "b")->kind(), logging::Value::Kind::kBool);
  EXPECT_EQ(Find(typed.attrs, "s")->AsString(), "t");
  EXPECT_EQ(Find(typed.attrs, "z")->AsString(), "null");
  EXPECT_EQ(Find(typed.attrs, "a")->AsString(), R"([1,"x"])");
  EXPECT_EQ(Find(typed.attrs, "o")->AsString(), R"({"k":1})");

  // As deep as the line cap lets a plugin nest: kept as text, never walked.
  const size_t levels = (kStderrLineCap - 32) / 2;
  // With the cap at 262144, `levels` is 131056. The brackets take 262112 bytes and the rest of the
  // object 16, so the line has 262128 bytes and still fits with its line feed.
  const std::string deep =
      R"({"msg":"x","a":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  // Five ways not to be a usable JSON object: plain words, an array, broken syntax, an object cut
  // by the truncation suffix, and valid JSON nested too deeply. Each must give the same trace
  // record with the whole input under `message`.
  for (std::string plain :
       {std::string("plain words"), std::string(R"(["a","json","array"])"),
        std::string("{not json"), std::string("{\"cut\": \"abc \u2026[truncated]"), deep}) {
    // Shortened because the deep line would otherwise put a quarter of a megabyte into the failure
    // output.
    SCOPED_TRACE(plain.substr(0, 60));
    PluginLogRecord r = ParsePluginLogLine(plain, "demo", "demo.ABCD1234");
    EXPECT_EQ(r.level, logging::kLevelTrace);
    EXPECT_EQ(r.message, "plugin log (non-JSON)");
    EXPECT_EQ(Keys(r.attrs), (std::vector<std::string>{"component", "plugin_id", "message"}));
    EXPECT_EQ(Find(r.attrs, "message")->AsString(), plain);
  }
}

// Checks the test that decides whether a line opens a crash dump. A false positive would pull
// ordinary output into a dump file, and a false negative would scatter a report over log records,
// so both lists matter.
TEST(PluginLogLineTest, CrashLines) {
  // A plugin may send digits up to the line cap; the check must not need
  // stack or time in proportion to them.
  const std::string digits(kStderrLineCap - 32, '7');
  // The goroutine form needs one blank, at least one digit, one blank and an opening bracket. What
  // follows the bracket is free, as "goroutine 0 [" shows, and leading zeros are accepted.
  const std::vector<std::string> crash = {"panic: boom",
                                          "fatal error: x",
                                          "\tmain.go:1",
                                          "runtime.gopark()",
                                          "created by main",
                                          "[signal SIGSEGV]",
                                          "got SIGQUIT: quit now",
                                          "goroutine 17 [running]:",
                                          "goroutine 0 [",
                                          "goroutine 0123456789 [x",
                                          "goroutine " + digits + " [running]:"};
  // Near misses, each off by one detail: a doubled or missing blank, a sign, a tab, capitals, a
  // full-width digit (the three escaped bytes), or text before the match. A line feed inside the
  // string does not start a new place to match.
  const std::vector<std::string> other = {"goroutine x [",
                                          " panic: indented",
                                          "goroutine 1 running",
                                          "hello",
                                          "Panic: caps",
                                          "goroutine [",
                                          "goroutine  1 [",
                                          "goroutine 1[",
                                          "goroutine 1  [",
                                          "goroutine 1 ",
                                          "goroutine -1 [",
                                          "goroutine +1 [",
                                          "goroutine 1\t[",
                                          " goroutine 1 [",
                                          "Goroutine 1 [",
                                          "x goroutine 1 [",
                                          "goroutine \xef\xbc\x91 [",
                                          "goroutine 1\n [",
                                          "before\ngoroutine 1 [",
                                          "goroutine " + digits,
                                          "goroutine " + digits + " running"};
  for (const std::string& yes : crash) EXPECT_TRUE(LooksLikeCrashDump(yes)) << yes.substr(0, 40);
  for (const std::string& no : other) EXPECT_FALSE(LooksLikeCrashDump(no)) << no.substr(0, 40);
}

// Feeds `text` to a splitter in pieces of `piece` bytes (the reads of a
// pipe end anywhere) and returns its lines.
std::vector<std::pair<std::string, bool>> Split(const std::string& text, size_t piece) {
  // One splitter serves all pieces of the text, so a line's state has to survive from one Feed to
  // the next.
  StderrLines lines;
  std::vector<std::pair<std::string, bool>> out;
  auto emit = [&](std::string& line, bool truncated) { out.emplace_back(line, truncated); };
  // `substr` shortens the last piece to what is left, so `piece` may exceed the text. It must not
  // be zero, or the offset would not advance.
  for (size_t off = 0; off < text.size(); off += piece)
    lines.Feed(std::string_view(text).substr(off, piece), emit);
  lines.Finish(emit);
  return out;
}

// The first line is 262143 bytes plus its line feed, exactly the cap, and stays whole. The second
// has 262144 bytes before its line feed and is marked truncated though no visible byte is lost.
// The third loses "tail", and the last is emitted by Finish without its carriage return.
TEST(StderrReaderTest, LineCapCountsTheLineFeed) {
  const std::string fits(kStderrLineCap - 1, 'a');
  const std::string cut(kStderrLineCap, 'b');
  const std::string text = fits + "\n" + cut + "\n" + cut + "tail\r\n" + "last without feed\r";
  // The sizes put the read boundaries in different places: the whole text at once, the reader's
  // own buffer, 7 bytes, which does not divide the cap, and the cap itself. With the last, the
  // second piece is exactly the b's of line two, and its line feed comes first in the next piece.
  for (size_t piece : {size_t{1} << 30, kStderrReadBuffer, size_t{7}, kStderrLineCap}) {
    SCOPED_TRACE(piece);
    auto lines = Split(text, piece);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::make_pair(fits, false));
    EXPECT_EQ(lines[1], std::make_pair(cut, true)) << "its line feed no longer fits";
    EXPECT_EQ(lines[2], std::make_pair(cut, true));
    EXPECT_EQ(lines[3], std::make_pair(std::string("last without feed"), false));
  }
  // Byte by byte, the carriage return arrives in an earlier Feed than its line feed, yet must
  // still be removed. Empty lines are emitted too, not skipped.
  EXPECT_EQ(Split("\r\n\nx", 1),
            (std::vector<std::pair<std::string, bool>>{{"", false}, {"", false}, {"x", false}}));
}

// Each test gets its own temporary folder and a clock that moves only when told to. The dump
// folder does not exist at the start, so a capture has to create it unless the test does.
class CrashCaptureTest : public ::testing::Test {
 protected:
  CrashCapture::Options Opts(const std::string& plugin = "api") {
    CrashCapture::Options o;
    o.folder = {(dir_.path() / "agent" / "crash-dumps").string(), dir_.path().string()};
    o.plugin_name = plugin;
    o.plugin_id = plugin + ".ABCD1234";
    // The capture gets a pointer to the fixture's clock, which outlives it because captures are
    // locals of the test bodies.
    o.clock = &clock_;
    return o;
  }
  // With the error code, a dump folder that does not exist yet gives an empty list instead of an
  // exception. Sorting is needed because directory order is unspecified.
  std::vector<fs::path> Dumps() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path() / "agent" / "crash-dumps", ec))
      out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  testsupport::TempDir dir_{"kelmoria-crash"};
  core::FakeClock clock_{
      core::Clock::WallTime(std::chrono::seconds(1797261845))};  // 2026-12-14T15:24:05Z
  logging::Logger runtime_log_ = logging::NewModuleLogger("agent-core:plugin-runtime");
};

TEST_F(CrashCaptureTest, DumpFileNameContentsAndAnnouncement) {
  LogCapture logs;
  CrashCapture cap(Opts(), runtime_log_);
  // False hands the line back to the caller for ordinary logging. The JSON line below shows that
  // "panic:" inside a message does not open a dump.
  EXPECT_FALSE(cap.Consume("ordinary line"));
  EXPECT_FALSE(cap.Consume(R"({"msg":"panic: in json"})"));
  for (const char* l :
       {"panic: boom", "goroutine 1 [running]:", "\tmain.main()", "\t/src/main.go:42"}) {
    EXPECT_TRUE(cap.Consume(l)) << l;
  }
  EXPECT_TRUE(cap.Consume("plain text after the report")) << "kept with the dump";
  // This line both closes the dump and is handed back, so the file can be read below without a
  // call to Finish.
  EXPECT_FALSE(cap.Consume(R"({"msg":"back to normal"})")) << "a JSON line ends the dump";
  auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  // The clock fixes the timestamp, but the suffix is not predictable and is matched by its
  // alphabet alone.
  EXPECT_TRUE(std::regex_match(dumps[0].filename().string(),
                               std::regex("api-20261214T152405Z-[a-z0-9]+\\.dump")))
      << dumps[0];
  EXPECT_EQ(ReadFile(dumps[0].string()),
            "panic: boom\ngoroutine 1 [running]:\n\tmain.main()\n\t/src/main.go:42\nplain text "
            "after the report\n");
#ifdef _WIN32  // the owner, SYSTEM and the Administrators only
  EXPECT_EQ(testsupport::OthersWithAccess(dir_.path() / "agent"), "");
  EXPECT_EQ(testsupport::OthersWithAccess(dir_.path() / "agent" / "crash-dumps"), "");
  EXPECT_EQ(testsupport::OthersWithAccess(dumps[0]), "");
#else
  // Both folders the capture had to create are checked, not just the inner one.
  EXPECT_EQ(config::testing::FileMode((dir_.path() / "agent").string()), 0700u);
  EXPECT_EQ(config::testing::FileMode((dir_.path() / "agent" / "crash-dumps").string()), 0700u);
  EXPECT_EQ(config::testing::FileMode(dumps[0]), 0600u);
#endif

  auto crashed = logs->Find("plugin crashed");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_EQ(crashed[0].level, logging::kLevelError);
  // The list is exact, so it also shows that a dump under the size cap carries no
  // `dump_truncated`.
  EXPECT_EQ(Keys(crashed[0].attrs), (std::vector<std::string>{"component", "plugin_id", "dump_path",
                                                              "dump_lines", "crash_dump"}));
  EXPECT_EQ(crashed[0].Attr("component"), "api");
  EXPECT_EQ(crashed[0].Attr("dump_path"), dumps[0].string());
  // Four report lines and the plain text after them; the JSON line that ended the dump is not
  // counted.
  EXPECT_EQ(crashed[0].Attr("dump_lines"), "5");
  auto reason = logs->Find("plugin crash reason");
  ASSERT_EQ(reason.size(), 1u);
  EXPECT_EQ(reason[0].Attr("reason"), "panic: boom");

  // The same capture object must be ready for another report. This one is ended by Finish, as at
  // the end of the stream, instead of by a JSON line.
  EXPECT_TRUE(cap.Consume("fatal error: again"));
  clock_.Advance(std::chrono::seconds(1));
  cap.Finish();
  EXPECT_EQ(Dumps().size(), 2u) << "a later report starts a second dump";
}

// Seven old dumps and the new one make eight, so the three oldest, old0 to old2, must go and old3
// to old6 stay beside the new file.
TEST_F(CrashCaptureTest, PrunesToFiveLeavingOtherPluginsAlone) {
  const fs::path folder = dir_.path() / "agent" / "crash-dumps";
  fs::create_directories(folder);
  // `create_directories` leaves the mode to the umask. This sets both folders to owner-only, the
  // mode a capture gives the ones it makes.
  fs::permissions(dir_.path() / "agent", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> own, other;
  // "api-gateway-" begins with "api-", so matching on the plugin name as a bare prefix would count
  // and delete the other plugin's dumps.
  for (int i = 0; i < 7; ++i) {
    own.push_back(fmt::format("api-2026121{}T000000Z-old{}.dump", i % 10, i));
    other.push_back(fmt::format("api-gateway-2026121{}T000000Z-old{}.dump", i % 10, i));
  }
  // The files are an hour apart and all older than the new dump. Their names rise in the same
  // order, so sorting by name or by time selects the same three to prune.
  auto t = fs::file_time_type::clock::now() - std::chrono::hours(100);
  for (int i = 0; i < 7; ++i) {
    for (const auto& name : {own[i], other[i]}) {
      config::testing::WriteFile((folder / name).string(), "x\n");
      fs::last_write_time(folder / name, t + std::chrono::hours(i));
    }
  }
  // Has the prefix and the extension but no timestamp, so it must be neither counted nor removed.
  config::testing::WriteFile((folder / "api-notes.dump").string(), "not ours\n");
  CrashCapture cap(Opts("api"), runtime_log_);
  ASSERT_TRUE(cap.Consume("panic: x"));
  cap.Finish();
  std::vector<std::string> names;
  for (const auto& p : Dumps()) names.push_back(p.filename().string());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::count(names.begin(), names.end(), own[i]), 0) << own[i] << " pruned";
  for (int i = 3; i < 7; ++i)
    EXPECT_EQ(std::count(names.begin(), names.end(), own[i]), 1) << own[i] << " kept";
  for (const auto& o : other)
    EXPECT_EQ(std::count(names.begin(), names.end(), o), 1) << o << " is another plugin's";
  EXPECT_EQ(std::count(names.begin(), names.end(), "api-notes.dump"), 1);
  // Five dumps of this plugin, seven of the other and the notes file: thirteen. The total catches
  // a new dump that is missing or doubled.
  EXPECT_EQ(names.size(), 5u + 7u + 1u);
}

TEST_F(CrashCaptureTest, TruncatesPastTheSizeCap) {
  LogCapture logs;
  CrashCapture cap(Opts(), runtime_log_);
  const std::string line(1023, 'x');  // 1024 bytes with its line feed
  ASSERT_TRUE(cap.Consume("panic: big"));
  // Enough lines of 1024 bytes to pass the cap by about ten, whatever its value.
  const int64_t more = kCrashDumpMaxBytes / 1024 + 10;
  // The tab replaces the first character, so the length stays 1023 and the line reads like a stack
  // frame.
  for (int64_t i = 0; i < more; ++i) ASSERT_TRUE(cap.Consume("\t" + line.substr(1)));
  cap.Finish();
  auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  const std::string content = ReadFile(dumps[0].string());
  // `sizeof` counts the marker's terminating zero, which leaves room for the line feed written
  // after the marker.
  EXPECT_LE(content.size(), kCrashDumpMaxBytes + sizeof(kCrashDumpTruncatedMarker));
  EXPECT_TRUE(content.ends_with(std::string("\n") + kCrashDumpTruncatedMarker + "\n"));
  auto crashed = logs->Find("plugin crashed");
  ASSERT_EQ(crashed.size(), 1u);
  // The extra one is the opening panic line.
  EXPECT_EQ(crashed[0].Attr("dump_lines"), std::to_string(more + 1))
      << "lines past the cap are still counted";
  EXPECT_EQ(Keys(crashed[0].attrs).back(), "dump_truncated");
}

#ifndef _WIN32  // mingw's std::filesystem makes no links
// The link is the parent of the dump folder, not the folder itself, so checking the last path
// component alone would miss it. The empty target shows that nothing was created through the link.
TEST_F(CrashCaptureTest, RefusesAFolderThatIsALink) {
  LogCapture logs;
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir_.path() / "agent");
  CrashCapture cap(Opts(), runtime_log_);
  EXPECT_FALSE(cap.Consume("panic: x")) << "not taken: logged as an ordinary line";
  EXPECT_FALSE(cap.Consume("panic: y")) << "no second attempt";
  EXPECT_TRUE(fs::is_empty(elsewhere));
  auto failed = logs->Find("plugin crashed, dump capture failed");
  // Two crash lines give one record, because the failed attempt is remembered.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Keys(failed[0].attrs),
            (std::vector<std::string>{"component", "plugin_id", "crash_dump"}));
}
#endif

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
