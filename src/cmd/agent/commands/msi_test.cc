/*
 * Tests the installer actions on Linux, from the small text helpers up to whole runs in a separate
 * process. The fixture points the temporary, program and data folders into a sandbox and puts
 * recording scripts for the Windows programs first on PATH, so a test can compare the exact
 * commands, the exact log text and what is left on disk. Registry access goes to a file-backed
 * tree, with injected failures where a step must be seen to fail. Tests that look at log positions
 * or counts remove the log between runs, because a new logger appends to the old file.
 */
#include "cmd/agent/commands/msi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/commands/testing/test_util.h"
#include "platform/process_run.h"
#include "platform/registry.h"
#include "testsupport/built_program.h"

namespace kelmoria::commands {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunResult;
using testing::WriteFile;

// Splits at newlines without an empty last entry: "a\nb\n" gives two lines. A blank line in the
// middle is kept, so a stray one in a log is noticed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still returned.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Sets or clears the immutable attribute, which stops even root from
// removing a file; false when the file system or our privileges lack it.
bool SetImmutable(const fs::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first and just one bit is changed, so the file's other attributes
  // survive.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class MsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Sub("tmp"));
    fs::create_directories(bin_);
    env_.Set("TMPDIR", dir_.Sub("tmp"));
    env_.Set("ProgramData", dir_.Sub("programdata"));
    env_.Set("ProgramFiles", dir_.Sub("programfiles"));
    const char* path = ::getenv("PATH");
    env_.Set("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    env_.Set("KELMORIA_TEST_RECORD", record_);
    // Tests start without a registry; one that needs it sets this variable to a tree made by
    // MakeRegistry or hands a registry to the function directly.
    env_.Unset("KELMORIA_REGISTRY_ROOT");
    for (const char* program : {"sc.exe", "taskkill.exe", "cmd.exe"}) Recorder(program);
  }

  // A stand-in for a system program: appends its name and arguments
  // (tab-separated) to the record file, prints `output`, exits with
  // `exit_code`. It touches nothing else.
  void Recorder(const std::string& name, int exit_code = 0, const std::string& output = "") {
    // Tabs between the arguments keep one that holds blanks, such as "PID ne 7", apart from its
    // neighbours. The script also stores its parent's PID, which tells a test which process
    // started it, and prints `output` on standard error.
    const std::string script =
        "#!/bin/sh\n"
        "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf "
        "'\\n'; } "
        ">> \"$KELMORIA_TEST_RECORD\"\n"
        "echo \"$PPID\" > \"$KELMORIA_TEST_RECORD.ppid\"\n" +
        (output.empty() ? "" : "echo '" + output + "' >&2\n") + "exit " +
        std::to_string(exit_code) + "\n";
    WriteFile(fs::path(bin_) / name, script);
    // The script needs the execute bit, or the search on PATH would not take it for a program.
    fs::permissions(fs::path(bin_) / name, fs::perms::owner_all);
  }
  std::vector<std::string> Recorded() const { return Lines(ReadFile(record_)); }

  std::string LogPath() const { return dir_.Sub("tmp/Kelmoria-Agent/msi-actions.log"); }
  // The log's lines as "[LEVEL] text", each checked for its time stamp.
  std::vector<std::string> LogLines() const {
    // The time stamp changes from run to run, so the pattern checks its shape and captures the
    // rest, which tests can compare exactly.
    static const std::regex kLine(
        R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (\[(INFO|WARN|ERROR)\] .*)$)");
    std::vector<std::string> out;
    for (const std::string& line : Lines(ReadFile(LogPath()))) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
      // A line that does not match has already failed the test; it is still added, as an empty
      // text, so later positions stay right.
      out.push_back(m[1]);
    }
    return out;
  }

  CommandLineOptions Options() {
    CommandLineOptions options;
    options.agent_version = "1.2.3";
    options.registry = registry_;
    return options;
  }
  RunResult Msi(const std::string& action, const std::string& data) {
    return testing::RunIn(Options(), {"msi", action, "--custom-action-data", data});
  }

  // The installer's component registrations: one names the agent (in its
  // own letter case), one another product, one has no client value.
  std::string MakeRegistry() {
    // The tree mirrors the registry: a key is a folder and a value is a file in it. Calling this
    // again writes the values afresh, which restores one that an earlier round deleted.
    const std::string root = dir_.Sub("registry");
    const fs::path components = fs::path(root) / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Microsoft" /
                                "Windows" / "CurrentVersion" / "Installer" / "UserData" /
                                "S-1-5-18" / "Components";
    WriteFile(components / "Guid1" / kPermanentClientValue,
              "C:\\Program Files\\Kelmoria-Agent\\kelmoria-agent.exe");
    WriteFile(components / "Guid2" / kPermanentClientValue, "C:\\Program Files\\Other\\other.exe");
    fs::create_directories(components / "Guid3");
    // Kept so that tests can see whether a value was deleted by asking if its file exists.
    guid1_value_ = components / "Guid1" / kPermanentClientValue;
    guid2_value_ = components / "Guid2" / kPermanentClientValue;
    return root;
  }

  // An installation and a data folder with something in each.
  void MakeFolders(const std::string& install, const std::string& data) {
    // A file below "plugins" makes the separate removal of that folder run and log its own line.
    WriteFile(fs::path(install) / "plugins" / "database" / "1.0.0" / "database", "bin");
    WriteFile(fs::path(install) / "kelmoria-agent", "bin");
    WriteFile(fs::path(data) / "kelmoria.conf", "UEM_HOST = https://h\n");
  }

  std::string ServiceLine(const std::string& verb) const {
    return "sc.exe\t" + verb + "\tKelmoria-Agent";
  }
  std::string TaskkillLine(pid_t pid) const {
    // The image name has no ".exe" because these tests run on Linux, where AgentImageName returns
    // the bare name.
    return "taskkill.exe\t/F\t/FI\tIMAGENAME eq kelmoria-agent\t/FI\tPID ne " + std::to_string(pid);
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::string bin_ = dir_.Sub("bin");
  std::string record_ = dir_.Sub("record");
  platform::Registry* registry_ = nullptr;
  fs::path guid1_value_;
  fs::path guid2_value_;
};

TEST(ParseCustomActionDataTest, SplitsTrimsAndUnquotes) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string data;
    Map want;
  };
  // The cases fix the order of trimming. Quotes around the whole text go at both ends, but inside
  // a piece just the trailing ones do, so B="y" keeps its first quote. In "=v;K==x=" the piece
  // with the empty key is skipped and the other is split at its first "=".
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"  \"\"  ", {}},
           {"A=1; ; B = 2", {{"A", "1"}, {"B", "2"}}},
           {"\"A=1; ; B = 2\"", {{"A", "1"}, {"B", "2"}}},
           {"\"\"A=1;B=2\"\"", {{"A", "1"}, {"B", "2"}}},
           {"A=x\";B=\"y\"", {{"A", "x"}, {"B", "\"y"}}},
           {"A=1;A=2", {{"A", "2"}}},
           {"a=1;A=2", {{"a", "1"}, {"A", "2"}}},
           {"=v;K==x=", {{"K", "=x="}}},
           {"INSTALL_DIR=C:\\Program Files\\Kelmoria-Agent;REMOVE_CONFIG=",
            {{"INSTALL_DIR", "C:\\Program Files\\Kelmoria-Agent"}, {"REMOVE_CONFIG", ""}}},
       }) {
    auto got = ParseCustomActionData(c.data);
    ASSERT_TRUE(got) << c.data << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.data;
  }
}

TEST(ParseCustomActionDataTest, MalformedPiecesFailAndNeverShowTheKey) {
  struct Case {
    std::string data;
    std::string error;
  };
  // Both sides of the masking rule: a stray piece after an ordinary key is shown, with its quotes
  // escaped, while one after the deployment key is masked. "one-tail-4567" keeps its last 4 bytes
  // and "ab" is too short to show any.
  for (const Case& c : std::vector<Case>{
           {"A=1;B", "malformed custom-action-data token (no '='): \"B\""},
           {"A=1; say \"hi\"\t; C=3",
            "malformed custom-action-data token (no '='): \"say \\\"hi\\\"\""},
           // A key holding ";" spills its tail into the next piece.
           {"UEM_HOST=h;UEM_DEPLOYMENT_KEY=k3y-part;one-tail-4567",
            "malformed custom-action-data token (no '='): \"***4567\""},
           {"UEM_DEPLOYMENT_KEY=k3y;ab", "malformed custom-action-data token (no '='): \"***\""},
       }) {
    auto got = ParseCustomActionData(c.data);
    ASSERT_FALSE(got) << c.data;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(MsiHelpersTest, RedactionAndConfigUpdates) {
  EXPECT_EQ(RedactSecret(""), "***");
  // Four bytes is the limit: here the last four would be the whole secret. One byte more and the
  // tail appears.
  EXPECT_EQ(RedactSecret("abcd"), "***");
  EXPECT_EQ(RedactSecret("abcde"), "***bcde");
  EXPECT_EQ(RedactSecret("0123456789"), "***6789");

  struct Case {
    std::string host, key, existing;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://new",
            "k",
            "",
            {"api_gateway.UEM_HOST=https://new", "api_gateway.UEM_DEPLOYMENT_KEY=k"}},
           {"https://new", "", "https://old", {"api_gateway.UEM_HOST=https://new"}},
           {"https://", "k", "https://old", {"api_gateway.UEM_DEPLOYMENT_KEY=k"}},
           {"", "k", "https://old", {"api_gateway.UEM_DEPLOYMENT_KEY=k"}},
           {"https://", "k", "", {}},
           {"", "k", "https://", {}},
           {"", "", "https://old", {}},
       }) {
    EXPECT_EQ(BuildConfigUpdates(c.host, c.key, c.existing), c.want)
        << c.host << "|" << c.key << "|" << c.existing;
  }
}

TEST_F(MsiTest, LogLinesAndRememberedWriteFailures) {
  auto log = MsiLogger::Open();
  ASSERT_TRUE(log) << log.error().Message();
  (*log)->Info("one {}", 1);
  (*log)->Warn("two");
  (*log)->Error("three: {}", core::Error("cause"));
  EXPECT_TRUE((*log)->Close().ok());
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"[INFO] one 1", "[WARN] two", "[ERROR] three: cause"}));
  // Expects 0644 for the file and 0755 for the folder. Both are narrowed by the umask, so this
  // holds under a usual one such as 022 and would fail under 077.
  EXPECT_EQ(fs::status(LogPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(fs::status(dir_.Sub("tmp/Kelmoria-Agent")).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);

  // A second log appends.
  auto again = MsiLogger::Open();
  ASSERT_TRUE(again);
  (*again)->Info("four");
  EXPECT_TRUE((*again)->Close().ok());
  // Three lines from the first logger and one from the second: opening the log again did not
  // truncate it.
  EXPECT_EQ(LogLines().size(), 4u);

  // Writes to /dev/full fail with "no space left on device", which gives a write failure without
  // filling a disk.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // The logger owns the descriptor from here on, so the test does not close it.
  MsiLogger failing(full, "/dev/full");
  failing.Info("lost");
  failing.Warn("lost too");
  // Two entries were lost but one error comes back: the first is remembered and the second adds
  // nothing.
  EXPECT_EQ(failing.Close().Message(), "write MSI log: write /dev/full: no space left on device");
}

TEST_F(MsiTest, AnUnopenableLogFailsTheAction) {
  // The log folder cannot be made below a file.
  WriteFile(dir_.Sub("tmpfile"), "");
  env_.Set("TMPDIR", dir_.Sub("tmpfile"));
  RunResult r = Msi("pre-uninstall", "INSTALL_DIR=" + dir_.Sub("install"));
  EXPECT_EQ(r.code, 1);
  // The message names "tmpfile" and not the folder below it, because folders are made part by part
  // and the first part that is no folder stops the work.
  EXPECT_TRUE(r.err.starts_with("Error: failed to initialize MSI logger: create log dir " +
                                dir_.Sub("tmpfile/Kelmoria-Agent") + ": mkdir " +
                                dir_.Sub("tmpfile") + ": not a directory\n"))
      << r.err;
  // No program was started, so the action gave up before it changed anything.
  EXPECT_FALSE(fs::exists(record_));

  // A link planted in place of the log is not followed.
  env_.Set("TMPDIR", dir_.Sub("tmp"));
  WriteFile(dir_.Sub("victim"), "precious\n");
  fs::create_directories(dir_.Sub("tmp/Kelmoria-Agent"));
  // The log's name now leads to another file. Opening it must fail rather than add log lines to
  // that file, whose text is compared at the end.
  fs::create_symlink(dir_.Sub("victim"), LogPath());
  RunResult linked = Msi("post-install", "");
  EXPECT_EQ(linked.code, 1);
  EXPECT_TRUE(linked.err.starts_with("Error: failed to initialize MSI logger: open msi log: open " +
                                     LogPath() + ": too many levels of symbolic links\n"))
      << linked.err;
  EXPECT_EQ(ReadFile(dir_.Sub("victim")), "precious\n");
}

TEST_F(MsiTest, PostInstallWritesTheSettingsAndLogsOnlyTheRedactedKey) {
  const std::string conf = dir_.Sub("conf/kelmoria.conf");
  WriteFile(conf, "# installed\n");
  // "SECRET" sits in the middle of the key, outside the four bytes that may be shown, so a search
  // for it finds a leak without tripping over "***ghij".
  const std::string key = "dk-SECRET-abcdefghij";
  RunResult r =
      Msi("post-install", "\"CONFIG_PATH=" + conf +
                              ";UEM_HOST=https://uem.example;UEM_DEPLOYMENT_KEY=" + key + "\"");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The comment that was in the file survives, and the new settings follow after a blank line,
  // without the "api_gateway." prefix that the updates carry.
  EXPECT_EQ(ReadFile(conf),
            "# installed\n\nUEM_HOST = https://uem.example\nUEM_DEPLOYMENT_KEY = " + key + "\n");
  // The whole log is compared, so a new line or another order must be changed here too.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "[INFO] post-install: starting config setup",
                            "[INFO] post-install: config_path=" + conf,
                            "[INFO] post-install: UEM_HOST=https://uem.example",
                            "[INFO] post-install: UEM_DEPLOYMENT_KEY=***ghij",
                            "[INFO] post-install: config updated successfully (2 values)",
                        }));
  EXPECT_EQ(ReadFile(LogPath()).find("SECRET"), std::string::npos);

  // A short key is masked whole; the default path is used without CONFIG_PATH.
  const std::string default_conf = dir_.Sub("programdata/Kelmoria-Agent/kelmoria.conf");
  // The address already in this file is what allows a key to be stored without a new address.
  WriteFile(default_conf, "UEM_HOST = https://old\n");
  // Removing the log makes the positions below count from this run's first line.
  fs::remove(LogPath());
  RunResult short_key = Msi("post-install", "UEM_DEPLOYMENT_KEY=abcd");
  EXPECT_EQ(short_key.code, 0) << short_key.err;
  EXPECT_EQ(ReadFile(default_conf), "UEM_HOST = https://old\n\nUEM_DEPLOYMENT_KEY = abcd\n");
  EXPECT_EQ(LogLines()[1], "[INFO] post-install: config_path=" + default_conf);
  // The key follows the path line directly, since no address was given and so none is logged.
  EXPECT_EQ(LogLines()[2], "[INFO] post-install: UEM_DEPLOYMENT_KEY=***");
}

TEST_F(MsiTest, PostInstallWithoutAUsableAddressWritesNothing) {
  const std::string conf = dir_.Sub("kelmoria.conf");
  WriteFile(conf, "agent.plugin_dir = /p\n");
  // The new address is a bare scheme and the file has none, so the key has nowhere to go and is
  // left out.
  RunResult r = Msi("post-install",
                    "CONFIG_PATH=" + conf + ";UEM_HOST=https://;UEM_DEPLOYMENT_KEY=secretkey");
  EXPECT_EQ(r.code, 0);
  // The file is compared as a whole: having nothing to write must not lead to a rewrite.
  EXPECT_EQ(ReadFile(conf), "agent.plugin_dir = /p\n");
  EXPECT_EQ(LogLines().back(),
            "[INFO] post-install: no config updates needed (existing config preserved)");
  // The key was read but not used, and even then its text must not be in the log.
  EXPECT_EQ(ReadFile(LogPath()).find("secretkey"), std::string::npos);
}

TEST_F(MsiTest, PostInstallFailuresFailTheAction) {
  const std::string missing = dir_.Sub("missing/kelmoria.conf");
  // The folder is missing as well as the file. The first load, for the old address, passes over
  // this; the second, in ApplyConfigUpdates, fails the action.
  RunResult r = Msi("post-install", "CONFIG_PATH=" + missing +
                                        ";UEM_HOST=https://h;UEM_DEPLOYMENT_KEY=topsecret99");
  EXPECT_EQ(r.code, 1);
  const std::string cause = "failed to load config: config file '" + missing + "' not found";
  EXPECT_TRUE(r.err.starts_with("Error: config update failed: " + cause + "\nUsage:\n")) << r.err;
  EXPECT_EQ(LogLines().back(), "[ERROR] post-install: config update failed: " + cause);
  // A failed action must not leave a new, half-filled configuration file behind.
  EXPECT_FALSE(fs::exists(missing));

  // A line the reader would refuse is never written: the file stays loadable.
  const std::string main = dir_.Sub("conf/kelmoria.conf");
  WriteFile(main, "UEM_HOST = https://old\n");
  // 70000 letters exceed the limit of 65536 bytes for a line. The load and the set succeed, so
  // this failure comes from the save, and the old file must still be complete.
  RunResult long_host =
      Msi("post-install", "CONFIG_PATH=" + main + ";UEM_HOST=https://" + std::string(70000, 'h'));
  EXPECT_EQ(long_host.code, 1);
  EXPECT_TRUE(long_host.err.starts_with(
      "Error: config update failed: failed to save config: refusing to write config file: line 1 "
      "is longer than 65536 bytes\n"))
      << long_host.err.substr(0, 200);
  EXPECT_EQ(ReadFile(main), "UEM_HOST = https://old\n");

  fs::remove(LogPath());
  // The key is cut at its ";" and "99-tail" becomes a piece without "=". It follows the deployment
  // key, so it is shown as "***tail".
  RunResult bad = Msi("post-install", "UEM_DEPLOYMENT_KEY=topsecret;99-tail");
  EXPECT_EQ(bad.code, 1);
  const std::string parse = "malformed custom-action-data token (no '='): \"***tail\"";
  EXPECT_TRUE(bad.err.starts_with("Error: parse custom-action-data: " + parse + "\n")) << bad.err;
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "[INFO] post-install: starting config setup",
                            "[ERROR] post-install: failed to parse custom-action-data: " + parse}));
  // Standard error and the log are searched together, since either could give the key away.
  EXPECT_EQ((bad.err + ReadFile(LogPath())).find("topsecret"), std::string::npos);
}

TEST_F(MsiTest, PreUninstallCleansUpInOrder) {
  env_.Set("KELMORIA_REGISTRY_ROOT", MakeRegistry());
  // Blanks and parentheses in the folder name check that an ordinary Windows folder name is
  // handled like any other.
  const std::string install = dir_.Sub("Program Files (x86)/Kelmoria-Agent");
  const std::string data = dir_.Sub("data");
  MakeFolders(install, data);

  RunResult r =
      Msi("pre-uninstall", "INSTALL_DIR=" + install + ";DATA_DIR=" + data + ";REMOVE_CONFIG=1");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The order is the point: stop, then kill, then delete. The filter names the test's own PID
  // because the action runs in this process.
  EXPECT_EQ(Recorded(), (std::vector<std::string>{ServiceLine("stop"), TaskkillLine(::getpid()),
                                                  ServiceLine("delete")}));
  EXPECT_FALSE(fs::exists(install));
  EXPECT_FALSE(fs::exists(data));
  // The agent's registration is gone and the other product's is still there; Guid3, which has no
  // value, causes no log line below.
  EXPECT_FALSE(fs::exists(guid1_value_));
  EXPECT_TRUE(fs::exists(guid2_value_));
  const std::string pid = std::to_string(::getpid());
  // Pins the complete sequence: registry, service, plugins, install folder, data. No "cmd.exe"
  // appears because the folder could be removed at once.
  EXPECT_EQ(
      LogLines(),
      (std::vector<std::string>{
          "[INFO] pre-uninstall: starting cleanup",
          "[INFO] pre-uninstall: removed permanent system client from component Guid1 "
          "(keypath=C:\\Program Files\\Kelmoria-Agent\\kelmoria-agent.exe)",
          "[INFO] pre-uninstall: stopping and deleting service Kelmoria-Agent",
          "[INFO] command succeeded (sc.exe stop Kelmoria-Agent)",
          "[INFO] command succeeded (taskkill.exe /F /FI IMAGENAME eq kelmoria-agent /FI PID ne " +
              pid + ")",
          "[INFO] command succeeded (sc.exe delete Kelmoria-Agent)",
          "[INFO] pre-uninstall: removed plugins dir " + install + "/plugins",
          "[INFO] pre-uninstall: removed install dir " + install,
          "[INFO] pre-uninstall: REMOVE_CONFIG=1 — removing all data at " + data,
          "[INFO] pre-uninstall: removed data dir " + data,
          "[INFO] pre-uninstall: cleanup complete",
      }));
}

TEST_F(MsiTest, OnlyRemoveConfigOfExactlyOneRemovesTheData) {
  // These are the folders the action falls back to under the ProgramFiles and ProgramData
  // variables that the fixture set.
  const std::string install = dir_.Sub("programfiles/Kelmoria-Agent");
  const std::string data = dir_.Sub("programdata/Kelmoria-Agent");
  // The last two must delete the data, one of them after its blanks are trimmed. The others,
  // including an empty value and no property, must keep it.
  for (std::string setting : {"REMOVE_CONFIG=0", "REMOVE_CONFIG=10", "REMOVE_CONFIG=yes",
                              "REMOVE_CONFIG=", "", "REMOVE_CONFIG= 1 ", "REMOVE_CONFIG=1"}) {
    // Made anew in each round, since the round before removed the install folder and perhaps the
    // data.
    MakeFolders(install, data);
    // No folders given: the host's program-files and program-data folders.
    RunResult r = Msi("pre-uninstall", setting);
    EXPECT_EQ(r.code, 0) << setting;
    EXPECT_FALSE(fs::exists(install)) << setting;
    // True for a setting that holds "1" but not "10", which matches just the last two entries. A
    // new entry must fit this rule or the rule must change.
    const bool removes =
        setting.find('1') != std::string::npos && setting.find("10") == std::string::npos;
    EXPECT_EQ(fs::exists(data), !removes) << setting;
    const std::vector<std::string> log = LogLines();
    ASSERT_GE(log.size(), 2u);
    // The line before the last, because "cleanup complete" is logged at the end in either case.
    EXPECT_EQ(
        log[log.size() - 2],
        removes
            ? "[INFO] pre-uninstall: removed data dir " + data
            : "[INFO] pre-uninstall: REMOVE_CONFIG not set — preserving config and data at " + data)
        << setting;
    fs::remove(LogPath());
  }
}

TEST_F(MsiTest, PreUninstallSucceedsWhenEveryStepFails) {
  // Exit status 3 with some output, and for taskkill a failure without any, cover both forms of
  // the error text: with ": boom" at the end and without it.
  Recorder("sc.exe", 3, "boom");
  Recorder("taskkill.exe", 128, "");
  const std::string install = dir_.Sub("absent-install");
  const std::string data = dir_.Sub("absent-data");
  RunResult r =
      Msi("pre-uninstall", "INSTALL_DIR=" + install + ";DATA_DIR=" + data + ";REMOVE_CONFIG=1");
  // The registry and all three commands fail, and the action still reports success.
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(
      LogLines(),
      (std::vector<std::string>{
          "[INFO] pre-uninstall: starting cleanup",
          "[WARN] pre-uninstall: cannot open components registry: The system cannot find the file "
          "specified.",
          "[INFO] pre-uninstall: stopping and deleting service Kelmoria-Agent",
          "[WARN] command failed (sc.exe stop Kelmoria-Agent): sc.exe stop Kelmoria-Agent: exit "
          "status 3: boom",
          "[WARN] command failed (taskkill.exe /F /FI IMAGENAME eq kelmoria-agent /FI PID ne " +
              pid + "): taskkill.exe /F /FI IMAGENAME eq kelmoria-agent /FI PID ne " + pid +
              ": exit status 128",
          "[WARN] command failed (sc.exe delete Kelmoria-Agent): sc.exe delete Kelmoria-Agent: "
          "exit status 3: boom",
          // Missing folders are skipped silently; a missing data folder counts as removed.
          "[INFO] pre-uninstall: REMOVE_CONFIG=1 — removing all data at " + data,
          "[INFO] pre-uninstall: removed data dir " + data,
          "[INFO] pre-uninstall: cleanup complete",
      }));

  // Programs that are not there at all.
  env_.Set("PATH", dir_.Sub("empty-bin"));
  // A fresh log, so that position 3 below is this run's first command, after the start, the
  // registry warning and the service line.
  fs::remove(LogPath());
  RunResult none = Msi("pre-uninstall", "INSTALL_DIR=" + install);
  EXPECT_EQ(none.code, 0);
  // A program that cannot be found is logged in the same way as one that ran and failed.
  EXPECT_EQ(LogLines()[3],
            "[WARN] command failed (sc.exe stop Kelmoria-Agent): sc.exe stop Kelmoria-Agent: "
            "exec: \"sc.exe\": executable file not found in $PATH");
}

TEST_F(MsiTest, RegistryFailuresAreLoggedAndSkipped) {
  struct Case {
    platform::RegistryOp op;
    std::string path_suffix;  // the key the failure hits
    std::string warning;      // empty: no line, the step goes on silently
    bool value_removed;
  };
  const std::string components = kComponentsKeyPath;
  // One failure per round. Closing the components key fails after the values were handled, so
  // there the value is gone; the other failures come before or at the deletion and leave it in
  // place.
  for (const Case& c : std::vector<Case>{
           {platform::RegistryOp::kEnumerate, "",
            "[WARN] pre-uninstall: cannot enumerate component GUIDs: injected", false},
           {platform::RegistryOp::kClose, "",
            "[WARN] pre-uninstall: failed to close components registry: injected", true},
           {platform::RegistryOp::kOpen, "\\Guid1", "", false},
           {platform::RegistryOp::kReadValue, "\\Guid1", "", false},
           {platform::RegistryOp::kDeleteValue, "\\Guid1",
            "[WARN] pre-uninstall: failed to remove system client from component Guid1: injected",
            false},
       }) {
    std::unique_ptr<platform::Registry> registry = platform::NewFileRegistry(
        MakeRegistry(),
        {.inject_failure = [&](platform::RegistryOp op, std::string_view path, std::string_view) {
          // The path is compared whole, so a failure meant for Guid1 does not hit the components
          // key or Guid2.
          return op == c.op && path == components + c.path_suffix ? core::Error("injected")
                                                                  : core::Error();
        }});
    auto log = MsiLogger::Open();
    ASSERT_TRUE(log);
    RemovePermanentSystemClients(**log, *registry);
    ASSERT_TRUE((*log)->Close().ok());
    std::vector<std::string> lines = LogLines();
    if (c.warning.empty()) {
      // lines.front() is evaluated only when the check fails, and then there is at least one line.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // Searched for rather than compared, since a round may log other lines too, such as a
      // successful removal before the failed close.
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.warning), lines.end()) << c.warning;
    }
    EXPECT_EQ(fs::exists(guid1_value_), !c.value_removed) << c.warning;
    EXPECT_TRUE(fs::exists(guid2_value_));
    fs::remove(LogPath());
  }

  // Opening for the write fails after a successful read.
  int opens = 0;
  std::unique_ptr<platform::Registry> registry = platform::NewFileRegistry(
      MakeRegistry(),
      {.inject_failure = [&](platform::RegistryOp op, std::string_view path, std::string_view) {
        if (op != platform::RegistryOp::kOpen || path != components + "\\Guid1")
          return core::Error();
        return ++opens == 2 ? core::Error("Access is denied.") : core::Error();
      }});
  auto log = MsiLogger::Open();
  ASSERT_TRUE(log);
  RemovePermanentSystemClients(**log, *registry);
  ASSERT_TRUE((*log)->Close().ok());
  // The failure is logged and the loop goes on; as no value was deleted, this is the whole log.
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{
                "[WARN] pre-uninstall: cannot open component Guid1 for write: Access is denied."});
  EXPECT_TRUE(fs::exists(guid1_value_));
}

TEST_F(MsiTest, ALockedInstallFolderIsLeftToTheDeferredRemoval) {
  const std::string install = dir_.Sub("locked/Kelmoria-Agent");
  MakeFolders(install, dir_.Sub("data"));
  const fs::path pinned = fs::path(install) / "kelmoria-agent";
  // Being immutable stands in for a file locked by a running program. Setting it needs privileges
  // and a file system that supports it, so the test is skipped elsewhere.
  if (!SetImmutable(pinned, true)) GTEST_SKIP() << "immutable files are not available here";
  RunResult r = Msi("pre-uninstall", "INSTALL_DIR=" + install + ";DATA_DIR=" + dir_.Sub("data"));
  // Cleared before the first check, so that a failing test does not leave a file that cannot be
  // deleted.
  SetImmutable(pinned, false);
  EXPECT_EQ(r.code, 0) << r.err;
  // The plugins were removed on their own before the attempt on the whole folder failed.
  EXPECT_FALSE(fs::exists(fs::path(install) / "plugins"));

  std::vector<std::string> log = LogLines();
  auto scheduled = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.find("scheduled deferred cleanup") != std::string::npos;
  });
  ASSERT_NE(scheduled, log.end());
  // The warning that gives the reason must come directly before the line that reports the
  // scheduled removal.
  EXPECT_EQ(*(scheduled - 1),
            "[WARN] pre-uninstall: install dir locked, scheduling deferred cleanup: remove " +
                install + ": operation not permitted");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      *scheduled, m,
      std::regex(R"(\[INFO\] pre-uninstall: scheduled deferred cleanup for (.*) \(PID (\d+)\))")));
  EXPECT_EQ(m[1], install);
  // The PID is taken from the log line, which also proves that the logged number is that of the
  // process started.
  const pid_t pid = std::stoi(m[2]);

  // The removal runs detached; wait for the stand-in to finish.
  int status = 0;
  pid_t reaped = 0;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       reaped == 0 && std::chrono::steady_clock::now() < deadline;) {
    reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(reaped, pid);
  EXPECT_EQ(Recorded().back(),
            "cmd.exe\t/C\tping -n 5 127.0.0.1 >NUL & rmdir /s /q \"" + install + "\"");
}

TEST(RemovalRefusalTest, OnlyAbsoluteNonRootFoldersMayBeRemoved) {
  struct Case {
    std::string folder;
    std::optional<std::string> refusal;
  };
  // "/tmp/.." and "/./" are roots once normalized. Drive names are refused as roots on Linux too,
  // whereas a longer Windows path is merely not absolute here. The last case holds ".." but still
  // ends below the root, so it is allowed.
  for (const Case& c : std::vector<Case>{
           {"", "empty path"},
           {"   ", "empty path"},
           {"relative/dir", "not an absolute path"},
           {"./x", "not an absolute path"},
           {"..", "not an absolute path"},
           {"/", "a drive or file-system root"},
           {"//", "a drive or file-system root"},
           {"/tmp/..", "a drive or file-system root"},
           {"/./", "a drive or file-system root"},
           {"C:", "a drive or file-system root"},
           {"C:\\", "a drive or file-system root"},
           {"d:/", "a drive or file-system root"},
           {"C:\\Program Files\\Kelmoria-Agent",
            "not an absolute path"},  // a Windows path, not ours
           {"/opt/Kelmoria-Agent", std::nullopt},
           {"/var/lib/Kelmoria-Agent/../Kelmoria-Agent", std::nullopt},
       }) {
    EXPECT_EQ(RemovalRefusal(c.folder), c.refusal) << "'" << c.folder << "'";
  }
}

TEST_F(MsiTest, RefusedFoldersAreLeftAlone) {
  // Relative paths would resolve against the current folder: run in a
  // sandbox one that holds folders of those names.
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  // Real content under the refused names: if a refusal were lost, these files would vanish and the
  // test would notice.
  WriteFile(dir_.path() / "relative" / "plugins" / "p", "x");
  WriteFile(dir_.path() / "data-rel" / "kelmoria.conf", "x");
  auto log = MsiLogger::Open();
  ASSERT_TRUE(log);
  std::unique_ptr<platform::Registry> none = platform::NewFileRegistry("");
  // remove_data is true in both calls, as the data folder's refusal is not reached otherwise.
  DoPreUninstall("relative", "data-rel", true, **log, *none);
  DoPreUninstall("", "", true, **log, *none);
  ASSERT_TRUE((*log)->Close().ok());
  // Restored before the checks, so that later tests do not run in a folder that will be deleted.
  fs::current_path(previous);

  EXPECT_TRUE(fs::exists(dir_.path() / "relative" / "plugins" / "p"));
  EXPECT_TRUE(fs::exists(dir_.path() / "data-rel" / "kelmoria.conf"));
  std::vector<std::string> lines = LogLines();
  for (std::string want : {
           "[WARN] pre-uninstall: refusing to remove install dir \"relative\": not an absolute "
           "path",
           "[WARN] pre-uninstall: refusing to remove data dir \"data-rel\": not an absolute path",
           "[WARN] pre-uninstall: refusing to remove install dir \"\": empty path",
           "[WARN] pre-uninstall: refusing to remove data dir \"\": empty path",
       }) {
    // Each refusal is expected once, so neither call may repeat or leave out its own.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
  }
  // Both calls reach the end: a refused folder is skipped and does not stop the clean-up.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[INFO] pre-uninstall: cleanup complete"), 2);
}

TEST_F(MsiTest, DeferredRemovalRefusesFoldersAShellCouldReadOtherwise) {
  // Covers quotes, expansion, command joining and redirection, and also line breaks, which would
  // end the command early.
  for (std::string folder : {"/x/a\"b", "/x/a&b", "/x/%TEMP%", "/x/a|b", "/x/a>b", "/x/a^b",
                             "/x/a!b", "/x/a'b", "/x/a`b", "/x/a$b", "/x/a\nb", "/x/a\rb"}) {
    auto log = MsiLogger::Open();
    ASSERT_TRUE(log);
    ScheduleDeferredCleanup(folder, **log);
    ASSERT_TRUE((*log)->Close().ok());
    std::vector<std::string> lines = LogLines();
    // One line even for a folder that holds a line break, because the name is quoted before it is
    // logged and cannot split the entry.
    ASSERT_EQ(lines.size(), 1u) << folder;
    EXPECT_TRUE(lines[0].starts_with("[WARN] pre-uninstall: refusing deferred cleanup of \""))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("\": folder name holds quotes or shell metacharacters"))
        << lines[0];
    fs::remove(LogPath());
  }
  // Nothing was started for any of them.
  EXPECT_FALSE(fs::exists(record_));
  // The counterpart: blanks, parentheses, the colon and backslashes must pass, or the default
  // installation folder could never be removed later.
  EXPECT_FALSE(HasShellMetacharacters("C:\\Program Files (x86)\\Kelmoria-Agent"));
}

// A log that cannot be written does not fail the action; the failure
// shows on standard error when the log is closed.
TEST_F(MsiTest, AsAProcessALogWriteFailureOnlyShowsAtClose) {
  // No file may grow in this process, and the size signal is ignored, so
  // every write to the log fails.
  auto result = platform::RunProgram(
      "sh",
      {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" msi post-install --custom-action-data ''",
       testsupport::BuiltProgram("KELMORIA_CLI_PROBE_EXE")});
  ASSERT_TRUE(result);
  // The action had no settings to write, so it succeeds although none of its log lines could be
  // stored.
  EXPECT_EQ(result->exit_code, 0) << result->output;
  // Several entries failed but one message appears, and it is the only output of the process.
  EXPECT_EQ(result->output,
            "failed to close MSI logger: write MSI log: write " + LogPath() + ": file too large\n");
  // The file exists but is empty: opening it needs no growth, so the limit struck at the first
  // write.
  EXPECT_EQ(ReadFile(LogPath()), "");
}

// The whole action as the installer runs it: a separate process whose own
// pid the process clean-up spares.
TEST_F(MsiTest, AsAProcessThePreUninstallSparesItself) {
  const std::string install = dir_.Sub("install");
  MakeFolders(install, dir_.Sub("data"));
  auto result = platform::RunProgram(
      testsupport::BuiltProgram("KELMORIA_CLI_PROBE_EXE"),
      {"msi", "pre-uninstall", "--custom-action-data", "INSTALL_DIR=" + install, "extra"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0) << result->output;
  EXPECT_EQ(result->output, "");
  const pid_t probe = std::stoi(ReadFile(record_ + ".ppid"));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{ServiceLine("stop"), TaskkillLine(probe),
                                                  ServiceLine("delete")}));
  // Makes sure the action really ran elsewhere; with equal PIDs the comparison above would prove
  // nothing new.
  EXPECT_NE(probe, ::getpid());
  EXPECT_FALSE(fs::exists(install));
  EXPECT_TRUE(fs::exists(dir_.Sub("data/kelmoria.conf")));
}

}  // namespace
}  // namespace kelmoria::commands
