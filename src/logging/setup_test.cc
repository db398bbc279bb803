/*
 * Checks how a Config becomes the process-wide logging state, by configuring, logging and reading
 * back the log file or the captured standard error. The cases cover rejected outputs, component
 * levels and their changes at run time, the choice between text and JSON, outputs that fail,
 * forwarding, file rotation and the bootstrap setup. ConfigureFromConfig replaces globals that
 * outlive a test, so tests that log through module loggers install their own setup before they
 * create them. Where a test reads standard error, the redirection starts before the setup and ends
 * before the text is read.
 */
#include "logging/setup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "logging/logger.h"
#include "logging/testing/test_util.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::logging {
namespace {

using testing::CaptureFd;
using testing::ReadFile;
using testing::RecordingForwarder;
using testsupport::TempDir;

// Replaces all default outputs with one file output, so a test's lines go to `path` and nowhere
// else. The format is text unless given, because Tails depends on the text layout.
Config FileConfig(const std::filesystem::path& path, std::string format = "text") {
  Config c = DefaultConfig();
  c.format = std::move(format);
  c.outputs = {OutputConfig{"file", {{"path", path.string()}}}};
  return c;
}

// The file's lines after "] ".
std::vector<std::string> Tails(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(p));
  // The first "] " ends the level, so the cut drops the time and level and leaves text that is the
  // same in every run. A later "] " inside the message is kept.
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
  return out;
}

TEST(ConfigureFromConfigTest, FailuresAreWrappedTwiceAndChangeNothing) {
  TempDir dir;
  ASSERT_FALSE(ConfigureFromConfig(FileConfig(dir.path() / "agent.log"), nullptr));
  // Taken after a setup that worked. Comparing these by identity after each failure shows that a
  // failed call swaps nothing, not even for an equal replacement.
  auto handler = DefaultLogger().handler();
  auto filter = GlobalFilterHandler();
  auto interceptor = GlobalLogInterceptor();
  // Without this check the comparison of filters below could pass with null on both sides.
  ASSERT_NE(filter, nullptr);

  struct Case {
    std::vector<OutputConfig> outputs;
    const char* want;
  };
  // Type names must match exactly, so "STDERR" is as unknown as "bogus", and a path that is a
  // number counts as missing. In the last case the first output is valid, yet the second one still
  // fails the whole call.
  const Case cases[] = {
      {{{"bogus", {}}}, "failed to create bogus handler: unknown output type: bogus"},
      {{{"", {}}}, "failed to create  handler: unknown output type: "},
      {{{"STDERR", {}}}, "failed to create STDERR handler: unknown output type: STDERR"},
      {{{"syslog", {}}}, "failed to create syslog handler: syslog output not yet implemented"},
      {{{"file", {}}}, "failed to create file handler: file output requires 'path' parameter"},
      {{{"file", {{"path", 3}}}},
       "failed to create file handler: file output requires 'path' parameter"},
      {{{"stderr", {}}, {"syslog", {}}},
       "failed to create syslog handler: syslog output not yet implemented"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.outputs = c.outputs;
    core::Error err = ConfigureFromConfig(cfg, nullptr);
    EXPECT_EQ(err.Message(), std::string("failed to create logger from config: ") + c.want);
    EXPECT_EQ(DefaultLogger().handler(), handler);
    EXPECT_EQ(GlobalFilterHandler(), filter);
    EXPECT_EQ(GlobalLogInterceptor(), interceptor);
  }
}

TEST(ConfigureFromConfigTest, ComponentLevelsAndRunTimeChanges) {
  TempDir dir;
  Config cfg = FileConfig(dir.path() / "agent.log");
  cfg.level = " info";  // unrecognised: INFO
  cfg.mute_attrs = 1;
  // The entry for plugin-runtime is more specific than the wildcard and wins, so that module logs
  // at debug. "INFO" is not a level name, since names are lower case, so the entry for
  // agent-core:other has no effect and that module falls under "agent-core:*" at warn.
  cfg.components = {{"agent-core:plugin-runtime", "debug"},
                    {"agent-core:other", "INFO"},
                    {"agent-core:*", "warn"}};
  ASSERT_FALSE(ConfigureFromConfig(cfg, nullptr));
  ASSERT_NE(GlobalTextHandler(), nullptr);
  EXPECT_TRUE(GlobalTextHandler()->GetMuteAllAttributes());

  Logger runtime = NewModuleLogger("agent-core:plugin-runtime");
  Logger other = NewModuleLogger("agent-core:other");
  Logger plain = NewModuleLogger("kelmoria");
  // `path` is a hidden key and must be missing from the line even at DEBUG, which holds only while
  // debug_show_all is not 1.
  runtime.Debug("runtime debug", {{"path", "/hidden"}});
  other.Info("other info dropped by agent-core:*");
  other.Warn("other warn");
  // The record's `module` attribute picks the level, here debug from agent-core:plugin-runtime. By
  // the logger's own component, which is held to warn, this line would be dropped.
  other.Debug("own module decides", {{"module", "agent-core:plugin-runtime"}});
  plain.Info("global level applies");
  // Through a module logger the group becomes a trailing `group=req` and `x` keeps its bare key,
  // whereas SimpleTextHandler::WithGroup alone would give `req.x=1`.
  other.WithGroup("req").Warn("grouped", {{"x", 1}});
  EXPECT_FALSE(IsAnyComponentAtTraceLevel());

  // Updates at run time report an unknown name as an error, unlike the level in the configuration
  // above, which falls back to INFO.
  EXPECT_EQ(UpdateGlobalLevel("Info").Message(), "unknown log level: Info");
  EXPECT_EQ(UpdateComponentLevel("agent-core:*", "WARN").Message(), "unknown log level: WARN");
  // The change must reach loggers that already exist: `other` is not created again, and its next
  // Info is written.
  ASSERT_FALSE(UpdateComponentLevel("agent-core:*", "info"));
  other.Info("other info after update");
  ASSERT_FALSE(UpdateGlobalLevel("error"));
  plain.Warn("dropped at error");
  // No logger has this name and the configuration does not list it; a stored trace level is enough
  // to turn the answer below to true.
  ASSERT_FALSE(UpdateComponentLevel("never-logs", "trace"));
  EXPECT_TRUE(IsAnyComponentAtTraceLevel());

  EXPECT_EQ(Tails(dir.path() / "agent.log"),
            (std::vector<std::string>{
                "runtime debug component=agent-core:plugin-runtime",
                "other warn component=agent-core:other",
                "own module decides module=agent-core:plugin-runtime component=agent-core:other",
                "global level applies component=kelmoria",
                "grouped x=1 component=agent-core:other group=req",
                "other info after update component=agent-core:other",
            }));
}

TEST(ConfigureFromConfigTest, OnlyTextFormatGivesTextLines) {
  // Only the exact name "text" selects text lines. "JSON" and the unknown "xml" give JSON lines
  // and no error.
  const std::pair<const char*, bool> formats[] = {
      {"text", true}, {"json", false}, {"JSON", false}, {"xml", false}};
  for (const auto& [format, text] : formats) {
    TempDir dir;
    Config cfg = FileConfig(dir.path() / "agent.log", format);
    // On in every round, but only JSON shows it: the text line must still end right after the
    // component.
    cfg.add_source = true;
    ASSERT_FALSE(ConfigureFromConfig(cfg, nullptr));
    NewModuleLogger("agent-core:test").Info("hello");
    std::string line = ReadFile(dir.path() / "agent.log");
    if (text) {
      EXPECT_NE(line.find("[INFO] hello component=agent-core:test\n"), std::string::npos) << line;
      EXPECT_NE(GlobalTextHandler(), nullptr);
    } else {
      auto j = nlohmann::json::parse(line);
      EXPECT_EQ(j["msg"], "hello") << format;
      EXPECT_EQ(j["component"], "agent-core:test");
      EXPECT_TRUE(j.contains("source"));
      // The text round ran first, so null here also shows that a new setup clears the handler left
      // by the one before.
      EXPECT_EQ(GlobalTextHandler(), nullptr);
    }
  }
}

TEST(ConfigureFromConfigTest, NoOutputsGiveJsonOnStandardError) {
  Config cfg = DefaultConfig();
  cfg.outputs.clear();
  // Starts before the setup, so anything ConfigureFromConfig itself wrote to standard error would
  // end up in the text and break the JSON parse below.
  CaptureFd err(2);
  ASSERT_FALSE(ConfigureFromConfig(cfg, nullptr));
  NewModuleLogger("agent-core:test").Warn("to stderr");
  err.Restore();
  auto j = nlohmann::json::parse(err.Read());
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "to stderr");
  EXPECT_FALSE(j.contains("source"));
}

TEST(ConfigureFromConfigTest, OneFailingOutputOfSeveralIsReportedAndTheOthersWrite) {
  TempDir dir;
  Config cfg = FileConfig(dir.path() / "agent.log");
  // On Linux /dev/full can be opened but fails each write with "No space left on device", so the
  // setup succeeds and the error appears only when a record is written. It is placed first to show
  // that the output after it still gets its lines.
  cfg.outputs.insert(cfg.outputs.begin(), OutputConfig{"file", {{"path", "/dev/full"}}});
  CaptureFd err(2);
  ASSERT_FALSE(ConfigureFromConfig(cfg, nullptr));
  // With two outputs there is no single text handler to publish, although both write text.
  EXPECT_EQ(GlobalTextHandler(), nullptr);
  Logger log = NewModuleLogger("agent-core:test");
  log.Info("one");
  log.Info("two");
  err.Restore();
  // Each failed write is reported: two records give two equal lines.
  EXPECT_EQ(err.Read(),
            "logger handler error: write /dev/full: No space left on device\n"
            "logger handler error: write /dev/full: No space left on device\n");
  EXPECT_EQ(
      Tails(dir.path() / "agent.log"),
      (std::vector<std::string>{"one component=agent-core:test", "two component=agent-core:test"}));
}

// A file that cannot be opened leaves the agent running: it says which
// file and why on standard error and in the outputs that work.
TEST(ConfigureFromConfigTest, AFileThatCannotBeOpenedIsReportedWhereLinesStillGo) {
  struct Case {
    std::string path;
    std::string cause;
  };
  // No directory can be created under /proc, so the first path fails whatever rights the test runs
  // with. The empty path has a message of its own in place of a system error.
  const Case cases[] = {
      {"/proc/nope/agent.log", "/proc/nope/agent.log: No such file or directory"},
      {"", "log file path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    Config cfg = FileConfig(dir.path() / "agent.log");
    // A path that is present but cannot be used does not fail the setup, unlike the missing `path`
    // among the failure cases above.
    cfg.outputs.insert(cfg.outputs.begin(), OutputConfig{"file", {{"path", c.path}}});
    CaptureFd err(2);
    ASSERT_FALSE(ConfigureFromConfig(cfg, nullptr));
    err.Restore();
    const std::string stderr_text = err.Read();
    EXPECT_NE(stderr_text.find("[ERROR] log output unavailable"), std::string::npos) << stderr_text;
    EXPECT_NE(stderr_text.find(c.cause), std::string::npos) << stderr_text;
    const std::vector<std::string> lines = Tails(dir.path() / "agent.log");
    // Just one line: the working file gets the report once, and the setup logs nothing else to it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("log output unavailable ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
  }
  // Replaces the handlers of the last round, which still refer to a file in that round's TempDir.
  ASSERT_FALSE(ConfigureFromConfig(DefaultConfig(), nullptr));
}

TEST(ConfigureFromConfigTest, ForwardingUsesTheSlotFilledAfterConfiguration) {
  TempDir dir;
  Config cfg = FileConfig(dir.path() / "agent.log");
  cfg.enable_forwarding = true;
  auto slot = std::make_shared<ForwarderSlot>();
  ASSERT_FALSE(ConfigureFromConfig(cfg, slot));
  // Logged while the slot is still empty, so the record has to be held until a forwarder is there.
  NewModuleLogger("agent-core:test").Trace("buffered while waiting", {{"plugin", "database"}});
  auto forwarder = std::make_shared<RecordingForwarder>();
  // The slot is filled before forwarding is enabled, so the held record has somewhere to go.
  slot->Set(forwarder);
  EnableLogForwarding();
  ASSERT_TRUE(forwarder->WaitFor(1));
  auto batch = nlohmann::ordered_json::parse(forwarder->Batches()[0]);
  EXPECT_EQ(batch["source"], "buffered");
  EXPECT_EQ(batch["logs"][0]["message"], "buffered while waiting");
  // The `plugin` attribute becomes the entry's source and is not repeated in the context, which
  // keeps only the component.
  EXPECT_EQ(batch["logs"][0]["source"], "database");
  EXPECT_EQ(batch["logs"][0]["context"],
            nlohmann::ordered_json::parse(R"({"component":"agent-core:test"})"));
  ShutdownLogForwarding();
  // The TRACE record reached no output.
  EXPECT_EQ(ReadFile(dir.path() / "agent.log"), "");
}

TEST(CreateOutputHandlerTest, FileSizesAreInMebibytes) {
  TempDir dir;
  Config cfg = DefaultConfig();
  // Compression is off so that the rotated file keeps the size it was written with, which the
  // checks below measure.
  OutputConfig out{
      "file",
      {{"path", (dir.path() / "agent.log").string()}, {"max_size", "1"}, {"compress", "false"}}};
  auto handler = CreateOutputHandler(out, cfg);
  ASSERT_TRUE(handler);
  // The handler of an output does not hold TRACE back by itself, so levels have to be applied
  // before a record gets here.
  EXPECT_TRUE((*handler)->Enabled(kLevelTrace));
  Record r{std::chrono::system_clock::now(), kLevelInfo, std::string(1000, 'x'), {}, {}};
  // Each line is a little over 1000 bytes, so 1100 of them exceed 1 MiB (1,048,576 bytes) but stay
  // below 2 MiB, and the file rotates exactly once.
  for (int i = 0; i < 1100; ++i) ASSERT_FALSE((*handler)->Handle(r));
  std::vector<std::uintmax_t> rotated;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename() != "agent.log") rotated.push_back(e.file_size());
  }
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_LE(rotated[0], 1u << 20);
  // The file rotates before the line that would not fit, so it ends less than one line short of
  // the limit, above 1,047,476 bytes. A limit of 1,000,000 bytes would fail here.
  EXPECT_GT(rotated[0], (1u << 20) - 1100);
}

TEST(SetupBootstrapLoggingTest, ShowsDebugWithEveryAttributeAndDropsTrace) {
  CaptureFd err(2);
  SetupBootstrapLogging();
  Logger log = NewModuleLogger("agent-core:test");
  log.Trace("never");
  log.Debug("boot", {{"path", "/x"}});
  err.Restore();
  std::string out = err.Read();
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  // The search for " [" skips the time, which differs from run to run. `path` is a hidden key, so
  // seeing it shows that the bootstrap setup leaves it in.
  EXPECT_EQ(out.substr(out.find(" [")), " [DEBUG] boot path=/x component=agent-core:test\n");
}

}  // namespace
}  // namespace kelmoria::logging
