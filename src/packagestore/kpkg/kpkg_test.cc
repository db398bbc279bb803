/*
 * Builds small plugin archives in memory, extracts them into a temporary folder and checks both
 * the result and what is left on disk. A shared spec describes a valid package and a matching
 * identity goes with it, so a test departs from the valid case in the one point it is about. Tar
 * entries are written first, then compressed, saved as a file and handed to ExtractKpkg. Refusals
 * are compared by message text, which also fixes the order of the checks: an archive has to get
 * past the earlier ones to reach the one under test. The accepting tests sit exactly on the limits
 * that the refusing ones pass.
 */
#include "packagestore/kpkg/kpkg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "buildinfo/platform_key.h"
#include "testing/package_builder/package_builder.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::packagestore {
namespace {

namespace fs = std::filesystem;
using testpkg::Header;
using testpkg::Identity;
using testpkg::PackageSpec;
using testpkg::PackageTar;
using testpkg::TarWriter;
using testpkg::Zstd;

// 64-bit, so sizes such as 256 * kMiB + 1 are computed in the same width as kKpkgMaxFileSize.
constexpr int64_t kMiB = 1 << 20;

// The key of the running build rather than a fixed string, so archive and expectation agree on
// whatever platform the tests run.
std::string Key() { return std::string(buildinfo::PlatformKey()); }

// The valid base package. It comes to three file entries: the manifest, the entrypoint (left at
// the builder's default) and config.json. The limit tests count on that three, so another file
// here changes their sums.
PackageSpec Spec() {
  PackageSpec s;
  s.plugin = "database";
  s.version = "1.0.0";
  s.files = {{"config.json", "{\"a\": 1}\n"}};
  return s;
}

// Has to carry the same plugin and version as Spec(), or every test that uses both fails at the
// identity check.
KpkgIdentity Expected() { return {"database", "1.0.0", Key()}; }

// Binary mode keeps line ends as they are on disk. A file that can't be opened reads as an empty
// string, so a comparison with non-empty text also proves that the file exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each test gets a new fixture and so its own temporary folder. Within one test the target stays
// between calls to Extract, so a test that extracts twice has to clear it where a fresh start
// matters.
class KpkgTest : public ::testing::Test {
 protected:
  // Replaces the archive of an earlier call and extracts the new one. Passing std::nullopt for the
  // identity turns the identity check off; leaving it out means Expected().
  core::Result<PackageManifest> Extract(const std::string& archive,
                                        const std::optional<KpkgIdentity>& id = Expected()) {
    testpkg::WriteFile(archive_path(), archive);
    return ExtractKpkg(archive_path(), target(), id);
  }
  // Lies beside the target and not in it, so a refused package can be expected to leave no target
  // folder at all.
  std::string archive_path() const { return dir_ / "pkg.kpkg"; }
  std::string target() const { return dir_ / "database/1.0.0"; }

  testsupport::TempDir dir_{"kpkg-test"};
};

TEST_F(KpkgTest, RejectsWithExactTexts) {
  const std::string target_dir = target();
  // A file entry after the package's own entries.
  auto with = [](std::function<void(TarWriter&)> add) {
    // Captures by copy: the archive is built later, in the loop over the cases, when the parameter
    // of the outer lambda is gone.
    return [add] {
      TarWriter w = PackageTar(Spec());
      add(w);
      return Zstd(w.Finish());
    };
  };
  // The package's entries behind a given global header.
  auto behind = [](testpkg::Records global) {
    return [global] {
      PackageSpec s = Spec();
      TarWriter w;
      w.Global(global);
      // One-byte contents are enough here, as the global header is judged before any of these
      // entries is read. With no records in it, the name counts as empty and is the first mismatch
      // reported.
      w.File("manifest.yaml", ManifestYaml(s)).File(s.entrypoint, "x", 0755);
      w.File("config.json", "{}");
      return Zstd(w.Finish());
    };
  };
  // The archive is a function, so each one is built just before its own extraction. With prefix
  // set, error is compared with the start of the message only.
  struct Case {
    const char* what;
    std::function<std::string()> archive;
    std::string error;
    bool prefix = false;
  };
  // Entry types appear in the messages as the decimal code of the type character: '0' (file) is
  // 48, '1' (hard link) 49, '2' (symbolic link) 50 and '3' (device) 51.
  const Case cases[] = {
      {"first entry a file", [] { return Zstd(TarWriter().File("manifest.yaml", "x").Finish()); },
       "expected PAX global header as first entry, got type 48"},
      {"built for another plugin",
       [] {
         PackageSpec s = Spec();
         s.plugin = "db";
         return testpkg::BuildPackage(s);
       },
       "PAX plugin_name mismatch: archive=\"db\" expected=\"database\""},
      {"another version", behind(Identity("database", "1.1.0", Key())),
       "PAX plugin_version mismatch: archive=\"1.1.0\" expected=\"1.0.0\""},
      {"another platform", behind(Identity("database", "1.0.0", "plan9_mips")),
       fmt::format("PAX platform mismatch: archive=\"plan9_mips\" expected=\"{}\"", Key())},
      {"identity records missing", behind({}),
       "PAX plugin_name mismatch: archive=\"\" expected=\"database\""},
      {"empty archive", [] { return Zstd(TarWriter().Finish()); },
       "read first tar entry: archive holds no entries"},
      {"not compressed", [] { return PackageTar(Spec()).Finish(); },
       "read first tar entry: zstd: Unknown frame descriptor"},
      {"compressed stream cut short",
       [] {
         std::string z = testpkg::BuildPackage(Spec());
         // Half of the compressed bytes don't yield even the first tar entry, which is why the
         // message has the first-entry prefix.
         return z.substr(0, z.size() / 2);
       },
       "read first tar entry: zstd: unexpected end of stream"},
      {"window beyond 256 MiB",
       [] {
         // Frame header announcing a 512 MiB window, then an empty last block.
         return std::string("\x28\xb5\x2f\xfd\x00\x98\x01\x00\x00", 9);
       },
       "read first tar entry: zstd: Frame requires too much memory for decoding"},
      {"symbolic link", with([](TarWriter& w) { w.Symlink("link", "/etc/passwd"); }),
       "rejected tar entry type 50 for \"link\" (only regular files and directories allowed)"},
      {"hard link", with([](TarWriter& w) { w.Hardlink("hard", "manifest.yaml"); }),
       "rejected tar entry type 49 for \"hard\" (only regular files and directories allowed)"},
      {"device", with([](TarWriter& w) { w.Entry({.name = "tty", .type = '3', .size = 0}); }),
       "rejected tar entry type 51 for \"tty\" (only regular files and directories allowed)"},
      {"parent name", with([](TarWriter& w) { w.File("../evil.exe", "x"); }),
       "path traversal in tar entry: \"../evil.exe\""},
      {"climbs out after a folder", with([](TarWriter& w) { w.File("a/../../x", "x"); }),
       "path traversal in tar entry: \"a/../../x\""},
      {"two dots inside a name", with([](TarWriter& w) { w.File("sub/..x", "x"); }),
       "path traversal in tar entry: \"sub/..x\""},
      {"pax path climbs", with([](TarWriter& w) {
         // The pax path replaces the harmless name of the entry that follows, so the name check
         // has to look at the final name and not at the one in the tar header.
         w.Extended({{"path", "../pax-evil"}}).File("innocent", "x");
       }),
       "path traversal in tar entry: \"../pax-evil\""},
      {"rooted", with([](TarWriter& w) { w.File("/etc/evil", "x"); }),
       "absolute path in tar entry: \"/etc/evil\""},
      {"network path", with([](TarWriter& w) { w.File("\\\\server\\share\\x", "x"); }),
       "absolute path in tar entry: \"\\\\\\\\server\\\\share\\\\x\""},
      {"drive and separator", with([](TarWriter& w) { w.File("C:\\x.exe", "x"); }),
       "drive-prefixed path in tar entry: \"C:\\\\x.exe\""},
      {"drive only", with([](TarWriter& w) { w.File("C:x.exe", "x"); }),
       "drive-prefixed path in tar entry: \"C:x.exe\""},
      {"101st entry a folder", with([](TarWriter& w) {
         // The package holds 3 files; 97 folders make 100.
         for (int i = 0; i < 97; ++i) w.Dir(fmt::format("d{:02}/", i));
         // Global headers don't count as entries. 3 files and 97 folders make 100, and the folder
         // after this header is the 101st.
         w.Global({});
         w.Dir("one-too-many/");
       }),
       "kpkg exceeds max file count (100)"},
      {"entry one byte past 256 MiB",
       with([](TarWriter& w) { w.Entry({.name = "big.bin", .size = 256 * kMiB + 1}); }),
       "kpkg entry \"big.bin\" exceeds max file size (268435456 bytes)"},
      {"three entries of 200 MiB", with([](TarWriter& w) {
         // Each folder is below the 256 MiB limit for one entry, so the sum has to stop them: 200
         // and 400 MiB fit into 512, the third brings it to 600. Sizes declared by folders count
         // like those of files.
         w.Dir("a/", 200 * kMiB).Dir("b/", 200 * kMiB).Dir("c/", 200 * kMiB);
       }),
       "kpkg exceeds max total extracted size (536870912 bytes)"},
      {"special header past 1 MiB",
       with([](TarWriter& w) { w.Entry({.name = "PaxHeaders/x", .type = 'x', .size = kMiB + 1}); }),
       "read tar entry: tar: pax header of 1048577 bytes exceeds 1048576 bytes"},
      {"global headers past the count cap", with([](TarWriter& w) {
         // The package's own global header is the first of 513.
         for (int i = 0; i < 512; ++i) w.Global({});
       }),
       "read tar entry: tar: more than 512 pax and long name headers in the archive"},
      {"extended headers past the count cap", with([](TarWriter& w) {
         // Extended and global headers share one count: the package's global header and these 512
         // make 513.
         for (int i = 0; i < 512; ++i) w.Extended({{"comment", "x"}});
         // An extended header describes the entry after it, so the run of headers needs one to end
         // on.
         w.Dir("d/");
       }),
       "read tar entry: tar: more than 512 pax and long name headers in the archive"},
      {"pax records past the cap, over several headers", with([](TarWriter& w) {
         // The cap runs over the whole archive: 3 identity records and two headers of 1500 make
         // 3003, the third brings 4503, past 4096. With so few headers the header count plays no
         // part.
         for (int h = 0; h < 3; ++h) {
           testpkg::Records records;
           for (int i = 0; i < 1500; ++i) records.push_back({fmt::format("k{}.{}", h, i), "v"});
           w.Extended(records);
         }
         w.Dir("d/");
       }),
       "read tar entry: tar: more than 4096 pax records in the archive"},
      {"pax header bytes past the cap, each header under 1 MiB", with([](TarWriter& w) {
         // Four headers hold about 3,600,000 bytes and pass; the fifth brings 4,500,000, past
         // 4,194,304. Each is below the 1,048,576 bytes allowed for a single header, and five
         // records are far from the record cap.
         for (int h = 0; h < 5; ++h)
           w.Extended({{fmt::format("k{}", h), std::string(900000, 'v')}});
         w.Dir("d/");
       }),
       "read tar entry: tar: pax and long name headers exceed 4194304 bytes in the archive"},
      {"bad header checksum",
       with([](TarWriter& w) { w.Entry({.name = "x", .bad_checksum = true}, "x"); }),
       "read tar entry: tar: invalid header checksum"},
      {"content cut short",
       [] {
         TarWriter w = PackageTar(Spec());
         // The header promises 1000 bytes and five follow. The failure comes while content is
         // being copied, so a partly written file has to be removed as well.
         w.Entry({.name = "late.bin", .size = 1000}, "short");
         return Zstd(w.Finish(false));
       },
       "extract file \"late.bin\": tar: unexpected end of archive"},
      {"file in a folder never made", with([](TarWriter& w) { w.File("sub/x.txt", "x"); }),
       fmt::format("create file \"sub/x.txt\": open {}/sub: no such file or directory",
                   target_dir)},
      {"file in a folder not listed",
       with([](TarWriter& w) { w.Dir("sub/").File("sub/x.txt", "x"); }),
       "unexpected file in archive: \"sub/x.txt\" (not in manifest files[])"},
      {"file not listed", with([](TarWriter& w) { w.File("readme.txt", "hello"); }),
       "unexpected file in archive: \"readme.txt\" (not in manifest files[])"},
      {"listed file missing",
       [] {
         PackageSpec s = Spec();
         TarWriter w;
         w.Global(Identity(s.plugin, s.version, Key()));
         // ManifestYaml lists config.json because the spec does, but no such entry is written, so
         // list and archive differ.
         w.File("manifest.yaml", ManifestYaml(s)).File(s.entrypoint, "x", 0755);
         return Zstd(w.Finish());
       },
       "manifest references file \"config.json\" but it was not extracted"},
      {"schema 1 manifest",
       [] {
         TarWriter w;
         w.Global(Identity("database", "1.0.0", Key()));
         // This manifest has to parse, since its version is judged afterwards; the message
         // therefore lacks the "parse extracted manifest" prefix.
         w.File("manifest.yaml",
                "schema_version: 1\nplugin_name: database\nplugin_version: 1.0.0\n"
                "platform: x\nentrypoint: run\n");
         w.File("run", "x", 0755);
         return Zstd(w.Finish());
       },
       "extracted manifest has schema_version 1, expected 2"},
      {"no manifest",
       [] {
         TarWriter w;
         // The missing manifest shows up when it is opened after extraction. The message goes on
         // with a path and the system's text, so the case compares the prefix.
         w.Global(Identity("database", "1.0.0", Key())).File("run", "x", 0755);
         return Zstd(w.Finish());
       },
       "parse extracted manifest: read manifest: open ", true},
      {"manifest breaks its own rules",
       [] {
         TarWriter w;
         w.Global(Identity("database", "1.0.0", Key()));
         w.File("manifest.yaml",
                "schema_version: 2\nplugin_name: database\nplugin_version: 1.0.0\n"
                "platform: x\nentrypoint: run\nfiles: []\n");
         // No entry for "run" is needed: the empty list already fails in parsing, before the list
         // is compared with the extracted files.
         return Zstd(w.Finish());
       },
       "parse extracted manifest: schema 2 manifest requires non-empty files[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder that exists before the call survives a refusal, so the check at the end of the loop
    // holds only if the target is absent here. This also clears up after a case that was wrongly
    // accepted.
    fs::remove_all(target());
    auto got = Extract(c.archive());
    if (got) {
      ADD_FAILURE() << "accepted";
      // An accepted package has no error to read, so the message checks must be skipped.
      continue;
    }
    if (c.prefix) {
      EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_FALSE(fs::exists(target())) << "a refused package left its folder behind";
  }
}

// The unlisted file is noticed when the manifest is compared with what was extracted, after all
// entries have been written. The rollback therefore has files, nested folders and an already
// existing folder to tell apart.
TEST_F(KpkgTest, FailedExtractionTakesBackOnlyWhatItMade) {
  // As the installer calls it: the archive inside the version folder, here
  // beside a folder the archive names too.
  const fs::path t = target();
  fs::create_directories(t / "data");
  testpkg::WriteFile((t / "data/old").string(), "kept");
  TarWriter w = PackageTar(Spec());
  // "data/" exists already and must stay with its old file, while "data/deep/" and the file in it
  // are new and must go.
  w.Dir("data/").Dir("data/deep/").File("data/deep/x.bin", std::string(3000, 'x'));
  // The archive has no entry for "new/" itself. That parent is made on the way and has to be
  // removed along with "sub".
  w.Dir("new/sub/");
  const std::string archive = (t / ".download.kpkg.tmp").string();
  testpkg::WriteFile(archive, Zstd(w.Finish()));

  // Called directly, because Extract would put the archive beside the target instead of inside it.
  auto got = ExtractKpkg(archive, t.string(), Expected());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "unexpected file in archive: \"data/deep/x.bin\" (not in manifest files[])");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(t)) {
    // Relative paths with forward slashes compare the same on every platform. Directory iteration
    // has no fixed order, hence the sort below.
    left.push_back(fs::relative(e.path(), t).generic_string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".download.kpkg.tmp", "data", "data/old"}));
}

TEST_F(KpkgTest, MissingArchive) {
  auto got = ExtractKpkg(dir_ / "absent.kpkg", target(), Expected());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            fmt::format("open kpkg: open {}: no such file or directory", dir_ / "absent.kpkg"));
  // Opening the archive comes before making the target, so a missing archive leaves no folder.
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(KpkgTest, OversizedEntryWritesNothing) {
  TarWriter w = PackageTar(Spec());
  // Declares one byte more than the limit but carries 4096 bytes, so the refusal has to come from
  // the declared size and not from counting content.
  w.Entry({.name = "big.bin", .size = 256 * kMiB + 1}, std::string(4096, 'x'));
  ASSERT_FALSE(Extract(Zstd(w.Finish())));
  EXPECT_FALSE(fs::exists(target() + "/big.bin"));
}

// Puts the different ways to write a file or folder name into one archive. The extra names go into
// the spec too, since a file missing from the manifest's list would have the package refused.
TEST_F(KpkgTest, ExtractsPackageWithEveryEntryForm) {
  const std::string long_name(120, 'n');  // past the 100 bytes of a ustar name
  PackageSpec s = Spec();
  s.files.push_back({long_name, "long"});
  s.files.push_back({"legacy.dat", "old type"});
  s.files.push_back({"gnu-long.dat", "gnu"});
  TarWriter w;
  w.Global(Identity(s.plugin, s.version, Key()));
  w.File("manifest.yaml", ManifestYaml(s));
  w.File(s.entrypoint, s.entrypoint_content, 0777);  // group and other write are dropped
  w.Global({{"comment", "later global headers are skipped"}});
  // The manifest lists "config.json", so the leading "./" has to be dropped before the two names
  // are compared.
  w.File("./config.json", "{\"a\": 1}\n", 0600);  // read bits are always given
  // The pax path gives the file its long name; the short name in the tar header must not turn up
  // on disk, which is checked below.
  w.Extended({{"path", long_name}}).File("short-stand-in", "long");
  // A type of '\0' is the old mark for a regular file.
  w.Entry({.name = "legacy.dat", .type = '\0'}, "old type");
  // The GNU form of a long name: the content of this 'L' entry is the name of the next entry,
  // whose own header holds the shortened "gnu-lo".
  w.Entry({.name = "././@LongLink", .type = 'L'}, "gnu-long.dat");
  w.Entry({.name = "gnu-lo", .gnu_magic = true}, "gnu");
  w.Dir("data/");
  // The old type has no separate mark for folders; the slash at the end of the name is what makes
  // this one a folder.
  w.Entry({.name = "legacy-folder/", .type = '\0', .size = 0});
  // The ustar prefix field is joined to the name with a slash, giving "prefixed/inner/".
  w.Dir("prefixed/").Entry({.name = "inner/", .type = '5', .size = 0, .prefix = "prefixed"});

  auto m = Extract(Zstd(w.Finish()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->plugin_name, "database");
  EXPECT_EQ(m->entrypoint, s.entrypoint);
  const fs::path t = target();
  EXPECT_EQ(ReadAll(t / s.entrypoint), s.entrypoint_content);
  EXPECT_EQ(ReadAll(t / "config.json"), "{\"a\": 1}\n");
  EXPECT_EQ(ReadAll(t / long_name), "long");
  EXPECT_EQ(ReadAll(t / "legacy.dat"), "old type");
  EXPECT_EQ(ReadAll(t / "gnu-long.dat"), "gnu");
  EXPECT_TRUE(fs::is_directory(t / "data"));
  EXPECT_TRUE(fs::is_directory(t / "legacy-folder"));
  EXPECT_TRUE(fs::is_directory(t / "prefixed/inner"));
  EXPECT_FALSE(fs::exists(t / "short-stand-in"));
#ifndef _WIN32
  // Windows files have no execute bit: the folder's access applies.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((t / s.entrypoint).c_str(), &st), 0);
  // The archive's 0777 becomes 0755 less the process's umask: a umask of 027, for example, leaves
  // 0750.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat((t / "config.json").c_str(), &st), 0);
  // The archive's 0600 is widened to 0644 before the umask applies, so 022 leaves 0644 and 077
  // leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
#endif
}

TEST_F(KpkgTest, AcceptsLimitsExactly) {
  // 100 entries between skipped global headers; one folder declares
  // exactly 256 MiB and brings the sum to exactly 512 MiB.
  TarWriter w = PackageTar(Spec());  // 3 files
  // 3 files, these 95 folders and the two below make 100 entries. The five global headers in
  // between (at 0, 20, 40, 60 and 80) would push the count past the limit if they were counted.
  for (int i = 0; i < 95; ++i) {
    w.Dir(fmt::format("d{:02}/", i));
    if (i % 20 == 0) w.Global({});
  }
  w.Dir("big/", 256 * kMiB);
  const int64_t rest = 256 * kMiB;
  // The package's three files count towards the total, so their sizes are taken off: 256 MiB, plus
  // 256 MiB less the files, plus the files, is 512 MiB. The sizes come from the same spec that
  // PackageTar was given and must follow it.
  w.Dir("rest/",
        rest - static_cast<int64_t>(ManifestYaml(Spec()).size() + Spec().entrypoint_content.size() +
                                    Spec().files[0].second.size()));
  auto m = Extract(Zstd(w.Finish()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(fs::is_directory(target() + "/d94"));
}

TEST_F(KpkgTest, AcceptsHeaderCapsExactly) {
  // 512 pax headers in all (the identity, five more global ones, 506
  // extended ones for one folder) carrying 4096 records in all.
  TarWriter w = PackageTar(Spec());
  for (int i = 0; i < 5; ++i) w.Global({});
  int records = 4096 - 3;  // the identity has three
  for (int h = 0; h < 506; ++h) {
    // Shares out the remaining records over the remaining headers: 4093 over 506 gives 8 each for
    // the first 461 headers and 9 each for the last 45 (3688 + 405 = 4093). The last header
    // divides by 1 and takes what is left, so the sum is exact.
    const int n = records / (506 - h);
    records -= n;
    testpkg::Records r;
    for (int i = 0; i < n; ++i) r.push_back({fmt::format("comment.{}", i), "x"});
    w.Extended(r);
  }
  w.Dir("data/");
  auto m = Extract(Zstd(w.Finish()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(fs::is_directory(target() + "/data"));
}

TEST_F(KpkgTest, WithoutIdentityALeadingGlobalHeaderIsOptional) {
  PackageSpec s = Spec();
  TarWriter w;
  w.File("manifest.yaml", ManifestYaml(s)).File(s.entrypoint, "x", 0755).File("config.json", "{}");
  EXPECT_TRUE(Extract(Zstd(w.Finish()), std::nullopt));
  // A successful extraction keeps its files, so they are cleared to let the second archive start
  // without them.
  fs::remove_all(target());
  EXPECT_TRUE(Extract(testpkg::BuildPackage(s), std::nullopt));
}

// Made with POSIX links and the C library's texts for their refusal.
#ifndef _WIN32
TEST_F(KpkgTest, NeverFollowsALinkAlreadyInTheTarget) {
  // Stands for a place outside the package. If a link were followed, the text of "victim" would
  // change.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  testpkg::WriteFile((outside / "victim").string(), "untouched");
  const fs::path t = target();

  // A link at a file's name.
  fs::create_directories(t);
  // The link has a name the package itself writes, so extraction has to open exactly this path.
  // The expected text is the system's answer to opening a link while refusing to follow it.
  fs::create_symlink(outside / "victim", t / "config.json");
  auto got = Extract(testpkg::BuildPackage(Spec()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            fmt::format("create file \"config.json\": open {}/config.json: too many levels of "
                        "symbolic links",
                        t.string()));
  EXPECT_EQ(ReadAll(outside / "victim"), "untouched");

  // A link at a folder on the way, whether the archive makes it or not.
  fs::remove_all(t);
  fs::create_directories(t);
  fs::create_directory_symlink(outside, t / "sub");
  TarWriter w = PackageTar(Spec());
  // A check that followed the link would find a folder at "sub" and go on to write through it. The
  // expected "not a directory" shows that the link itself is judged.
  w.Dir("sub/").File("sub/victim", "overwritten");
  got = Extract(Zstd(w.Finish()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            fmt::format("create dir \"sub/\": mkdir {}/sub: not a directory", t.string()));
  // The link is still there, as a refusal removes what it made itself and nothing more. Without a
  // folder entry for "sub/", it is now the opening of the file that has to refuse the link on its
  // way.
  TarWriter w2 = PackageTar(Spec());
  w2.File("sub/victim", "overwritten");
  got = Extract(Zstd(w2.Finish()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            fmt::format("create file \"sub/victim\": open {}/sub: not a directory", t.string()));
  EXPECT_EQ(ReadAll(outside / "victim"), "untouched");
}
#endif  // _WIN32

}  // namespace
}  // namespace kelmoria::packagestore
