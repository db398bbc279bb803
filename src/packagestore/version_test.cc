/*
 * Checks the parsing and ordering rules on plain strings, and the store functions on real folders.
 * Each disk test builds a plugin folder under its own TempDir with the helpers below, calls the
 * function under test, then compares the result, the error message and what is left on disk. Most
 * inputs sit on an edge of a rule: the limits of a 64-bit segment, links and files named like
 * versions, missing folders, blank pointers. Messages are mostly compared in full, so a changed
 * wording in the store or in its file helpers shows up here.
 */
#include "packagestore/version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "testsupport/temp_dir.h"

namespace kelmoria::packagestore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::TempDir;

// Binary mode keeps "\n" a single byte on every platform, and truncation drops earlier content, so
// a test can rewrite the same pointer.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened also reads as "", so a test that expects empty text has to check
// separately that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A version folder, complete or not.
void MakeVersion(const std::string& plugin_dir, const std::string& v, bool complete) {
  fs::create_directories(plugin_dir + "/" + v);
  // The marker alone makes a folder complete; the functions under test look for no other file in
  // it.
  if (complete) WriteFile(plugin_dir + "/" + v + "/install.complete", "");
}

// A set, because directory iteration has no fixed order. It holds files and folders alike, so a
// leftover temporary file shows up in a comparison.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(VersionTest, NewVersionSegmentsAndErrors) {
  // An empty `err` marks a text that must parse to `want`. The long numbers are the two ends of
  // the 64-bit range, which fit, and one past the upper end, which does not.
  struct Case {
    std::string text;
    std::vector<int64_t> want;
    std::string err;
  } cases[] = {
      {"1.2.3", {1, 2, 3}, ""},
      {"01.002", {1, 2}, ""},
      {"7", {7}, ""},
      {"+1.-2", {1, -2}, ""},
      {"9223372036854775807.-9223372036854775808", {INT64_MAX, INT64_MIN}, ""},
      {"", {}, "version string cannot be empty"},
      {"1..2", {}, "invalid version segment '' in version '1..2'"},
      {"1.", {}, "invalid version segment '' in version '1.'"},
      {"1.2-rc1", {}, "invalid version segment '2-rc1' in version '1.2-rc1'"},
      {"1.+", {}, "invalid version segment '+' in version '1.+'"},
      {"1. 2", {}, "invalid version segment ' 2' in version '1. 2'"},
      {"9223372036854775808",
       {},
       "invalid version segment '9223372036854775808' in version '9223372036854775808'"},
  };
  for (const auto& c : cases) {
    auto v = NewVersion(c.text);
    if (c.err.empty()) {
      // ASSERT ends the test here on a failure, before the next line uses a value that is not
      // there.
      ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
      EXPECT_EQ(v->segments, c.want) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().Message(), c.err);
    }
  }
}

TEST(VersionTest, CompareAndFolderRule) {
  // Covers number order (1.10 above 1.9), a prefix being older, equal values with leading zeros,
  // and the fallback to text. "-1.0" does parse, so it is older by number, not by its bytes.
  struct Cmp {
    std::string a, b;
    int want;
  } cmps[] = {
      {"1.10", "1.9", 1},     {"1.0", "1.0.0", -1}, {"1.2", "1.02", 0}, {"", "1.0", -1},
      {"1.0-beta", "1.0", 1}, {"2.0", "10.0", -1},  {"1.0", "1.0", 0},  {"-1.0", "1.0", -1},
      {"abc", "abd", -1},     {"10.0", "9.0.9", 1},
  };
  for (const auto& c : cmps) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapped arguments must give the opposite sign, or a sort using this comparison would have no
    // defined result.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  for (std::string ok : {"1.2", "01.2", "1.2.3.4", "0.0"})
    EXPECT_TRUE(IsParseableVersion(ok)) << ok;
  // One case for each way to fail: too few or empty segments, signs, letters, path characters,
  // digits outside ASCII, and numbers out of range. In the last name only the second segment is
  // too large, by one.
  for (std::string bad : {"1", "1..2", "1.2-rc1", "+1.2", "1.a", "", ".1", "1.", "../1.0", "1.0/x",
                          "１.２", "11555555555555555500.0", "1.9223372036854775808"}) {
    EXPECT_FALSE(IsParseableVersion(bad)) << bad;
  }
}

// Which folder is newest must not depend on the order the system lists
// them in: a name that passed the folder rule but compared as text made
// the order intransitive, so each listing order sorted differently.
TEST(VersionTest, FolderNamesSortTheSameFromEveryListingOrder) {
  // The third name is past the 64-bit range. Compared as text it would be older than 155555500.0
  // yet newer than 1155555500.0, while by number 155555500.0 is older than 1155555500.0: a circle
  // with no newest member. The folder rule must drop it.
  std::vector<std::string> listed = {"155555500.0", "1155555500.0", "11555555555555555500.0",
                                     "9223372036854775807.0"};
  // next_permutation ends after the last order in sorted sequence, so starting sorted makes the
  // loop cover all 24 orders.
  std::sort(listed.begin(), listed.end());
  do {
    std::vector<std::string> folders;
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(folders), IsParseableVersion);
    // Repeats the comparison inside VersionDirs, which cannot be reached from here; a change there
    // must be made here too.
    std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
      int c = CompareVersions(a, b);
      return c != 0 ? c > 0 : a < b;
    });
    EXPECT_EQ(folders,
              (std::vector<std::string>{"9223372036854775807.0", "1155555500.0", "155555500.0"}));
  } while (std::next_permutation(listed.begin(), listed.end()));
}

TEST(PackageStoreTest, ScanListsCompleteVersionFoldersNewestFirst) {
  TempDir tmp;
  std::string plugin = tmp / "db";
  auto none = ScanPluginVersions(tmp / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Created in an order that is neither the expected one nor text order, so only a comparison by
  // number gives 1.10, 1.9, 1.2.
  MakeVersion(plugin, "1.2", true);
  MakeVersion(plugin, "1.10", true);
  MakeVersion(plugin, "1.9", true);
  MakeVersion(plugin, "2.0", false);    // incomplete
  MakeVersion(plugin, "latest", true);  // not a version name
  WriteFile(plugin + "/3.0", "a file, not a folder");
  // A link is not a version folder. mingw's library cannot make links, and
  // there the case is simply absent.
  std::error_code no_links;
  // The target is a complete version folder, so being a link is the only thing that keeps 4.0 out
  // of the list.
  fs::create_directory_symlink(plugin + "/1.10", plugin + "/4.0", no_links);
  auto got = ScanPluginVersions(plugin);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> versions;
  for (const auto& v : *got) {
    versions.push_back(v.version);
    EXPECT_EQ(v.dir, plugin + "/" + v.version);
  }
  EXPECT_EQ(versions, (std::vector<std::string>{"1.10", "1.9", "1.2"}));

  // A folder that is there but cannot be listed.
  WriteFile(tmp / "plain", "");
  auto err = ScanPluginVersions(tmp / "plain");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "scan plugin dir: open " + (tmp / "plain") + ": not a directory");
}

TEST(PackageStoreTest, PointerReadWriteAndCopy) {
  TempDir tmp;
  std::string plugin = tmp / "db";
  fs::create_directories(plugin);

  auto missing = ReadVersionPointer(plugin, kActiveVersionFile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "read active.version: open " + plugin + "/active.version: no such file or directory");
  // The wrapping must keep the cause reachable, since callers recognise a missing pointer by Is
  // and not by its text.
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));

  WriteFile(plugin + "/active.version", "1.4.2\n");
  EXPECT_EQ(*ReadVersionPointer(plugin, kActiveVersionFile), "1.4.2");
  WriteFile(plugin + "/active.version", " \t\r\n");
  auto empty = ReadVersionPointer(plugin, kActiveVersionFile);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "active.version is empty");

  // An Error is true when it holds a failure, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(WriteVersionPointer(plugin, kActiveVersionFile, "2.0.1"));
  EXPECT_EQ(ReadFile(plugin + "/active.version"), "2.0.1");
  // The temporary file has become the pointer, so nothing else may remain in the folder.
  EXPECT_EQ(Entries(plugin), (std::set<std::string>{"active.version"}));

  // A link planted at the temporary name is replaced, never written through.
  WriteFile(tmp / "victim", "keep");
  std::error_code no_links;  // as above: no link where the library cannot make one
  fs::create_symlink(tmp / "victim", plugin + "/active.version.tmp", no_links);
  ASSERT_FALSE(WriteVersionPointer(plugin, kActiveVersionFile, "2.0.2"));
  EXPECT_EQ(ReadFile(tmp / "victim"), "keep");
  EXPECT_EQ(ReadFile(plugin + "/active.version"), "2.0.2");

  // The rename fails onto a non-empty folder: the old state stays, no temp.
  fs::create_directories(plugin + "/previous.version/x");
  core::Error err = WriteVersionPointer(plugin, kPreviousVersionFile, "1.0");
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(err.Message().rfind("rename previous.version: rename " + plugin +
                                    "/previous.version.tmp " + plugin + "/previous.version: ",
                                0),
            0u)
      << err.Message();
  EXPECT_FALSE(fs::exists(plugin + "/previous.version.tmp"));
  // Cleared away so that the copy cases below can create a plain file of this name.
  fs::remove_all(plugin + "/previous.version");

  // The plugin folder is not created on demand, so the failure already comes from writing the
  // temporary file.
  core::Error no_dir = WriteVersionPointer(tmp / "nope", kActiveVersionFile, "1.0");
  EXPECT_EQ(no_dir.Message(), "write temp active.version: open " + (tmp / "nope") +
                                  "/active.version.tmp: no such file or directory");

  // Copy: no source leaves the target alone; an empty source is an error.
  WriteFile(plugin + "/previous.version", "0.9");
  std::filesystem::remove(plugin + "/active.version");
  CopyResult r = CopyVersionPointer(plugin, kActiveVersionFile, kPreviousVersionFile);
  EXPECT_FALSE(r.copied);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(ReadFile(plugin + "/previous.version"), "0.9");
  WriteFile(plugin + "/active.version", "");
  r = CopyVersionPointer(plugin, kActiveVersionFile, kPreviousVersionFile);
  EXPECT_FALSE(r.copied);
  EXPECT_EQ(r.error.Message(), "active.version is empty");
  WriteFile(plugin + "/active.version", "3.1\n");
  r = CopyVersionPointer(plugin, kActiveVersionFile, kPreviousVersionFile);
  EXPECT_TRUE(r.copied);
  EXPECT_FALSE(r.error);
  // The source ended in a line feed; the copy does not, because the value is trimmed on reading
  // and written without a line end.
  EXPECT_EQ(ReadFile(plugin + "/previous.version"), "3.1");
}

TEST(PackageStoreTest, InstallMarkerAndRecovery) {
  TempDir tmp;
  std::string plugin = tmp / "db";
  // Unlike a scan, recovery treats a missing folder as an error.
  auto missing = RecoverActiveVersion(plugin);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "read plugin dir: open " + plugin + ": no such file or directory");

  MakeVersion(plugin, "1.0", false);
  MakeVersion(plugin, "2.0", false);
  auto none = RecoverActiveVersion(plugin);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no complete version directories found in " + plugin);

  EXPECT_FALSE(HasInstallComplete(plugin + "/1.0"));
  ASSERT_FALSE(WriteInstallComplete(plugin + "/1.0"));
  EXPECT_TRUE(HasInstallComplete(plugin + "/1.0"));
  EXPECT_EQ(ReadFile(plugin + "/1.0/install.complete"), "");
  fs::create_directory(plugin + "/2.0/install.complete");  // any kind of entry counts
  EXPECT_TRUE(HasInstallComplete(plugin + "/2.0"));
  EXPECT_EQ(*RecoverActiveVersion(plugin), "2.0");
  // Recovery only names a version; storing it in the pointer is left to the caller.
  EXPECT_FALSE(fs::exists(plugin + "/active.version"));
  // True means an error here: the version folder is missing and is not created.
  EXPECT_TRUE(WriteInstallComplete(tmp / "absent"));
}

TEST(PackageStoreTest, PruneKeepsNewestAndProtected) {
  // `removed` is the full list of what may vanish. In the third case 9.0 is incomplete but active,
  // so it takes the first of two places, 2.0 takes the second, and 1.0 is over the limit.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> versions;  // name, complete
    std::string active, previous;
    int keep;
    std::set<std::string> removed;
  } cases[] = {
      {"protected count towards keep",
       {{"5.0", true}, {"4.0", true}, {"3.0", true}, {"2.0", true}, {"1.0", true}},
       "3.0",
       "1.0",
       3,
       {"2.0"}},
      {"incomplete unprotected goes whatever its age",
       {{"9.0", false}, {"2.0", true}, {"1.0", true}},
       "",
       "",
       3,
       {"9.0"}},
      {"incomplete but named by a pointer stays",
       {{"9.0", false}, {"2.0", true}, {"1.0", true}},
       "9.0",
       "",
       2,
       {"1.0"}},
      {"keep zero removes every unprotected one",
       {{"2.0", true}, {"1.0", true}},
       "1.0",
       "",
       0,
       {"2.0"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string plugin = tmp / "p";
    for (const auto& [v, complete] : c.versions) MakeVersion(plugin, v, complete);
    // This folder has no version name and the next entry is no folder. Neither may be removed or
    // take one of the `keep` places.
    MakeVersion(plugin, "notes", false);
    WriteFile(plugin + "/7.0", "a file named like a version");
    // One pointer ends in a line feed and the other does not; both forms must protect their
    // folder.
    if (!c.active.empty()) WriteFile(plugin + "/active.version", c.active + "\n");
    if (!c.previous.empty()) WriteFile(plugin + "/previous.version", c.previous);
    // Comparing the entries before and after catches a wrong folder being removed, which the
    // returned count alone would not show.
    std::set<std::string> before = Entries(plugin);
    auto n = PruneOldVersions(plugin, c.keep);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(*n, static_cast<int>(c.removed.size())) << c.name;
    std::set<std::string> after = Entries(plugin);
    std::set<std::string> gone;
    for (const auto& e : before) {
      if (!after.count(e)) gone.insert(e);
    }
    EXPECT_EQ(gone, c.removed) << c.name;
  }
  TempDir tmp;
  auto err = PruneOldVersions(tmp / "missing", 3);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "read plugin dir: open " + (tmp / "missing") + ": no such file or directory");
}

}  // namespace
}  // namespace kelmoria::packagestore
