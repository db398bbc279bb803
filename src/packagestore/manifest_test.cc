/*
 * Exercises the manifest parser, the repository index and the lifecycle rules through their public
 * functions, with one test for the build's platform key. Tables of inputs and exact error texts do
 * the bulk of the work, so a reworded message or a reordered check fails here. Two YAML samples
 * are shared by several tests: the alias test edits copies of them and expects fixed line numbers,
 * and the signature test signs and alters the index sample. A change to a sample therefore reaches
 * well beyond the test next to it.
 */
#include "packagestore/manifest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "buildinfo/platform_key.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::packagestore {
namespace {

const char kSchema2[] = R"(schema_version: 2
plugin_name: agent
plugin_version: 1.10
platform: windows_amd64
start_mode: autostart
entrypoint: agent.exe
provides: [db]
requires: []
min_agent_version: 2.1.0
unknown_key: {a: 1}
files:
  - name: agent.exe
    role: entrypoint
  - name: config.json
    role: data
)";

// 1.10 is the telling value: read as a number it would come back as "1.1". The empty "requires"
// must yield a set optional holding an empty vector, not an unset one.
TEST(ManifestTest, Schema2ParsesWithTextKeptAsWritten) {
  auto m = ParsePackageManifestBytes(kSchema2);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->schema_version, 2);
  EXPECT_EQ(m->plugin_name, "agent");
  EXPECT_EQ(m->plugin_version, "1.10");
  EXPECT_EQ(m->entrypoint, "agent.exe");
  ASSERT_TRUE(m->provides);
  EXPECT_EQ(*m->provides, std::vector<std::string>{"db"});
  ASSERT_TRUE(m->requires_list);
  EXPECT_TRUE(m->requires_list->empty());
  EXPECT_EQ(m->min_agent_version, "2.1.0");
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[1].role, "data");
}

// Inputs with several faults fix the order of the checks: with plugin_name and entrypoint both
// empty, plugin_name is reported, which also shows that an empty value counts as missing. Role
// names are case-sensitive, so "Entrypoint" counts as zero entrypoints. Expected names are in
// quoted form with backslashes doubled: bin\agent.exe in the YAML appears as bin\\agent.exe in the
// message.
TEST(ManifestTest, ChecksInOrderWithExactTexts) {
  const std::string base = "plugin_name: p\nplugin_version: 1.0\nplatform: x\nentrypoint: p.exe\n";
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"schema_version: 1\n" + base, ""},
      {base, ""},  // no schema: accepted without file checks
      {"schema_version: 2\n" + base, "schema 2 manifest requires non-empty files[]"},
      {"schema_version: 2\nfiles: []\n" + base, "schema 2 manifest requires non-empty files[]"},
      {"plugin_version: 1.0\nplatform: x\nentrypoint: p.exe\n",
       "manifest missing required field: plugin_name"},
      {"plugin_name: p\nplugin_version: 1.0\nplatform: x\n",
       "manifest missing required field: entrypoint"},
      {"plugin_name: p\nplatform: x\nentrypoint: e\n",
       "manifest missing required field: plugin_version"},
      {"plugin_name: p\nplugin_version: 1\nentrypoint: e\n",
       "manifest missing required field: platform"},
      {"plugin_name: ''\nentrypoint: ''\n", "manifest missing required field: plugin_name"},
      {"plugin_name: p\nplugin_version: 1.0\nplatform: x\nentrypoint: 'bin\\agent.exe'\n",
       "manifest entrypoint must be a base filename, got: \"bin\\\\agent.exe\""},
      {"plugin_name: p\nplugin_version: 1.0\nplatform: x\nentrypoint: ../agent.exe\n",
       "manifest entrypoint must be a base filename, got: \"../agent.exe\""},
      {"plugin_name: p\nplugin_version: 1.0\nplatform: x\nentrypoint: 'C:agent.exe'\n",
       "manifest entrypoint must be a base filename, got: \"C:agent.exe\""},
      {"plugin_name: p\nplugin_version: 1.0\nplatform: x\nentrypoint: x..y\n",
       "manifest entrypoint must be a base filename, got: \"x..y\""},
      {"plugin_name: p\nplugin_version: 1.0\nplatform: x\nentrypoint: /bin/sh\n",
       "manifest entrypoint must be a base filename, got: \"/bin/sh\""},
      {"schema_version: 2\n" + base + "files: [{name: '', role: data}]\n",
       "manifest file name must be a base filename, got: \"\""},
      {"schema_version: 2\n" + base + "files: [{name: a/b, role: data}]\n",
       "manifest file name must be a base filename, got: \"a/b\""},
      {"schema_version: 2\n" + base +
           "files: [{name: p.exe, role: entrypoint}, {name: p.exe, role: data}]\n",
       "duplicate file name in manifest: \"p.exe\""},
      {"schema_version: 2\n" + base +
           "files: [{name: p.exe, role: entrypoint}, {name: q.exe, role: entrypoint}]\n",
       "schema 2 manifest must have exactly one entrypoint file, got 2"},
      {"schema_version: 2\n" + base + "files: [{name: q, role: data}]\n",
       "schema 2 manifest must have exactly one entrypoint file, got 0"},
      {"schema_version: 2\n" + base + "files: [{name: other.exe, role: entrypoint}]\n",
       "entrypoint file name \"other.exe\" does not match entrypoint field \"p.exe\""},
      {"schema_version: 2\n" + base + "files: [{name: p.exe, role: Entrypoint}]\n",
       "schema 2 manifest must have exactly one entrypoint file, got 0"},
  };
  // An empty `err` marks an input that must be accepted.
  for (const auto& c : cases) {
    auto m = ParsePackageManifestBytes(c.yaml);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(m) << c.yaml << ": " << m.error().Message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only on
      // failure. It ends the whole test, so the remaining cases are then not run.
      ASSERT_FALSE(m) << c.yaml;
      EXPECT_EQ(m.error().Message(), c.err) << c.yaml;
    }
  }
}

TEST(ManifestTest, DecodingFailuresAndFileErrors) {
  // Wrong kinds and broken syntax must both surface as parse errors. A quoted '2' is text to the
  // decoder, so it is refused for schema_version just as the word two is.
  for (std::string bad :
       {"plugin_name: [a]\n", "schema_version: two\n", "schema_version: '2'\n", "provides: db\n",
        "files: {a: 1}\n", "- a\n- b\n", "plugin_name: [a\n", "files: [[a]]\n"}) {
    auto m = ParsePackageManifestBytes(bad);
    ASSERT_FALSE(m) << bad;
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // detail after the prefix is left open.
    EXPECT_EQ(m.error().Message().rfind("parse manifest YAML: ", 0), 0u)
        << bad << ": " << m.error().Message();
  }
  auto missing = ParsePackageManifest("/nonexistent-kelmoria/manifest.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "read manifest: open /nonexistent-kelmoria/manifest.yaml: no such file or directory");

  testsupport::TempDir dir("kelmoria-manifest");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is parsed below.
  std::ofstream(dir / "manifest.yaml") << kSchema2;
  auto m = ParsePackageManifest(dir / "manifest.yaml");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->plugin_version, "1.10");
}

TEST(LifecycleTest, RulesAndCapabilities) {
  using L = LifecycleMetadata;
  using V = std::vector<std::string>;
  // "same" in the last column means that the autostart check must return the lifecycle error
  // unchanged, since it runs those rules first. Only the on-demand case passes the first check and
  // fails the second. The pair "db" and " db" is accepted because names are compared with their
  // spaces, while a name made only of spaces counts as empty.
  struct Case {
    L meta;
    std::string lifecycle_err, autostart_err;
  } cases[] = {
      {{"autostart", V{"db"}, V{}}, "", ""},
      {{"on-demand", V{"db"}, V{"x"}},
       "",
       "plugin \"p\" start_mode \"on-demand\" is not autostart"},
      {{"autostart", V{"db"}, std::nullopt}, "plugin \"p\" is missing lifecycle metadata", "same"},
      {{"autostart", std::nullopt, V{}}, "plugin \"p\" is missing lifecycle metadata", "same"},
      {{"", V{"db"}, V{}}, "plugin \"p\" is missing lifecycle metadata", "same"},
      {{"Autostart", V{"db"}, V{}}, "plugin \"p\" has invalid start_mode \"Autostart\"", "same"},
      {{"autostart", V{}, V{}},
       "plugin \"p\": provides must contain at least one capability",
       "same"},
      {{"autostart", V{"db", " db"}, V{}}, "", ""},
      {{"autostart", V{"db", "db"}, V{}},
       "plugin \"p\": provides contains duplicate capability \"db\"",
       "same"},
      {{"autostart", V{"db"}, V{"  "}},
       "plugin \"p\": requires contains an empty capability",
       "same"},
      {{"autostart", V{"db"}, V{"a", "a"}},
       "plugin \"p\": requires contains duplicate capability \"a\"",
       "same"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateLifecycleMetadata(c.meta, "p").Message(), c.lifecycle_err);
    std::string want = c.autostart_err == "same" ? c.lifecycle_err : c.autostart_err;
    EXPECT_EQ(ValidateAutostartMetadata(c.meta, "p").Message(), want);
  }
  // Presence of an empty list is told apart from absence when decoding.
  auto m = ParsePackageManifestBytes(
      "plugin_name: p\nplugin_version: 1.0\nplatform: x\nentrypoint: e\n"
      "start_mode: autostart\nprovides: [db]\nrequires: ~\n");
  // "requires: ~" is a YAML null, so the list is absent and the metadata incomplete; "requires:
  // []" in its place would pass.
  ASSERT_TRUE(m);
  EXPECT_EQ(ValidateLifecycleMetadata(m->Lifecycle(), "p").Message(),
            "plugin \"p\" is missing lifecycle metadata");
}

// Each platform entry leads the look-up to a different outcome. Under "db", one entry resolves,
// one has a latest value that is no valid version, and one names 2.0 while listing only 1.0. The
// "unsafe" entries differ only in their package path. The keys 1.10 and 1.9 also rely on scalars
// being kept as text, or 1.10 would no longer match its latest value.
const char kIndex[] = R"(plugins:
  db:
    platforms:
      windows_amd64:
        latest: 1.10
        versions:
          1.10: {package: plugins/db-1.10.kpkg, sha256: abc, start_mode: autostart, provides: [db], requires: []}
          1.9: {package: plugins/db-1.9.kpkg}
      linux_amd64:
        latest: 2
        versions: {}
      other:
        latest: 2.0
        versions:
          1.0: {package: a}
  unsafe:
    platforms:
      p1: {latest: 1.0, versions: {1.0: {package: ../x.kpkg}}}
      p2: {latest: 1.0, versions: {1.0: {package: 'C:\x.kpkg'}}}
      p3: {latest: 1.0, versions: {1.0: {package: ''}}}
      p4: {latest: 1.0, versions: {1.0: {package: /etc/x.kpkg}}}
      p5: {latest: 1.0, versions: {1.0: {package: '\\host\share\x.kpkg'}}}
      p6: {latest: 1.0, versions: {1.0: {package: 'https://elsewhere.example/x.kpkg'}}}
)";

// Shows the order of the look-up: plugin, platform, form of the version, presence of its entry,
// then the path. For db/linux_amd64 the version list is empty too, yet the malformed "2" is what
// gets reported, so the form is checked before the entry is sought.
TEST(RepoIndexTest, LatestVersionLookups) {
  auto index = ParseRepoIndexFromBytes(kIndex);
  ASSERT_TRUE(index) << index.error().Message();
  auto ok = index->LatestVersionInfo("db", "windows_amd64");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->version, "1.10");
  EXPECT_EQ(ok->info.package, "plugins/db-1.10.kpkg");
  EXPECT_EQ(ok->info.sha256, "abc");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the
  // metadata was accepted.
  EXPECT_FALSE(ValidateAutostartMetadata(ok->info.Lifecycle(), "db"));

  struct Case {
    std::string plugin, platform, err;
  } cases[] = {
      {"nope", "windows_amd64", "plugin \"nope\" not in repo index"},
      {"db", "mac", "platform \"mac\" not in repo index for plugin \"db\""},
      {"db", "linux_amd64", "invalid version string in repo index for db/linux_amd64: \"2\""},
      {"db", "other", "latest version \"2.0\" not found for db/other"},
      {"unsafe", "p1", "unsafe package path in repo index: \"../x.kpkg\""},
      {"unsafe", "p2", "unsafe package path in repo index: \"C:\\\\x.kpkg\""},
      {"unsafe", "p3", "empty package path in repo index for unsafe/p3"},
      {"unsafe", "p4", "unsafe package path in repo index: \"/etc/x.kpkg\""},
      {"unsafe", "p5", "unsafe package path in repo index: \"\\\\\\\\host\\\\share\\\\x.kpkg\""},
      {"unsafe", "p6", "unsafe package path in repo index: \"https://elsewhere.example/x.kpkg\""},
  };
  for (const auto& c : cases) {
    auto r = index->LatestVersionInfo(c.plugin, c.platform);
    ASSERT_FALSE(r) << c.plugin << "/" << c.platform;
    EXPECT_EQ(r.error().Message(), c.err);
  }

  // A document without "plugins" is a valid, empty catalog; a "plugins" value of the wrong kind,
  // below, is an error.
  auto empty = ParseRepoIndexFromBytes("other: 1\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->plugins.empty());
  auto bad = ParseRepoIndexFromBytes("plugins: [a]\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("parse repo index: ", 0), 0u);
}

// Makes a fresh key pair on each run, so no key is stored with the tests. A good signature is
// accepted first; otherwise the refusals below would prove nothing, as a verifier that refused
// everything would pass them.
TEST(RepoIndexTest, SignatureIsCheckedBeforeAnythingIsDecoded) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_keygen_init(kctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_keygen(kctx.get(), &raw), 1);
  // Takes ownership of the key that keygen allocated; `raw` must not be freed separately.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  std::string pub(32, '\0');
  size_t pub_len = pub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                        &pub_len),
            1);
  // The checks inside are EXPECT because ASSERT returns without a value, which does not compile in
  // a lambda that returns a string.
  auto sign = [&](const std::string& data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument must be null, and OpenSSL signs with it
    // only through the one-shot EVP_DigestSign call.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    std::string sig(64, '\0');
    // Holds the buffer's capacity on entry and the number of bytes written on return.
    size_t len = sig.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    return sig;
  };
  const std::string index = kIndex;
  const std::string sig = sign(index);
  auto ok = VerifyAndParseRepoIndex(index, sig, pub);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->plugins.count("db"));

  std::string tampered = index;
  // Turns the first "latest: 1.10" into 2.10. The text stays well-formed YAML of the same length,
  // so only the signature can give the change away.
  tampered[tampered.find("1.10")] = '2';
  const std::string garbage = "not: [yaml";
  std::string other_key = pub;
  // Flips one bit and keeps the length at 32 bytes, so the key gets past a length check and has to
  // fail in the verification itself.
  other_key[0] ^= 1;
  struct Case {
    std::string data, sig, key;
  } cases[] = {
      {tampered, sig, pub},
      {index, sig + "x", pub},
      {index, sig.substr(0, 63), pub},
      {index, sig, pub.substr(0, 31)},
      {index, sig, other_key},
      {garbage, sig, pub},  // never decoded, so no YAML error
  };
  // Wrong lengths, altered data and a foreign key must all give the same text, so a caller cannot
  // tell them apart by the message.
  for (const auto& c : cases) {
    auto r = VerifyAndParseRepoIndex(c.data, c.sig, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "repo index signature verification failed \u2014 refusing to trust index");
  }
}

// Nine levels of nine aliases each: about 387 million strings once walked.
std::string AliasBomb() {
  std::string out = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    out += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) out += (j ? ", *a" : "*a") + std::to_string(i - 1);
    out += "]\n";
  }
  return out;
}

TEST(YamlAliasTest, ManifestsAndIndexesWithAnAliasAreRefused) {
  const std::string kManifest = kSchema2;
  const std::string kCatalog = kIndex;
  // Both lambdas reduce a parser's result to its Error, so that manifests and indexes fit in one
  // table; a default Error stands for acceptance.
  auto manifest = [](const std::string& text) -> core::Error {
    auto m = ParsePackageManifestBytes(text);
    return m ? core::Error() : m.error();
  };
  auto index = [](const std::string& text) -> core::Error {
    auto i = ParseRepoIndexFromBytes(text);
    return i ? core::Error() : i.error();
  };
  // The edits are made on a copy before any line is put in front, so the "[db]" replaced is the
  // one under "provides" and not the anchored one. A replace of length 0 inserts: "&one " lands
  // just before {package: a}. The last two cases show that anchors pass as long as no alias uses
  // them.
  struct Case {
    const char* what;
    std::function<core::Error(const std::string&)> parse;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"bomb in an unknown manifest key", manifest, AliasBomb() + kManifest,
       "parse manifest YAML: line 2: YAML aliases are not allowed"},
      {"bomb in an unknown index key", index, AliasBomb() + kCatalog,
       "parse repo index: line 2: YAML aliases are not allowed"},
      {"capabilities named twice by an alias", manifest,
       "caps: &caps [db]\n" + std::string(kManifest).replace(kManifest.find("[db]"), 4, "*caps"),
       "parse manifest YAML: line 8: YAML aliases are not allowed"},
      {"a version entry shared by an alias", index,
       "plugins:\n  db:\n    platforms:\n      a: &p {latest: 1.0, versions: {1.0: {package: x}}}\n"
       "      b: *p\n",
       "parse repo index: line 5: YAML aliases are not allowed"},
      {"an anchor alone is harmless", manifest,
       std::string(kManifest).replace(kManifest.find("[db]"), 4, "&caps [db]"), ""},
      {"an anchor alone in an index", index,
       std::string(kCatalog).replace(kCatalog.find("{package: a}"), 0, "&one "), ""},
  };
  for (const auto& c : cases) {
    // Adds the case's description to a failure message, since the error text alone does not say
    // which input was parsed.
    SCOPED_TRACE(c.what);
    core::Error err = c.parse(c.text);
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
}

// The exact key is pinned only for 64-bit x86 Linux; on other builds the test asks just for an
// underscore, as in the index's platform names.
TEST(PlatformKeyTest, IsThisBuildsOsAndArchitecture) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(buildinfo::PlatformKey(), "linux_amd64");
#endif
  EXPECT_NE(buildinfo::PlatformKey().find('_'), std::string_view::npos);
}

}  // namespace
}  // namespace kelmoria::packagestore
