#include "cmd/agent/commands/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/agent/commands/testing/test_util.h"
#include "platform/process_run.h"
#include "testsupport/built_program.h"

namespace kelmoria::commands {
namespace {

using testing::ReadFile;
using testing::RunResult;
using testing::WriteFile;

// Shared by the tests that expect this text after an error and those that expect it at the end of
// the help. An error report puts one more newline after it and help does not, so that newline is
// added where it is needed.
constexpr char kGetUsage[] =
    "Usage:\n"
    "  kelmoria-agent config get [key] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for get\n"
    "\n"
    "Global Flags:\n"
    "  -c, --config string   Path to configuration file\n";

// Each test gets a fresh object, so the directory, the environment, the recorded calls and the
// error to return start anew per test, but not per table row.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default main file is looked up below this directory, so a command without "-c" stays
    // inside the temporary directory and off the machine's real configuration.
    env_.Set("ProgramData", dir_.Sub("programdata"));
    env_.Set("ProgramFiles", dir_.Sub("programfiles"));
    // Only the path is set here. A test that needs the file writes it first, which also lets a
    // test check that a refused command created nothing.
    config_file_ = dir_.Sub("conf/kelmoria.conf");
  }

  CommandLineOptions Options() {
    CommandLineOptions options;
    options.agent_version = "1.2.3";
    // The captured "this" makes the function read serve_error_ when the agent is started, not when
    // the options are built, so a test sets the error before calling Run. Path and version are
    // joined as "path|version", for example "/etc/a.conf|1.2.3", so that one string comparison
    // covers both.
    options.start_agent = [this](const std::string& path, const std::string& version) {
      serve_calls_.push_back(path + "|" + version);
      return serve_error_;
    };
    return options;
  }
  RunResult Run(const std::vector<std::string>& args) { return testing::RunIn(Options(), args); }
  // A config subcommand on the test's main file.
  RunResult Config(const std::string& sub, std::vector<std::string> args) {
    args.insert(args.begin(), {"config", sub, "-c", config_file_});
    return Run(args);
  }

  // Declared before env_ so that it is destroyed after it: the variables hold paths inside this
  // directory.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::string config_file_;
  std::vector<std::string> serve_calls_;
  core::Error serve_error_;
};

TEST_F(CommandLineTest, VersionPrintsTheVersionAndTheBuild) {
  // Unlike the config subcommands, "version" takes stray words without an error.
  RunResult r = Run({"version", "ignored", "words"});
  EXPECT_EQ(r.code, 0);
#ifdef _WIN32
  const std::string os = "windows";
#else
  const std::string os = "linux";
#endif
  EXPECT_EQ(r.out, "Kelmoria Agent 1.2.3\nBuilt with " + BuildToolchain() + " " + os + "/amd64\n");
  EXPECT_EQ(r.err, "");
  // The compiler's own version text (clang's __VERSION__ names the vendor's
  // build instead), without a trailing space to double the one after it.
#if defined(__clang__)
  const std::string version = std::to_string(__clang_major__) + "." +
                              std::to_string(__clang_minor__) + "." +
                              std::to_string(__clang_patchlevel__);
#else
  const std::string version = __VERSION__;
#endif
  // Only containment is checked, since the text around the version number differs between
  // toolchains.
  EXPECT_NE(BuildToolchain().find(version), std::string::npos) << BuildToolchain();
  // Two spaces in a row would mean that one of the joined pieces is empty or carries a space of
  // its own.
  EXPECT_EQ(r.out.find("  "), std::string::npos) << r.out;
}

TEST_F(CommandLineTest, RootAndServeBothStartTheAgent) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  // Without a flag the agent receives an empty path; the command line does not fill in the default
  // file itself. The flag also works before the command name, as "-c /etc/d.conf serve" shows.
  for (const Case& c :
       std::vector<Case>{{{}, ""},
                         {{"-c", "/etc/a.conf"}, "/etc/a.conf"},
                         {{"--config=/etc/b.conf"}, "/etc/b.conf"},
                         {{"serve"}, ""},
                         {{"serve", "-c", "/etc/c.conf", "extra", "args"}, "/etc/c.conf"},
                         {{"-c", "/etc/d.conf", "serve"}, "/etc/d.conf"},
                         // Given twice, the last one wins.
                         {{"serve", "-c", "/etc/a.conf", "-c", "/etc/e.conf"}, "/etc/e.conf"},
                         {{"--config=/etc/a.conf", "--config=/etc/f.conf"}, "/etc/f.conf"}}) {
    // The rows share one fixture, so without this the second row would still see the first row's
    // call.
    serve_calls_.clear();
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // Comparing the whole vector also proves that the agent was started exactly once.
    EXPECT_EQ(serve_calls_, std::vector<std::string>{c.path + "|1.2.3"});
  }

  serve_error_ = core::Error("agent start-up failed");
  RunResult failed = Run({"serve"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.starts_with(
      "Error: agent start-up failed\nUsage:\n  kelmoria-agent serve [flags]\n"))
      << failed.err;
}

TEST_F(CommandLineTest, UnknownCommandsAreRefusedWithSuggestions) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string hint = "Run 'kelmoria-agent --help' for usage.\n";
  // "sreve" is close enough to "serve" and "conf" is the beginning of "config", so both get a
  // suggestion, while "bogus" resembles nothing. A quote inside the word is escaped in the
  // message. In the last row the first word decides, so the valid name after it does not help.
  for (const Case& c : std::vector<Case>{
           {{"sreve"},
            "Error: unknown command \"sreve\" for \"kelmoria-agent\"\n\nDid you mean "
            "this?\n\tserve\n\n" +
                hint},
           {{"conf"},
            "Error: unknown command \"conf\" for \"kelmoria-agent\"\n\nDid you mean "
            "this?\n\tconfig\n\n" +
                hint},
           {{"bogus"}, "Error: unknown command \"bogus\" for \"kelmoria-agent\"\n" + hint},
           {{"a\"b"}, "Error: unknown command \"a\\\"b\" for \"kelmoria-agent\"\n" + hint},
           {{"bogus", "serve"}, "Error: unknown command \"bogus\" for \"kelmoria-agent\"\n" + hint},
       }) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    // The full text is compared because this error ends with the one-line hint, where other
    // failures print the usage.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The list is not cleared in the loop, so this one check covers all the rows.
  EXPECT_TRUE(serve_calls_.empty());
}

TEST_F(CommandLineTest, ArgumentCountsAndFlagsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::string usage_line;
  };
  // "get", "set" and "delete" want an exact number of words, "update" only a minimum. The rows
  // with "version" and "msi" show that "-c" is not known to every command: it is checked against
  // the command that was finally chosen, so writing it before the name does not get it accepted.
  for (const Case& c : std::vector<Case>{
           {{"config", "get"},
            "Error: accepts 1 arg(s), received 0",
            "  kelmoria-agent config get [key] [flags]"},
           {{"config", "get", "a", "b"},
            "Error: accepts 1 arg(s), received 2",
            "  kelmoria-agent config get [key] [flags]"},
           {{"config", "set", "k"},
            "Error: accepts 2 arg(s), received 1",
            "  kelmoria-agent config set [key] [value] [flags]"},
           {{"config", "delete"},
            "Error: accepts 1 arg(s), received 0",
            "  kelmoria-agent config delete [key] [flags]"},
           {{"config", "update"},
            "Error: requires at least 1 arg(s), only received 0",
            "  kelmoria-agent config update [key=value] [key=value] ... [flags]"},
           {{"version", "-c", "x"},
            "Error: unknown shorthand flag: 'c' in -c",
            "  kelmoria-agent version [flags]"},
           {{"config", "get", "k", "--bogus=1"},
            "Error: unknown flag: --bogus",
            "  kelmoria-agent config get [key] [flags]"},
           {{"serve", "-c"},
            "Error: flag needs an argument: 'c' in -c",
            "  kelmoria-agent serve [flags]"},
           {{"-c", "x", "version"},
            "Error: unknown shorthand flag: 'c' in -c",
            "  kelmoria-agent version [flags]"},
           {{"--config=x", "msi", "post-install"},
            "Error: unknown flag: --config",
            "  kelmoria-agent msi post-install [flags]"},
       }) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.first_line;
    // Just the start is compared here; the complete report is checked once, after the loop.
    EXPECT_TRUE(r.err.starts_with(c.first_line + "\nUsage:\n" + c.usage_line + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(serve_calls_.empty());
  EXPECT_FALSE(std::filesystem::exists(config_file_));

  // The whole report: error line, usage, and the blank line after it.
  EXPECT_EQ(Run({"config", "get"}).err,
            std::string("Error: accepts 1 arg(s), received 0\n") + kGetUsage + "\n");
}

// Words after "--", and words that read as negative numbers, are
// arguments (or flag values) wherever they stand, and every command then
// applies its usual rules to them.
TEST_F(CommandLineTest, TerminatorAndNegativeNumbersAreArgumentsForEveryCommand) {
  // An empty out_or_err matches any output, and an empty serve_path means that the agent must not
  // have been started.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_or_err;       // the start of the output, or of the error output on failure
    std::string serve_path = "";  // "serve" ran with this path when not empty
  };
  // Taken from a plain "config" run so that the rows below can expect the same help when the words
  // after "--" are not looked up as subcommands.
  const std::string config_help = Run({"config"}).out;
  const std::string file = config_file_;
  // "-inf" and "-.5" are taken as the value of "-c", and "-nan" counts as a word, which makes two
  // for "get". After "--" even "--help" and "-c" are ordinary keys. "-0x1p-2" passes the flag
  // parser as a word too and is refused only on saving, because a key may not contain '-'.
  for (const Case& c : std::vector<Case>{
           {{"serve", "-c", "/p", "x", "--", "y"}, 0, "", "/p"},
           {{"serve", "-c", "-inf"}, 0, "", "-inf"},
           {{"-c", "-.5"}, 0, "", "-.5"},
           {{"--", "serve"}, 1, "Error: unknown command \"serve\" for \"kelmoria-agent\""},
           {{"-5"}, 1, "Error: unknown command \"-5\" for \"kelmoria-agent\""},
           {{"config", "--", "get", "k"}, 0, config_help},
           {{"help", "--", "config"}, 0, config_help},
           {{"config", "get", "-c", file, "--", "--help"},
            1,
            "Error: configuration key '--help' not found\n"},
           {{"config", "get", "-c", file, "-nan", "x"}, 1, "Error: accepts 1 arg(s), received 2\n"},
           {{"config", "set", "-c", file, "--", "k"}, 1, "Error: accepts 2 arg(s), received 1\n"},
           {{"config", "update", "-c", file, "--"},
            1,
            "Error: requires at least 1 arg(s), only received 0\n"},
           {{"config", "delete", "-c", file, "--", "-c"},
            1,
            "Error: configuration key '-c' does not exist\n"},
           {{"config", "set", "-c", file, "-0x1p-2", "++"},
            1,
            "Error: failed to save config: invalid config key \"-0x1p-2\": contains invalid "
            "character '-'\n"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Written anew for each row so that the comparison at the end of the loop shows that this very
    // command left the file alone, including the one that fails while saving.
    WriteFile(config_file_, "k = 1\n");
    serve_calls_.clear();
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Success is judged by the output stream and failure by the error stream; both are printed on
    // a mismatch because the message may have gone to the other one.
    EXPECT_TRUE((c.code == 0 ? r.out : r.err).starts_with(c.out_or_err)) << r.out << r.err;
    if (!c.serve_path.empty()) {
      EXPECT_EQ(serve_calls_, std::vector<std::string>{c.serve_path + "|1.2.3"});
    } else {
      EXPECT_TRUE(serve_calls_.empty());
    }
    EXPECT_EQ(ReadFile(config_file_), "k = 1\n");
  }
}

TEST_F(CommandLineTest, HelpListsTheTreeWithoutACompletionCommand) {
  // The space before the first line break is part of the expected text. Command names here fill 12
  // columns although the longest, "version", has 7 letters; in the "msi" help below they fill 14,
  // which is "pre-uninstall" plus one space.
  const std::string root_help =
      "Kelmoria Agent provides system monitoring, plugin management, \n"
      "and remote administration capabilities for enterprise environments.\n"
      "\n"
      "If no command is specified, the 'serve' command will be executed by default.\n"
      "\n"
      "Usage:\n"
      "  kelmoria-agent [flags]\n"
      "  kelmoria-agent [command]\n"
      "\n"
      "Available Commands:\n"
      "  config      Configuration management commands\n"
      "  help        Help about any command\n"
      "  msi         MSI installer lifecycle commands (Windows only)\n"
      "  serve       Start the Kelmoria Agent service\n"
      "  version     Display version information\n"
      "\n"
      "Flags:\n"
      "  -c, --config string   Path to configuration file\n"
      "  -h, --help            help for kelmoria-agent\n"
      "\n"
      "Use \"kelmoria-agent [command] --help\" for more information about a command.\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, root_help);
    EXPECT_EQ(r.err, "");
  }

  // The line between the description and "Examples:" holds a single tab, which the comparison
  // requires.
  const std::string get_help =
      "Display the current value of a configuration setting.\n\t\nExamples:\n"
      "  kelmoria-agent config get agent.heartbeat_interval_seconds\n"
      "  kelmoria-agent config get agent.plugin_dir\n\n" +
      std::string(kGetUsage);
  EXPECT_EQ(Run({"config", "get", "--help"}).out, get_help);
  EXPECT_EQ(Run({"help", "config", "get"}).out, get_help);
  // An unknown help topic is reported on the error stream with the root's usage, yet the exit
  // status stays 0.
  RunResult topic = Run({"help", "nope"});
  EXPECT_EQ(topic.code, 0);
  EXPECT_TRUE(
      topic.err.starts_with("Unknown help topic [`nope`]\nUsage:\n  kelmoria-agent [flags]\n"))
      << topic.err;

  // A group without a command shows its help and succeeds.
  RunResult group = Run({"msi"});
  EXPECT_EQ(group.code, 0);
  EXPECT_EQ(group.out,
            "Commands invoked by WiX custom actions during install and uninstall.\n"
            "\n"
            "Usage:\n"
            "  kelmoria-agent msi [command]\n"
            "\n"
            "Available Commands:\n"
            "  post-install  Write initial config from MSI properties\n"
            "  pre-uninstall Clean up plugins and optionally remove all data\n"
            "\n"
            "Flags:\n"
            "      --custom-action-data string   CustomActionData string from WiX SetProperty "
            "(semicolon-delimited key=value pairs)\n"
            "  -h, --help                        help for msi\n"
            "\n"
            "Use \"kelmoria-agent msi [command] --help\" for more information about a command.\n");
  // "stray" names no subcommand, so the search stops at "config" and its help is printed; the
  // "get" after it is not run.
  EXPECT_EQ(Run({"config", "stray", "get", "k"}).out, Run({"config"}).out);
  EXPECT_TRUE(serve_calls_.empty());
}

// The steps build on one another, each starting from the file the previous one left. The 60 read
// for agent.plugin_start_timeout_seconds is not in the file, so "get" also answers with values
// that the file does not set.
TEST_F(CommandLineTest, GetSetAndDeleteEditTheMainFile) {
  WriteFile(config_file_,
            "# settings\nagent.heartbeat_interval_seconds = 30\nUEM_HOST = https://old\n");

  RunResult set = Config("set", {"agent.heartbeat_interval_seconds", "45"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out,
            "Successfully updated 1 configuration value(s):\n"
            "  agent.heartbeat_interval_seconds=45\n"
            "Configuration saved to: " +
                config_file_ + "\n");
  // The value is replaced on its own line; the comment, the other setting and their order stay.
  EXPECT_EQ(ReadFile(config_file_),
            "# settings\nagent.heartbeat_interval_seconds = 45\nUEM_HOST = https://old\n");

  // The lookup ignores case, while the answer repeats the key as it was typed.
  RunResult get = Config("get", {"AGENT.Heartbeat_Interval_Seconds"});
  EXPECT_EQ(get.code, 0);
  EXPECT_EQ(get.out, "AGENT.Heartbeat_Interval_Seconds=45\n");
  // The file has only the bare name UEM_HOST, which is also reachable under its dotted name. The
  // delete further down relies on the same mapping to remove that line.
  EXPECT_EQ(Config("get", {"api_gateway.uem_host"}).out, "api_gateway.uem_host=https://old\n");
  // The flag may also stand before the command.
  EXPECT_EQ(Run({"config", "-c", config_file_, "get", "agent.plugin_start_timeout_seconds"}).out,
            "agent.plugin_start_timeout_seconds=60\n");
  EXPECT_EQ(Run({"-c", config_file_, "config", "get", "agent.heartbeat_interval_seconds"}).out,
            "agent.heartbeat_interval_seconds=45\n");

  // Given twice, the last one wins, in either spelling.
  const std::string other = dir_.Sub("conf/other.conf");
  // The two files hold 45 and 99 for the same key, so the printed number tells which file was
  // read.
  WriteFile(other, "agent.heartbeat_interval_seconds = 99\n");
  EXPECT_EQ(
      Run({"config", "get", "agent.heartbeat_interval_seconds", "-c", other, "-c", config_file_})
          .out,
      "agent.heartbeat_interval_seconds=45\n");
  EXPECT_EQ(Run({"config", "get", "agent.heartbeat_interval_seconds", "--config=" + config_file_,
                 "--config=" + other})
                .out,
            "agent.heartbeat_interval_seconds=99\n");

  RunResult missing = Config("get", {"no.such.key"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(
      missing.err.starts_with("Error: configuration key 'no.such.key' not found\nUsage:\n"));

  RunResult del = Config("delete", {"api_gateway.UEM_HOST"});
  EXPECT_EQ(del.code, 0) << del.err;
  EXPECT_EQ(del.out,
            "Successfully deleted configuration key: api_gateway.UEM_HOST\n"
            "Configuration saved to: " +
                config_file_ + "\n");
  EXPECT_EQ(ReadFile(config_file_), "# settings\nagent.heartbeat_interval_seconds = 45\n");

  RunResult gone = Config("delete", {"custom.nothing"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_TRUE(gone.err.starts_with("Error: configuration key 'custom.nothing' does not exist\n"));
  EXPECT_EQ(ReadFile(config_file_), "# settings\nagent.heartbeat_interval_seconds = 45\n");

  // A value whose line the reader would refuse is not written.
  RunResult too_long = Config("set", {"some.key", std::string(70000, 'v')});
  EXPECT_EQ(too_long.code, 1);
  EXPECT_TRUE(too_long.err.starts_with(
      "Error: failed to save config: refusing to write config file: line 4 is longer than 65536 "
      "bytes\nUsage:\n"))
      << too_long.err.substr(0, 200);
  EXPECT_EQ(ReadFile(config_file_), "# settings\nagent.heartbeat_interval_seconds = 45\n");

  // Command names among the arguments are plain words.
  EXPECT_EQ(Config("set", {"mode", "get"}).code, 0);
  EXPECT_EQ(Config("get", {"mode"}).out, "mode=get\n");
  // The refused key has left no trace, and the new one is appended after a blank line.
  EXPECT_EQ(ReadFile(config_file_),
            "# settings\nagent.heartbeat_interval_seconds = 45\n\nmode = get\n");
}

TEST_F(CommandLineTest, UpdateTypesValuesAndReportsDistinctKeys) {
  WriteFile(config_file_, "existing = 1\n");
  // These are ten assignments but nine keys, since "k" and "K" are one. The report shows the later
  // spelling "K=2" in the place of the first, while the file gets "k = 2". "m=a=b" is split at its
  // first '=', "e=" is a valid empty value, and the large number is reported as 1e+20 although the
  // file keeps all its digits.
  RunResult r = Config("update", {"a=1", "b=true", "c=1.5", "d=x", "e=", "k=1", "K=2", "t=TRUE",
                                  "m=a=b", "big=100000000000000000000"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Successfully updated 9 configuration value(s):\n"
            "  a=1\n  b=true\n  c=1.5\n  d=x\n  e=\n  K=2\n  t=TRUE\n  m=a=b\n  big=1e+20\n"
            "Configuration saved to: " +
                config_file_ + "\n");
  EXPECT_EQ(ReadFile(config_file_),
            "existing = 1\n\na = 1\nb = true\nc = 1.5\nd = x\ne = \nk = 2\nt = TRUE\nm = a=b\n"
            "big = 100000000000000000000\n");
}

TEST_F(CommandLineTest, TheFileKeepsTheValueAsTyped) {
  struct Case {
    std::string typed;     // as given on the command line
    std::string reported;  // the typed value's default text form
    std::string in_file;   // what the main file holds afterwards
  };
  // The report goes through the typed value, so "012345" comes out as 12345, but the file keeps
  // the leading zero. Only surrounding blanks are lost, as in "  7  ".
  for (const Case& c : std::vector<Case>{{"012345", "12345", "012345"},
                                         {"1_000", "1000", "1_000"},
                                         {"+5", "5", "+5"},
                                         {"Infinity", "+Inf", "Infinity"},
                                         {"  7  ", "7", "7"},
                                         {"0x1p-2", "0.25", "0x1p-2"}}) {
    // Starting with the key present makes each row replace a line, so the file holds exactly one
    // line afterwards.
    WriteFile(config_file_, "agent.pin = old\n");
    RunResult r = Config("set", {"agent.pin", c.typed});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  agent.pin=" + c.reported + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(config_file_), "agent.pin = " + c.in_file + "\n") << c.typed;
    // "get" loads the file again, so it prints the spelling stored there and not the number
    // reported by "set".
    EXPECT_EQ(Config("get", {"agent.pin"}).out, "agent.pin=" + c.in_file + "\n");
  }
}

TEST_F(CommandLineTest, BadAssignmentsFailBeforeTheFileIsRead) {
  // The agent names files in the system's own spelling (backslashes on Windows).
  const std::string absent =
      std::filesystem::path(dir_.Sub("absent/kelmoria.conf")).make_preferred().string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first three rows name a file that does not exist and still get the error about the
  // assignment, which proves that all arguments are checked before loading. The valid "a=1" before
  // "novalue" changes nothing. " =x" has an empty key once trimmed, but the message quotes it
  // untrimmed.
  for (const Case& c : std::vector<Case>{
           {{"update", "-c", absent, "a=1", "novalue"},
            "Error: invalid format 'novalue', expected key=value\n"},
           {{"update", "-c", absent, "=x"}, "Error: empty key in '=x'\n"},
           {{"update", "-c", absent, " =x"}, "Error: empty key in ' =x'\n"},
           {{"update", "-c", absent, "a=1"},
            "Error: failed to load config: config file '" + absent + "' not found\n"},
           {{"get", "-c", absent, "a"},
            "Error: failed to load config: config file '" + absent + "' not found\n"},
       }) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "config");
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(c.error + "Usage:\n")) << r.err;
  }
  // Neither a failed load nor a refused assignment may create the file.
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(CommandLineTest, WithoutAFlagTheDefaultMainFileIsUsed) {
  // Built from the ProgramData value set in SetUp, and in the system's own separators because the
  // path is compared with printed text.
  const std::string default_file =
      std::filesystem::path(dir_.Sub("programdata/Kelmoria-Agent/kelmoria.conf"))
          .make_preferred()
          .string();
  WriteFile(default_file, "agent.plugin_dir = /srv/plugins\n");
  RunResult r = Run({"config", "get", "agent.plugin_dir"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "agent.plugin_dir=/srv/plugins\n");
  RunResult set = Run({"config", "set", "agent.x", "1"});
  // The message must name the resolved default path, even though no path was given.
  EXPECT_TRUE(set.out.ends_with("Configuration saved to: " + default_file + "\n")) << set.out;
  EXPECT_EQ(ReadFile(default_file), "agent.plugin_dir = /srv/plugins\n\nagent.x = 1\n");
}

// The executable's own streams and exit status, with a stand-in agent.
TEST_F(CommandLineTest, AsAProcessResultsGoToStdoutAndErrorsToStderr) {
#ifdef _WIN32
  GTEST_SKIP() << "drives the probe through a POSIX shell";
#endif
  const std::string err_file = dir_.Sub("stderr");
  auto run = [&](std::vector<std::string> args) {
    // The shell takes the word after the script as $0, here the probe, and the rest as "$@", so
    // arguments arrive without being split again. "exec" replaces the shell with the probe, whose
    // exit status is then the one seen. The error stream goes to a file so that it can be checked
    // apart from the output.
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>\"" + err_file + "\"",
                               testsupport::BuiltProgram("KELMORIA_CLI_PROBE_EXE")});
    auto result = platform::RunProgram("sh", args);
    EXPECT_TRUE(result) << result.error().Message();
    // Without a result there is nothing to read, and -1 makes the caller's check of the exit
    // status fail as well.
    if (!result) return RunResult{-1, "", ""};
    return RunResult{result->exit_code, result->output, ReadFile(err_file)};
  };

  RunResult bare = run({});
  EXPECT_EQ(bare.code, 0);
  // The version is the probe's own, not the fixture's 1.2.3, because the options built here do not
  // reach another process.
  EXPECT_EQ(bare.out, "serve config=[] version=[0.0.0-probe]\n");
  EXPECT_EQ(run({"-c", "/x.conf"}).out, "serve config=[/x.conf] version=[0.0.0-probe]\n");

  RunResult bad = run({"config", "get"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, std::string("Error: accepts 1 arg(s), received 0\n") + kGetUsage + "\n");

  env_.Set("KELMORIA_PROBE_SERVE_ERROR", "boom");
  RunResult failed = run({"serve"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.starts_with("Error: boom\n")) << failed.err;
}

}  // namespace
}  // namespace kelmoria::commands
