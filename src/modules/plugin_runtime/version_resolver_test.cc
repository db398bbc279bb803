// Version resolution over a package store held in memory: which folder a
// start uses and which fall-back, with no file and no process.
#include "modules/plugin_runtime/version_resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modules/plugin_runtime/package_store.h"
#include "packagestore/version.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

// One plugin folder "/p/<name>" in memory: versions (complete or not, with
// a valid manifest or not) and pointers. Paths are joined as the runtime
// joins them, with the platform's separator.
class MemoryStore final : public PackageStore {
 public:
  // The defaults describe a good version, so a table row names only what is wrong: {"1.2.0"} is
  // complete and valid, {"2.0.0", false} is incomplete, and {"2.0.0", true, false} is complete
  // with a bad manifest.
  struct Version {
    std::string version;
    bool complete = true;
    bool valid_manifest = true;
    std::vector<std::string> requires_list = {};
  };
  // Nothing here sorts, so a test must write its versions in this order for the scan's first entry
  // to be the newest.
  std::map<std::string, std::vector<Version>> plugins;                  // by name, newest first
  std::map<std::pair<std::string, std::string>, std::string> pointers;  // (folder, pointer)
  // Holds the folder of each Manifest call, failed ones included, which lets a test prove that a
  // path was not tried.
  std::vector<std::string> reads;                                       // manifests read

  // Versions with a bad manifest are still listed, which leaves it to the resolver's Scan to skip
  // them. An unknown plugin gives an empty list, not an error.
  core::Result<std::vector<VersionFolder>> CompleteVersions(const std::string& folder) override {
    std::vector<VersionFolder> out;
    for (const auto& v : Of(folder)) {
      if (v.complete) out.push_back({v.version, JoinPath(folder, v.version)});
    }
    return out;
  }
  core::Result<std::string> ReadPointer(const std::string& folder,
                                        std::string_view pointer) override {
    auto it = pointers.find({folder, std::string(pointer)});
    // The text begins with "read", which is what the "no pointer" case of the Fallback test looks
    // for.
    if (it == pointers.end()) return core::Unexpected(core::Errorf("read {}: not there", pointer));
    return it->second;
  }
  core::Error WritePointer(const std::string& folder, std::string_view pointer,
                           std::string_view version) override {
    pointers[{folder, std::string(pointer)}] = std::string(version);
    return core::Error();
  }
  core::Result<packagestore::PackageManifest> Manifest(const std::string& dir) override {
    // Recorded before the look-up, so that a read of a folder that does not exist leaves a trace
    // too.
    reads.push_back(dir);
    const Version* v = Find(dir);
    if (!v || !v->valid_manifest) return core::Unexpected(core::Error("manifest missing"));
    packagestore::PackageManifest m;
    m.entrypoint = "plugin";
    // Left unset when empty, so the resolver's default for a missing requires list is exercised as
    // well.
    if (!v->requires_list.empty()) m.requires_list = v->requires_list;
    return m;
  }
  bool InstallComplete(const std::string& dir) override {
    const Version* v = Find(dir);
    return v && v->complete;
  }
  core::Error CheckExecutable(const std::string&) override { return core::Error(); }
  // Unlike CompleteVersions this includes incomplete versions, which the resolver's diagnostic
  // needs in order to name them.
  core::Result<Listing> List(const std::string& folder) override {
    Listing l;
    for (const auto& v : Of(folder)) l.folders.push_back(v.version);
    l.any_entry = !l.folders.empty();
    return l;
  }

 private:
  // Accepts both separators because JoinPath uses the platform's. Without a separator it returns
  // npos, and npos + 1 wraps to 0, so Of then takes the whole path as the plugin name.
  static size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }
  std::vector<Version> Of(const std::string& folder) const {
    auto it = plugins.find(folder.substr(LastSeparator(folder) + 1));
    return it == plugins.end() ? std::vector<Version>{} : it->second;
  }
  // Splits from the right: "/p/p/1.2.0" gives version "1.2.0" and folder "/p/p", whose last part
  // "p" is the key into plugins. The pointer returned refers into that map, so it holds only while
  // plugins is unchanged.
  const Version* Find(const std::string& dir) const {
    const std::string folder = dir.substr(0, LastSeparator(dir));
    const std::string version = dir.substr(LastSeparator(dir) + 1);
    auto it = plugins.find(folder.substr(LastSeparator(folder) + 1));
    if (it == plugins.end()) return nullptr;
    for (const auto& v : it->second) {
      if (v.version == version) return &v;
    }
    return nullptr;
  }
};

TEST(VersionResolverTest, WhichFolderAStartUses) {
  struct Case {
    const char* name;
    std::vector<MemoryStore::Version> versions;
    // With nullopt no pointer is stored and reading it fails, which differs from a pointer that
    // holds unusable text.
    std::optional<std::string> active;
    std::string requested;
    std::string want;  // the version, or the error text
    bool ok;
  };
  // Rows are positional, in the order of the fields above. In "every manifest bad" the folder is
  // listed as complete, but Scan drops it for its manifest, so the expected error speaks of no
  // versions and not of an invalid manifest.
  const Case cases[] = {
      {"the pointer wins", {{"1.10.0"}, {"1.2.0"}}, "1.2.0", "", "1.2.0", true},
      {"newest without a pointer", {{"1.10.0"}, {"1.2.0"}}, std::nullopt, "", "1.10.0", true},
      {"an incomplete pointed version is passed over",
       {{"2.0.0", false}, {"1.2.0"}},
       "2.0.0",
       "",
       "1.2.0",
       true},
      {"a pointed version with a bad manifest is passed over",
       {{"2.0.0", true, false}, {"1.2.0"}},
       "2.0.0",
       "",
       "1.2.0",
       true},
      {"a pointer without version text names nothing", {{"1.2.0"}}, "../../etc", "", "1.2.0", true},
      {"a requested version", {{"2.0.0"}, {"1.2.0"}}, "2.0.0", "1.2.0", "1.2.0", true},
      {"a requested version that is not there",
       {{"1.2.0"}},
       std::nullopt,
       "9.9",
       "version 9.9 not found for plugin p",
       false},
      {"a requested version that is incomplete",
       {{"2.0.0", false}, {"1.2.0"}},
       std::nullopt,
       "2.0.0",
       "version 2.0.0 not found for plugin p",
       false},
      {"nothing complete",
       {{"1.0.0", false}},
       std::nullopt,
       "",
       "no plugin versions found for p",
       false},
      {"every manifest bad",
       {{"1.0.0", true, false}},
       std::nullopt,
       "",
       "no plugin versions found for p",
       false},
      {"a version that would leave the folder",
       {{"1.0.0"}},
       std::nullopt,
       "../1.0.0",
       "invalid input provided: plugin version \"../1.0.0\"",
       false},
  };
  const logging::Logger logger = logging::NewModuleLogger("test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row keeps pointers and recorded reads from leaking into the next one.
    MemoryStore store;
    store.plugins["p"] = c.versions;
    // The key must equal the folder Resolve builds from "/p" and "p", or the pointer would look
    // absent.
    if (c.active)
      store.pointers[{JoinPath("/p", "p"), packagestore::kActiveVersionFile}] = *c.active;
    VersionResolver resolver(store, logger);
    auto got = resolver.Resolve("/p", "p", c.requested);
    // ASSERT and not EXPECT, because the lines below dereference got or its error according to
    // c.ok. A failure ends the whole test, and the trace tells which row it was.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->version : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(got->version, c.want);
      EXPECT_EQ(got->dir, JoinPath(JoinPath("/p", "p"), c.want));
      EXPECT_EQ(got->entrypoint, "plugin");
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
    // A pointer's text never becomes a path.
    for (const auto& read : store.reads) EXPECT_EQ(read.find(".."), std::string::npos) << read;
  }
}

TEST(VersionResolverTest, NamesAndTheFolderAreCheckedFirst) {
  MemoryStore store;
  const logging::Logger logger = logging::NewModuleLogger("test");
  VersionResolver resolver(store, logger);
  // "a.b" holds no separator and does not climb, yet it is refused too: the rule for names is
  // stricter than staying inside the folder.
  for (const char* name : {"", "../etc", "a.b", "a/b"}) {
    SCOPED_TRACE(name);
    auto got = resolver.Resolve("/p", name, "");
    ASSERT_FALSE(got);
    // Matches the kind of error and not its text, which works because the sentinel travels inside
    // the detailed error.
    EXPECT_TRUE(got.error().Is(core::ErrInvalidInput()));
  }
  // The name is valid here, so the call gets past the name check and reaches the one for the
  // directory.
  auto unset = resolver.Resolve("", "p", "");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "plugin directory is not configured");
  // Covers all the calls above: each was refused before a manifest was read.
  EXPECT_TRUE(store.reads.empty());
}

TEST(VersionResolverTest, Fallback) {
  struct Case {
    const char* name;
    std::vector<MemoryStore::Version> versions;
    std::optional<std::string> previous;
    std::string want;
    bool ok;
  };
  // In the first row the newer 2.0.0 is present and complete, yet 1.0.0 must win because the
  // pointer names it. Its "db" entry shows that the requires list is carried through.
  const Case cases[] = {
      {"the previous version", {{"2.0.0"}, {"1.0.0", true, true, {"db"}}}, "1.0.0", "1.0.0", true},
      {"no pointer", {{"1.0.0"}}, std::nullopt, "no fallback version available: read", false},
      {"a pointer that would leave the folder",
       {{"1.0.0"}},
       "../x",
       "no fallback version available: invalid input provided",
       false},
      {"a bad manifest",
       {{"1.0.0", true, false}},
       "1.0.0",
       "fallback version 1.0.0 has invalid manifest: manifest missing",
       false},
      {"half extracted",
       {{"1.0.0", false}},
       "1.0.0",
       "fallback version 1.0.0 is incomplete: install.complete missing",
       false},
  };
  const logging::Logger logger = logging::NewModuleLogger("test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    store.plugins["p"] = c.versions;
    if (c.previous) {
      store.pointers[{JoinPath("/p", "p"), packagestore::kPreviousVersionFile}] = *c.previous;
    }
    VersionResolver resolver(store, logger);
    auto got = resolver.Fallback("/p", "p");
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->version, c.want);
      // The value is fixed here because only the first row succeeds; another successful row would
      // need its own expected list.
      EXPECT_EQ(got->requires_list, std::vector<std::string>{"db"});
    } else {
      // Only the start is compared, since the text of the wrapped cause follows it.
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
