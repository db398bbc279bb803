/*
 * Runs the writers of the main and the override configuration file against real files in a
 * temporary folder and compares the bytes, modes and neighbouring files they leave. A typical test
 * loads the main file into the process-wide store, changes the store with Set, calls a writer and
 * reads the file back. SaveMainConfig takes its values from the store, while SetOverrideSetting
 * gets them as arguments and leaves the store alone until the next load. Refused writes must leave
 * the target's bytes as they were. The last tests call the helpers under the writers directly:
 * reading a file, checking a TOML edit and spelling TOML keys and values.
 */
#include "config/writers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <functional>
#include <optional>

#include "config/file_util.h"
#include "config/main_file.h"
#include "config/settings.h"
#include "config/store.h"
#include "config/testing/testing_util.h"
#include "config/toml_file.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::config {
namespace {

using testing::FileMode;
using testing::ListPrefixed;
using testing::ReadFile;
using testing::TempRoot;
using testing::WriteFile;

// googletest builds a new fixture for each test, so each has its own root_, but the store behind
// LoadAgent, Set and Get outlives it. A test therefore loads its own main file before it relies on
// a stored value.
class WritersTest : public ::testing::Test {
 protected:
  std::string MainPath() const { return root_ / "etc/kelmoria.conf"; }
  std::string OverridePath() const { return root_ / "etc/kelmoria-settings.conf"; }
  // No value means no main file, which LoadAgent accepts; an empty string means an empty file. A
  // failed ASSERT returns from this helper only, so the calling test would run on.
  void LoadWith(std::optional<std::string> main) {
    std::filesystem::remove(MainPath());
    if (main) WriteFile(MainPath(), *main);
    ASSERT_FALSE(LoadAgent(MainPath()));
  }
  // Every name beside the main file that a writer could have left behind.
  std::vector<std::string> TempFiles() const {
    // The prefix does not match kelmoria-settings.conf.tmp, so tests of the override file list
    // that name themselves.
    return ListPrefixed(root_ / "etc", "kelmoria.conf.tmp");
  }
  TempRoot root_;
};

// The keys only choose what is written; the values come from the store. A key that was never set,
// such as v.unset, is written with an empty value.
TEST_F(WritersTest, SaveMainConfigExactBytes) {
  struct Case {
    std::string name;
    std::optional<std::string> initial;  // nothing: no file
    std::vector<std::pair<std::string, Value>> sets;
    std::vector<std::string> keys;
    std::string want;
  };
  // The blank lines follow from splitting at line feeds: "other = 1\n" is the line "other = 1" and
  // an empty one, and a new key goes after the empty one. "# only" has no empty last line, so its
  // key follows directly, and an empty file begins with a blank line. An existing line is
  // rewritten where it stands and loses its indentation, and a line under [section] matches like
  // the others.
  const Case cases[] = {
      {"rewrites the key's line and keeps comments",
       "# comment\nagent.heartbeat_interval_seconds = 30\n",
       {{"agent.heartbeat_interval_seconds", Value(45)}},
       {"agent.heartbeat_interval_seconds"},
       "# comment\nagent.heartbeat_interval_seconds = 45\n"},
      {"appends after the empty last line",
       "other = 1\n",
       {{"agent.plugin_dir", "/p"}},
       {"agent.plugin_dir"},
       "other = 1\n\nagent.plugin_dir = /p\n"},
      {"creates the file",
       std::nullopt,
       {{"agent.plugin_dir", "/p"}},
       {"agent.plugin_dir"},
       "agent.plugin_dir = /p\n"},
      {"adds the final line feed", "# only", {{"k", "v"}}, {"k"}, "# only\nk = v\n"},
      {"every spelling of an alias becomes the alias line",
       "UEM_HOST = old\nuem_host = x\n[section]\n  api_gateway.UEM_HOST=y\n",
       {{"api_gateway.UEM_HOST", "https://new"}},
       {"api_gateway.UEM_HOST"},
       "UEM_HOST = https://new\nUEM_HOST = https://new\n[section]\nUEM_HOST = https://new\n"},
      {"keys are written in lower case",
       "  Agent.Plugin_Dir=old\n",
       {{"agent.plugin_dir", "/new"}},
       {"AGENT.Plugin_Dir"},
       "agent.plugin_dir = /new\n"},
      {"value forms",
       "",
       {{"v.bool", Value(true)},
        {"v.int", Value(-7)},
        {"v.small", Value(0.1)},
        {"v.big", Value(1e21)}},
       {"v.bool", "v.int", "v.small", "v.big", "v.unset"},
       "\nv.bool = true\nv.int = -7\nv.small = 0.1\nv.big = 1000000000000000000000\nv.unset = \n"},
      {"a key given twice is written once", std::nullopt, {{"k", "v"}}, {"k", "K", "k"}, "k = v\n"},
      {"a byte-order mark stays first and is no part of the key",
       "\xEF\xBB\xBFk = old\nother = 1\n",
       {{"k", "new"}},
       {"k"},
       "\xEF\xBB\xBFk = new\nother = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadWith(c.initial);
    // Set changes the store alone; the file stays as LoadWith left it until SaveMainConfig runs.
    for (const auto& [key, value] : c.sets) {
      ASSERT_FALSE(Set(key, value));
    }
    ASSERT_FALSE(SaveMainConfig(MainPath(), c.keys));
    EXPECT_EQ(ReadFile(MainPath()), c.want);
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(WritersTest, SaveMainConfigRefusesBeforeTouchingTheFile) {
  LoadWith("k = old\n");
  // The file holds one setting to a line, so a line feed inside a value would start a new line
  // that could be read as another setting. The store takes such a value; the writer is what
  // refuses it.
  ASSERT_FALSE(Set("k", "two\nlines"));
  ASSERT_FALSE(Set("api_gateway.uem_host", "a\rb"));
  // A valid key before a bad one, as in {"ok", ...}, must not be written either, so all keys are
  // checked before the file changes. The non-ASCII case shows that the check runs on the
  // lower-cased key: the message quotes the key as given but names the lower-case character, and
  // names it whole, not by its first byte. The last case asks for api_gateway.UEM_HOST and is
  // reported under the alias that would stand in the file.
  struct Case {
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {{""}, "empty config key"},
      {{"9x"}, R"(invalid config key "9x": must start with a lowercase letter)"},
      {{"_x"}, R"(invalid config key "_x": must start with a lowercase letter)"},
      {{"a-b"}, R"(invalid config key "a-b": contains invalid character '-')"},
      {{"ok", "\xC3\x84x"},
       "invalid config key \"\xC3\x84x\": contains invalid character '\xC3\xA4'"},
      {{"k"}, R"(config key/value must not contain newline characters: key="k")"},
      {{"api_gateway.UEM_HOST"},
       R"(config key/value must not contain newline characters: key="UEM_HOST")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaveMainConfig(MainPath(), c.keys).Message(), c.want);
    EXPECT_EQ(ReadFile(MainPath()), "k = old\n");
  }
}

// A line longer than the reader takes would leave a file that nothing can
// load, the writers included: it is refused, at the limit and beyond.
TEST_F(WritersTest, NoWriterWritesALineTheReaderRefuses) {
  // "k = " and the line feed take 5 bytes, so a value of kMaxLineBytes - 5 bytes, 65531, makes a
  // line of exactly 65536. One more byte makes 65537, which is refused: the line feed counts
  // towards the limit.
  struct Case {
    std::string name;
    size_t value_bytes;  // of the value; its line is "k = <value>\n"
    bool written;
  } cases[] = {
      {"at the limit", kMaxLineBytes - 5, true},
      {"one byte over", kMaxLineBytes - 4, false},
      {"far over", 70000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value(c.value_bytes, 'v');
    LoadWith("# main\nk = old\n");
    // The store has no such limit, so the long value gets in here and is stopped only when the
    // file is about to be written.
    ASSERT_FALSE(Set("k", value));
    core::Error main_err = SaveMainConfig(MainPath(), {"k"});
    std::filesystem::remove(OverridePath());
    WriteFile(OverridePath(), "[logging]\n");
    // The override line holds the value in quotes and, being the last
    // line, no line feed: one byte more.
    core::Error override_err = SetOverrideSetting("logging", "k", value.substr(1));
    // At the limit the override line comes to the same length: 4 bytes for "k = ", 2 quotes and
    // 65530 bytes of value make 65536.
    if (c.written) {
      EXPECT_FALSE(main_err) << main_err.Message();
      EXPECT_EQ(ReadFile(MainPath()), "# main\nk = " + value + "\n");
      EXPECT_FALSE(override_err) << override_err.Message();
      EXPECT_EQ(ReadFile(OverridePath()), "[logging]\nk = \"" + value.substr(1) + "\"");
      continue;
    }
    EXPECT_EQ(main_err.Message(),
              "refusing to write config file: line 2 is longer than 65536 bytes");
    EXPECT_EQ(ReadFile(MainPath()), "# main\nk = old\n");
    EXPECT_EQ(override_err.Message(),
              "refusing to write override config file (TOML format): the new content is not "
              "valid: line 2 is longer than 65536 bytes");
    EXPECT_EQ(ReadFile(OverridePath()), "[logging]\n");
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_TRUE(ListPrefixed(root_ / "etc", "kelmoria-settings.conf.tmp").empty());
  }
}

// One request must remove the alias, its lower-case form and the full dotted name together. If one
// spelling stayed behind, the next load would bring the credential back.
TEST_F(WritersTest, DeleteMainConfigKeysMatchesEverySpelling) {
  const std::string initial =
      "# keep\n"
      "UEM_DEPLOYMENT_KEY = s1\n"
      "uem_deployment_key = s2\n"
      "  api_gateway.UEM_DEPLOYMENT_KEY = s3\n"
      "other = 1\n";
  for (const std::string key :
       {"UEM_DEPLOYMENT_KEY", "api_gateway.uem_deployment_key", "Uem_Deployment_Key"}) {
    SCOPED_TRACE(key);
    // The file is restored for each spelling, since the delete before it removed all three lines.
    // The deletion works on the file's text and needs no load first.
    WriteFile(MainPath(), initial);
    ASSERT_FALSE(DeleteMainConfigKeys(MainPath(), {key}));
    EXPECT_EQ(ReadFile(MainPath()), "# keep\nother = 1\n");
    // And the store no longer sees a credential after a reload.
    ASSERT_FALSE(LoadAgent(MainPath()));
    EXPECT_FALSE(Get("api_gateway.uem_deployment_key"));
  }

  // A request that matches nothing is an error and leaves the file alone, but one match is enough:
  // "OTHER" together with "absent" succeeds below.
  EXPECT_EQ(DeleteMainConfigKeys(MainPath(), {"absent"}).Message(),
            "none of the requested keys found in config file");
  EXPECT_EQ(ReadFile(MainPath()), "# keep\nother = 1\n");
  EXPECT_FALSE(DeleteMainConfigKeys(MainPath(), {"OTHER", "absent"}));
  EXPECT_EQ(ReadFile(MainPath()), "# keep\n");

  // The byte-order mark belongs to the file, not to its first line, so it must survive when that
  // line is deleted.
  WriteFile(MainPath(), "\xEF\xBB\xBFk = 1\nother = 1\n");
  EXPECT_FALSE(DeleteMainConfigKeys(MainPath(), {"K"}));
  EXPECT_EQ(ReadFile(MainPath()), "\xEF\xBB\xBFother = 1\n");

  // A missing file is reported as such, not as a key that was not found.
  const std::string missing = root_ / "nowhere.conf";
  EXPECT_EQ(DeleteMainConfigKeys(missing, {"k"}).Message(), "failed to stat config file '" +
                                                                missing + "': stat " + missing +
                                                                ": no such file or directory");
}

// A writer killed between writing its temporary file and the rename leaves
// the whole file (the deployment key included) beside the target. The next
// writer of that target removes such files of processes that no longer run,
// and nothing else.
TEST_F(WritersTest, TemporariesOfEndedWritersAreRemovedByTheNextWriter) {
#ifdef _WIN32
  // Process ids are multiples of four: no process has this one.
  const std::string d = "4194305";
  // This process, whose own name the writer passes over for a fresh one.
  const std::string live = std::to_string(::_getpid());
#else
  // The child ends at once through _exit, which skips the exit handlers and buffered output it
  // inherited from the test process.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Until it is waited for, an ended child keeps its process id and still looks like an existing
  // process. The wait is what makes the id count as dead.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string d = std::to_string(dead);
  // The parent is a running process other than this one, so its temporary file may still be in use
  // and must stay.
  const std::string live = std::to_string(::getppid());
#endif
  const std::string etc = root_ / "etc";
  struct Case {
    std::string name;
    std::function<core::Error()> write;
    std::string file;  // the target's name
  };
  const Case cases[] = {
      {"main file", [&] { return SaveMainConfig(MainPath(), {"k"}); }, "kelmoria.conf"},
      {"override file", [&] { return SetOverrideSetting("logging", "level", "debug"); },
       "kelmoria-settings.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadWith("k = 1\n");
    const std::string base = etc + "/" + c.file;
    // Of these five, the first two must go: the dead process's plain name and the same name with
    // an extra suffix. The file of the live process stays, and so do ".tmp.x1", which holds no
    // process id, and the id followed directly by "x", which is not a number.
    for (const std::string& suffix : std::vector<std::string>{
             ".tmp." + d, ".tmp." + d + ".k3j9x2ab", ".tmp." + live, ".tmp.x1", ".tmp." + d + "x"})
      WriteFile(base + suffix, "UEM_DEPLOYMENT_KEY = secret\n");
    // This one carries the dead id too but belongs to another target, so neither writer may remove
    // it.
    WriteFile(etc + "/other.conf.tmp." + d, "");
    std::vector<std::string> kept = {c.file + ".tmp." + d + "x", c.file + ".tmp." + live,
                                     c.file + ".tmp.x1"};
#ifndef _WIN32
    // A symbolic link is left in place although its name carries the dead id, and the file it
    // points to must survive as well.
    std::filesystem::create_symlink(etc + "/other.conf.tmp." + d, base + ".tmp." + d + ".link");
    kept.push_back(c.file + ".tmp." + d + ".link");
#endif
    ASSERT_FALSE(c.write());
    // The ".tmp" in the prefix leaves out the lock file that a writer keeps beside its target.
    // Both lists are sorted because a folder is listed in no fixed order.
    std::vector<std::string> left = ListPrefixed(etc, c.file + ".tmp");
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    for (const std::string& name : ListPrefixed(etc, c.file + ".tmp"))
      std::filesystem::remove(etc + "/" + name);
  }
  EXPECT_TRUE(std::filesystem::exists(etc + "/other.conf.tmp." + d));
}

// Modes, the creation mask and links made by any user are POSIX matters.
#ifndef _WIN32
TEST_F(WritersTest, MainFileStaysOwnerOnly) {
  // In these cases the wanted mode is the existing one with the bits for group and others removed:
  // 0640 & 0600 is 0600, and 0400 stays 0400. A new file gets 0600. A read-only file can still be
  // written because the writer renames a new file over it, which needs rights on the folder, not
  // on the file.
  struct Case {
    std::optional<mode_t> existing;
    mode_t want;
  } cases[] = {{std::nullopt, 0600}, {0644, 0600}, {0666, 0600}, {0640, 0600}, {0400, 0400}};
  // A strict mask could hide a mistake: under 077 a file created with 0666 would come out as 0600
  // and pass.
  const mode_t old_mask = ::umask(0);  // the mode must not depend on the mask
  for (const Case& c : cases) {
    LoadWith(c.existing ? std::optional<std::string>("k = 1\n") : std::nullopt);
    if (c.existing) {
      ASSERT_EQ(::chmod(MainPath().c_str(), *c.existing), 0);
    }
    ASSERT_FALSE(Set("k", "2"));
    ASSERT_FALSE(SaveMainConfig(MainPath(), {"k"}));
    EXPECT_EQ(FileMode(MainPath()), c.want);
    if (c.existing) {
      // The save has already narrowed the mode, so it is widened again to make the delete do its
      // own narrowing.
      ASSERT_EQ(::chmod(MainPath().c_str(), *c.existing), 0);
      ASSERT_FALSE(DeleteMainConfigKeys(MainPath(), {"k"}));
      EXPECT_EQ(FileMode(MainPath()), c.want);
    }
  }
  ::umask(old_mask);
}

TEST_F(WritersTest, TemporaryNameIsNeverFollowed) {
  // This is the name the writer tries first: the target, ".tmp." and the process id. Another user
  // who can write to the folder could guess it and put a link there.
  const std::string tmp = MainPath() + ".tmp." + std::to_string(::getpid());
  const std::string victim = root_ / "victim";
  WriteFile(victim, "precious\n");

  // A link planted at the predictable name is left alone, not written through.
  LoadWith("k = 1\n");
  // The link is made after the load and points at a file outside etc. Opening the name in the
  // usual way would follow it and overwrite that file.
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
  ASSERT_FALSE(Set("k", "2"));
  ASSERT_FALSE(SaveMainConfig(MainPath(), {"k"}));
  EXPECT_EQ(ReadFile(MainPath()), "k = 2\n");
  EXPECT_EQ(ReadFile(victim), "precious\n");
  // The link is still there and is the only temporary name left, so the writer used a different
  // name and cleaned up after itself.
  EXPECT_EQ(TempFiles(), std::vector<std::string>{std::filesystem::path(tmp).filename().string()});
  ASSERT_EQ(::unlink(tmp.c_str()), 0);

  // A stale plain file of ours is replaced.
  WriteFile(tmp, "stale");
  // The wide mode shows whether the old file is reused: its mode would then reach the main file,
  // which must end up as 0600.
  ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
  ASSERT_FALSE(DeleteMainConfigKeys(MainPath(), {"k"}));
  // With "k = 2" gone only the empty last line remains, and the writer adds the final line feed
  // that is missing.
  EXPECT_EQ(ReadFile(MainPath()), "\n");
  EXPECT_EQ(FileMode(MainPath()), 0600);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(WritersTest, LinksAreWrittenThroughToTheirTargets) {
  // etc/kelmoria.conf -> ../real/one.conf -> two.conf, and the override
  // file linked the same way.
  const std::string real = root_ / "real";
  // This test makes its own files and calls LoadAgent directly, because LoadWith would remove the
  // link at MainPath and put a plain file there.
  WriteFile(real + "/two.conf", "k = 1\n");
  WriteFile(real + "/settings.conf", "[logging]\nlevel = \"info\"\n");
  // A relative link is resolved from the folder that holds it: "two.conf" from real, and
  // "../real/one.conf" from etc. The override file is linked by its absolute path, so both forms
  // are covered.
  ASSERT_EQ(::symlink("two.conf", (real + "/one.conf").c_str()), 0);
  std::filesystem::create_directories(root_ / "etc");
  ASSERT_EQ(::symlink("../real/one.conf", MainPath().c_str()), 0);
  ASSERT_EQ(::symlink((real + "/settings.conf").c_str(), OverridePath().c_str()), 0);
  ASSERT_FALSE(LoadAgent(MainPath()));

  ASSERT_FALSE(Set("k", "2"));
  // "added" was never set, so it is written empty. "k = 1\n" becomes "k = 2", the old empty last
  // line and "added = "; deleting k then leaves the blank line first.
  ASSERT_FALSE(SaveMainConfig(MainPath(), {"k", "added"}));
  EXPECT_EQ(ReadFile(real + "/two.conf"), "k = 2\n\nadded = \n");
  ASSERT_FALSE(DeleteMainConfigKeys(MainPath(), {"k"}));
  EXPECT_EQ(ReadFile(real + "/two.conf"), "\nadded = \n");
  ASSERT_FALSE(SetOverrideSetting("logging", "level", "debug"));
  EXPECT_EQ(ReadFile(real + "/settings.conf"), "[logging]\nlevel = \"debug\"");

  // Renaming the new file onto the link's own name would have put a plain file in the link's place
  // and left the target with its old content.
  for (const std::string& link : {MainPath(), real + "/one.conf", OverridePath()}) {
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
  }
  EXPECT_TRUE(TempFiles().empty());
  // An empty prefix lists the whole folder. The lock files lie beside the targets, not beside the
  // links, so writers that reach one file by different paths meet at the same lock. They stay
  // after the write.
  std::vector<std::string> beside = ListPrefixed(real, "");
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"one.conf", "settings.conf", "settings.conf.lock",
                                              "two.conf", "two.conf.lock"}));

  // A loop of links is refused, not followed for ever.
  ASSERT_EQ(::unlink((real + "/two.conf").c_str()), 0);
  // Now one.conf and two.conf point at each other. The error names the path the caller gave, not a
  // link further down the chain.
  ASSERT_EQ(::symlink("one.conf", (real + "/two.conf").c_str()), 0);
  const core::Error loop = SaveMainConfig(MainPath(), {"k"});
  EXPECT_EQ(loop.Message(), "failed to stat config file '" + MainPath() + "': resolve " +
                                MainPath() + ": too many levels of symbolic links");
}

#endif  // _WIN32

TEST_F(WritersTest, SetOverrideSettingExactOutput) {
  struct Step {
    std::string section, key, value;
  };
  struct Case {
    std::string name;
    std::optional<std::string> initial;
    // The steps run one after another on the same file, so a later step works on what the earlier
    // one wrote.
    std::vector<Step> steps;
    std::string want;
  };
  // The writer ends the file without a line feed and leaves the other lines as they are, apart
  // from carriage returns. A found key keeps its place and indentation but is respelled, so
  // 'agent-core:config' comes back in double quotes, while its header keeps its own spelling. A
  // new key goes directly below the header: "*" lands above "x", and the second step then finds
  // and replaces it. A missing section is added at the end after a blank line.
  const Case cases[] = {
      {"missing file",
       std::nullopt,
       {{"logging.components", "agent-core:plugin-runtime", "trace"}},
       "[logging.components]\n\"agent-core:plugin-runtime\" = \"trace\""},
      {"replaces only the level line",
       "# levels\n[logging]\n  level = \"info\"\nformat = \"text\"\n\n[other]\nlevel = 1\n",
       {{"logging", "level", "debug"}},
       "# levels\n[logging]\n  level = \"debug\"\nformat = \"text\"\n\n[other]\nlevel = 1"},
      {"inserts after the header, then replaces",
       "[logging.components]\n\"x\" = \"info\"\n",
       {{"logging.components", "*", "warn"}, {"logging.components", "*", "error"}},
       "[logging.components]\n\"*\" = \"error\"\n\"x\" = \"info\""},
      {"appends the section",
       "[agent]\nplugins = []",
       {{"logging", "level", "42"}},
       "[agent]\nplugins = []\n\n[logging]\nlevel = 42"},
      {"drops carriage returns",
       "[logging]\r\nlevel = \"info\"\r\n",
       {{"logging", "level", "C:\\logs"}},
       "[logging]\nlevel = \"C:\\\\logs\""},
      // Spellings of a header and of a key that name the same table and key.
      {"header written differently",
       "[ logging ]  # main\nlevel = \"info\"\n",
       {{"logging", "level", "warn"}},
       "[ logging ]  # main\nlevel = \"warn\""},
      {"quoted header and literal key",
       "[\"logging\" . components]\n'agent-core:config' = \"info\"\n",
       {{"logging.components", "agent-core:config", "debug"}},
       "[\"logging\" . components]\n\"agent-core:config\" = \"debug\""},  // What a value holds over
                                                                          // several lines is data,
                                                                          // never a key or a
                                                                          // header.
      {"key line inside a multi-line string",
       "[logging]\nnote = \"\"\"\nlevel = \"x\"\n\"\"\"\n",
       {{"logging", "level", "debug"}},
       "[logging]\nlevel = \"debug\"\nnote = \"\"\"\nlevel = \"x\"\n\"\"\""},
      {"header inside a multi-line string",
       "[other]\nnote = '''\n[logging]\nlevel = 1\n'''\n[logging]\nlevel = \"info\"\n",
       {{"logging", "level", "debug"}},
       "[other]\nnote = '''\n[logging]\nlevel = 1\n'''\n[logging]\nlevel = \"debug\""},
      {"array line that starts like a header",
       "[logging]\nouts = [\n  [1],\n]\nlevel = \"info\"\n",
       {{"logging", "level", "debug"}},
       "[logging]\nouts = [\n  [1],\n]\nlevel = \"debug\""},
      {"arrays of tables are the document's own lines",
       "[[logging.outputs]]\ntype = \"file\"\n[logging.outputs.config]\npath = \"/l\"\n"
       "[logging]\nlevel = \"info\"\n",
       {{"logging", "level", "debug"}},
       "[[logging.outputs]]\ntype = \"file\"\n[logging.outputs.config]\npath = \"/l\"\n"
       "[logging]\nlevel = \"debug\""},
      {"a value over several lines is replaced whole",
       "[logging]\nlevel = \"\"\"\ninfo\"\"\"\nformat = \"text\"\n",
       {{"logging", "level", "debug"}},
       "[logging]\nlevel = \"debug\"\nformat = \"text\""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(OverridePath());
    if (c.initial) WriteFile(OverridePath(), *c.initial);
    // The load follows the writing of the override file and must accept it, so each initial text
    // has to be valid. It also gives the writer its path: after a plain Load, SetOverrideSetting
    // finds none.
    LoadWith("");
    for (const Step& s : c.steps) {
      ASSERT_FALSE(SetOverrideSetting(s.section, s.key, s.value));
    }
    EXPECT_EQ(ReadFile(OverridePath()), c.want);
  }
}

TEST_F(WritersTest, SetOverrideSettingRoundTrip) {
#ifndef _WIN32
  // Under this mask a file created with 0644 would end up as 0600. The mode expected below
  // therefore has to be set explicitly.
  const mode_t old_mask = ::umask(077);
#endif
  // There is no override file yet: the first setting creates it and the second adds the [logging]
  // table to it.
  LoadWith("");
  ASSERT_FALSE(SetOverrideSetting("logging.components", "agent-core:plugin-runtime", "trace"));
  ASSERT_FALSE(SetOverrideSetting("logging", "level", "debug"));
#ifndef _WIN32
  ::umask(old_mask);
  EXPECT_EQ(FileMode(OverridePath()), 0644);
#endif
  // The store is not changed until the next load.
  EXPECT_EQ(Get("logging.level"), Value("info"));

  // Only this load brings both settings into the store. The component name with its colon has to
  // pass through the quoted TOML key and come back as a single map key.
  ASSERT_FALSE(LoadAgent(MainPath()));
  const AgentConfig settings = GetAgentConfig();
  ASSERT_NE(settings.logging, nullptr);
  EXPECT_EQ(settings.logging->level, "debug");
  EXPECT_EQ(settings.logging->components,
            (std::map<std::string, std::string>{{"agent-core:plugin-runtime", "trace"}}));
  // Neither file names an output, so this one is a default. Overriding other keys of the logging
  // table must not drop it.
  ASSERT_EQ(settings.logging->outputs.size(), 1u);
  EXPECT_EQ(settings.logging->outputs[0].type, "file");
}

TEST_F(WritersTest, SetOverrideSettingNeverBreaksTheFile) {
  struct Case {
    std::string name, initial;
  } cases[] = {
      // Appending [logging] would define the table a second time.
      {"table made by dotted keys", "logging.level = \"info\"\n"},
      {"already broken", "[logging\nlevel = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Beside no main file, so that the broken one does not fail the load.
    const std::string path = root_ / "elsewhere/kelmoria-settings.conf";
    WriteFile(path, c.initial);
    LoadWith("");
    // The writer takes its path from this key of the store, so it is pointed at the broken file
    // after the load has succeeded.
    ASSERT_FALSE(Set("agent.config_override_file_path", path));
    core::Error err = SetOverrideSetting("logging", "level", "debug");
    // Only the fixed start is compared; the rest is the reason found by the check, which differs
    // between the two cases.
    EXPECT_TRUE(err.Message().starts_with(
        "refusing to write override config file (TOML format): the new content is not valid: "))
        << err.Message();
    EXPECT_EQ(ReadFile(path), c.initial);
    EXPECT_TRUE(ListPrefixed(root_ / "elsewhere", "kelmoria-settings.conf.tmp").empty());
  }
}

TEST_F(WritersTest, SetOverrideSettingFailures) {
  WriteFile(MainPath(), "");
  // Load reads the main file without choosing an override path, which LoadAgent does. The writer
  // must then say so rather than invent a place.
  ASSERT_FALSE(Load(MainPath()));
  EXPECT_EQ(SetOverrideSetting("logging", "level", "debug").Message(),
            "override config path not set, cannot modify settings");
  LoadWith("");
  // Each row puts the line break in a different argument: section, key, then value. Each would
  // split a line of the file in two.
  for (const auto& [s, k, v] : {std::tuple{"log\nging", "level", "x"},
                                {"logging", "le\rvel", "x"},
                                {"logging", "level", "x\n"}}) {
    EXPECT_EQ(SetOverrideSetting(s, k, v).Message(),
              "override section/key/value must not contain newline characters");
  }
  // The file is written after the load, so the writer is the first to read it. The message says
  // "failed to read", unlike the refusal given when the new content is at fault.
  WriteFile(OverridePath(), "[logging]\nlevel = \"" + std::string(70000, 'x') + "\"\n");
  EXPECT_EQ(SetOverrideSetting("logging", "level", "debug").Message(),
            "failed to read override config file (TOML format): line 2 is longer than 65536 bytes");
  EXPECT_TRUE(ListPrefixed(root_ / "etc", "kelmoria-settings.conf.tmp").empty());
}

// The writers tell a file they could not open from one they could not read
// by the error's identity, not by its text.
TEST(ReadWholeFileTest, AFailedOpenIsKnownByItsIdentity) {
  testsupport::TempDir dir;
  auto missing = ReadWholeFile(dir / "missing.conf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrOpenFailed())) << missing.error().Message();
  EXPECT_TRUE(missing.error().Message().starts_with("open ")) << missing.error().Message();
#ifndef _WIN32
  // A folder opens here, and only its read fails.
  auto folder = ReadWholeFile(dir.path().string());
  // A POSIX system lets a folder be opened for reading, so the error comes from the read and must
  // not carry the identity of a failed open.
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().Is(ErrOpenFailed())) << folder.error().Message();
  EXPECT_TRUE(folder.error().Message().starts_with("read ")) << folder.error().Message();
#endif
}

// The check before the rename compares the whole document, not only the
// key: an edit that changes anything else is refused.
TEST(TomlEditCheckTest, OnlyTheKeyMayChange) {
  // The two texts are compared as parsed documents, so a final line feed that went missing is no
  // difference. NaN is unequal even to itself, and a plain comparison would call the unchanged "x
  // = nan" an edit. In the last case nothing else changed, but the key holds "info" where "debug"
  // was asked for.
  struct Case {
    std::string name, before, after, error;  // error: empty when the edit is sound
  } cases[] = {
      {"key added", "a = 1\n", "a = 1\n[logging]\nlevel = \"debug\"", ""},
      {"key replaced, a value that equals nothing kept", "[logging]\nlevel = 1\nx = nan\n",
       "[logging]\nlevel = \"debug\"\nx = nan", ""},
      {"another value changed", "a = 1\n[logging]\n", "a = 2\n[logging]\nlevel = \"debug\"",
       "the edit would change other values than key level of table [logging]"},
      {"another value gone", "[logging]\nb = \"\"\"\nx\"\"\"\n", "[logging]\nlevel = \"debug\"",
       "the edit would change other values than key level of table [logging]"},
      {"the key not set", "[logging]\n", "[logging]\nlevel = \"info\"",
       "key level of table [logging] would not hold the new value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new value is passed in its TOML form, quotes included. An Error that reports no failure
    // has an empty message, which is what the sound edits expect.
    EXPECT_EQ(CheckTomlSetting(c.before, c.after, {"logging"}, "level", "\"debug\"").Message(),
              c.error);
  }
}

TEST(TomlFormsTest, KeysAndValues) {
  // A float in range, but longer than the TOML reader takes.
  const std::string long_float = "1." + std::string(130, '1');
  // Each input is tried both as a key and as a value. A key stays bare if it has only ASCII
  // letters, digits, "_" and "-", so "+1.5e-3" is quoted as a key but is a float as a value. A
  // value stays bare only if it reads back as the same boolean or number: "007" has leading zeros,
  // the twenty nines exceed 64 bits, 1e400 would overflow and -1e-400 would become zero, so these
  // become strings. 4.9e-324, the smallest double above zero, still passes.
  struct Case {
    std::string in, key, value;
  } cases[] = {
      {"level", "level", "\"level\""},
      {"agent-core:plugin-runtime", "\"agent-core:plugin-runtime\"",
       "\"agent-core:plugin-runtime\""},
      {"*", "\"*\"", "\"*\""},
      {"", "\"\"", "\"\""},
      {"42", "42", "42"},
      {"-0", "-0", "-0"},
      {"+1.5e-3", "\"+1.5e-3\"", "+1.5e-3"},
      {"inf", "inf", "inf"},
      {"-nan", "-nan", "-nan"},
      {"true", "true", "true"},
      {"True", "True", "\"True\""},
      {"007", "007", "\"007\""},
      {"1_000", "1_000", "\"1_000\""},
      {"1.", "\"1.\"", "\"1.\""},
      {"99999999999999999999", "99999999999999999999", "\"99999999999999999999\""},
      {"1e400", "1e400", "\"1e400\""},
      {"-1e-400", "-1e-400", "\"-1e-400\""},
      {"1.7976931348623157e308", "\"1.7976931348623157e308\"", "1.7976931348623157e308"},
      {"4.9e-324", "\"4.9e-324\"", "4.9e-324"},
      {long_float, "\"" + long_float + "\"", "\"" + long_float + "\""},
      {"C:\\dir \"x\"", "\"C:\\\\dir \\\"x\\\"\"", "\"C:\\\\dir \\\"x\\\"\""},
      {"a\x01\tb", "\"a\\u0001\\u0009b\"", "\"a\\u0001\\u0009b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TomlKey(c.in), c.key) << c.in;
    EXPECT_EQ(TomlValue(c.in), c.value) << c.in;
  }
}

}  // namespace
}  // namespace kelmoria::config
