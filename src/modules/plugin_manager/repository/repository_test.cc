/*
 * Tests the way from a signed index to installed plugin folders against a local HTTPS server, with
 * a fake clock for the retry waits. The fixture publishes a demo package; its helpers fetch the
 * index, pick the latest version and run the installer, and the tests then look at files, request
 * counts and log lines. Changes to the repository take effect with Publish, which also puts the
 * good index and signature back, so a broken response has to be served after it. The tests further
 * down need no server: they cover address building, the autostart closure of the roster and the
 * pruning of old versions.
 */
#include "modules/plugin_manager/repository/repository.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "buildinfo/platform_key.h"
#include "buildinfo/repo_index_key.h"
#include "modules/plugin_manager/repository/repo_url.h"
#include "packagestore/version.h"
#include "testing/repo_server/repo_server.h"
#include "testing/repo_server/test_repository.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_manager {
namespace {

namespace fs = std::filesystem;
using reposerver::RepoServer;
using reposerver::Response;
using reposerver::TestRepository;

// One text for several causes: a changed index, a signature of the wrong length and a foreign key
// are not told apart.
const char kVerifyFailed[] =
    "repo index verification failed \u2014 will not install plugins: repo index signature "
    "verification failed \u2014 refusing to trust index";

// Reads the exact bytes, so comparing a pointer file with "1.0.0" also proves there is no trailing
// newline. A missing file reads as an empty string and fails the comparison.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

testpkg::PackageSpec Demo(const std::string& version = "1.0.0") {
  testpkg::PackageSpec s;
  s.plugin = "demo";
  s.version = version;
  s.files = {{"settings.json", "{}"}};
  return s;
}

// A test starts with demo 1.0.0 published and an empty plugin directory. Tests that add a higher
// version make that one the latest.
class RepositoryTest : public ::testing::Test {
 protected:
  RepositoryTest() {
    repo_.Add(Demo());
    repo_.Publish();
  }

  // Passes the test repository's own key, so results do not depend on the key built into the
  // program.
  core::Result<VerifiedIndex> Fetch(const std::string& url, const core::Context& ctx = {}) {
    return FetchVerifiedRepoIndex(ctx, *fetcher_, url, repo_.key().PublicKey(), log_);
  }

  // The options hold plain pointers to the fixture's fetcher and clock, so an installer must not
  // outlive the test.
  PackageInstaller Installer(const std::string& index_url, int attempts = 3) {
    InstallerOptions o;
    o.fetcher = fetcher_.get();
    o.clock = &clock_;
    o.log = log_;
    o.plugin_dir = plugins_.path().string();
    o.index_url = index_url;
    o.attempts = attempts;
    return PackageInstaller(std::move(o));
  }

  // Installs the catalog's latest "demo" while driving the fake clock
  // through every retry wait.
  core::Error InstallLatest(const std::string& index_url, int attempts = 3) {
    // A failed fetch or lookup returns before the thread starts, so its error comes back as it is.
    auto index = Fetch(index_url);
    if (!index) return index.error();
    auto latest = index->index.LatestVersionInfo("demo", std::string(buildinfo::PlatformKey()));
    if (!latest) return latest.error();
    core::Error result;
    std::atomic<bool> done{false};
    // The install needs its own thread because a retry wait blocks on the fake clock until this
    // thread advances it.
    std::jthread install([&] {
      result = Installer(index_url, attempts).InstallPlugin("demo", latest->version, latest->info);
      done = true;
    });
    // Every retry wait is at most 4 s; a stale sleeper advanced twice only
    // moves the fake time further, which no later wait depends on.
    while (!done) {
      // Waits 20 ms of real time at most, so the loop gets back to checking done when the install
      // finishes without another retry.
      if (clock_.WaitForSleepers(1, std::chrono::milliseconds(20))) {
        clock_.Advance(std::chrono::seconds(4));
      }
    }
    // Result is an ordinary variable written by the other thread; joining first makes it ready to
    // return.
    install.join();
    return result;
  }

  fs::path Plugin() const { return plugins_.path() / "demo"; }

  // The order of these fields matters: repo_ and fetcher_ are built from server_, and destruction
  // runs in reverse, so the server goes after both.
  RepoServer server_;
  TestRepository repo_{server_};
  std::unique_ptr<Fetcher> fetcher_ = NewCurlFetcher({.ca_file = server_.CaFile()});
  testsupport::TempDir plugins_{"plugins"};
  core::FakeClock clock_;
  std::shared_ptr<testsupport::LogRecorder<>> recorder_ =
      std::make_shared<testsupport::LogRecorder<>>();
  logging::Logger log_{recorder_};
};

TEST_F(RepositoryTest, FreshInstallOfASignedPackage) {
  // An error converts to true when set, so ASSERT_FALSE here means the install succeeded.
  ASSERT_FALSE(InstallLatest(repo_.IndexUrl()));
  EXPECT_EQ(ReadAll(Plugin() / "active.version"), "1.0.0");
  // A first install has no earlier version to point back to.
  EXPECT_FALSE(fs::exists(Plugin() / "previous.version"));
  EXPECT_TRUE(fs::exists(Plugin() / "1.0.0/install.complete"));
  EXPECT_EQ(ReadAll(Plugin() / "1.0.0/demo-plugin"), Demo().entrypoint_content);
  // The downloaded archive must not stay behind in the finished version folder.
  EXPECT_FALSE(fs::exists(Plugin() / "1.0.0" / kDownloadTempFile));
  EXPECT_EQ(recorder_->Count("plugin installed"), 1u);

  // A newer version moves the pointers; a complete folder is never
  // downloaded again.
  repo_.Add(Demo("1.1.0"));
  repo_.Publish();
  ASSERT_FALSE(InstallLatest(repo_.IndexUrl()));
  EXPECT_EQ(ReadAll(Plugin() / "active.version"), "1.1.0");
  EXPECT_EQ(ReadAll(Plugin() / "previous.version"), "1.0.0");
  // Counted before the repeated install; the same count afterwards proves that the complete folder
  // spared a download.
  const size_t hits = server_.Hits(repo_.PackagePath("demo", "1.1.0"));
  ASSERT_FALSE(InstallLatest(repo_.IndexUrl()));
  EXPECT_EQ(server_.Hits(repo_.PackagePath("demo", "1.1.0")), hits);
  EXPECT_EQ(recorder_->Count("plugin version already installed"), 1u);
  EXPECT_EQ(ReadAll(Plugin() / "previous.version"), "1.1.0");
}

// Each case breaks one thing in an otherwise good repository and expects the exact error text.
TEST_F(RepositoryTest, IndexRefusals) {
  const std::string index = repo_.IndexYaml();
  const std::string path = TestRepository::kIndexPath;
  const std::string sig_path = path + ".sig";
  std::string tampered = index;
  // Flips the lowest bit of the middle byte, which keeps the length the same.
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::string error;
  };
  const Case cases[] = {
      {"one changed byte",
       [&] {
         // The signature on the server still belongs to the unchanged index.
         server_.Serve(path, {200, tampered});
       },
       kVerifyFailed},
      {"65-byte signature",
       [&] {
         // One byte too many: the first 64 bytes are a valid signature, so cutting off the rest
         // instead of refusing would let this case pass.
         server_.Serve(sig_path, {200, repo_.key().Sign(index) + "x"});
       },
       kVerifyFailed},
      {"a long signature is read only so far",
       [&] {
         // Adds 1048576 bytes to a valid signature and expects the same refusal as for a single
         // extra byte.
         server_.Serve(sig_path, {200, repo_.key().Sign(index) + std::string(1 << 20, 'x')});
       },
       kVerifyFailed},
      {"63-byte signature",
       [&] {
         // Drops the first byte, which leaves 63.
         server_.Serve(sig_path, {200, repo_.key().Sign(index).substr(1)});
       },
       kVerifyFailed},
      {"index missing", [&] { server_.Remove(path); }, "repo index returned HTTP 404"},
      {"signature missing", [&] { server_.Remove(sig_path); },
       "repo index signature returned HTTP 404"},
      {"index over 8 MiB",
       [&] {
         // The "#" turns the filler into a YAML comment. The filler alone is 8388608 bytes, so
         // with the index in front the body is over the limit, and the size is what gets reported,
         // not the signature.
         server_.Serve(path, {200, index + "#" + std::string(8 << 20, 'x') + "\n"});
       },
       "read repo index: body exceeds 8388608 bytes"},
      {"not a URL", [] {}, "create index request: parse URL: Unsupported URL scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the good index and signature, so that a case does not inherit what the one before
    // it broke.
    repo_.Publish();
    c.serve();
    // Picked by the case's label, so renaming that label means changing this line too.
    std::string url = std::string(c.what) == "not a URL" ? "nope://x" : repo_.IndexUrl();
    auto got = Fetch(url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Another key refuses a well-signed index alike.
  repo_.Publish();
  // A fresh key that did not sign the index; index and signature themselves are intact.
  reposerver::SigningKey other;
  auto got = FetchVerifiedRepoIndex({}, *fetcher_, repo_.IndexUrl(), other.PublicKey(), log_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kVerifyFailed);
  EXPECT_FALSE(fs::exists(Plugin()));
}

TEST_F(RepositoryTest, BuildWithoutKeyRefusesEveryIndex) {
  // With a built-in key the fetch would reach the server and fail with a different text.
  if (buildinfo::RepoIndexPublicKey()) GTEST_SKIP() << "this build has a repository key";
  auto got = FetchVerifiedRepoIndex({}, *fetcher_, repo_.IndexUrl(), log_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "repo index verification failed \u2014 will not install plugins: no repository index "
            "public key was built into this program (build setting "
            "KELMORIA_REPO_INDEX_PUBLIC_KEY)");
  // The missing key is noticed before anything is requested.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(RepositoryTest, WrongHashIsRefusedBeforeExtractionAndDeleted) {
  // The package is sound and only the hash in the catalog is wrong, so the download itself
  // succeeds and the comparison has to refuse it.
  const std::string good = testpkg::BuildPackage(Demo("2.0.0"));
  const std::string claimed = testpkg::Sha256Hex("something else");
  repo_.AddRaw(Demo("2.0.0"), good, claimed);
  repo_.Publish();
  core::Error err = InstallLatest(repo_.IndexUrl());
  EXPECT_EQ(err.Message(),
            fmt::format("download plugin package: plugin package download failed after 3 "
                        "attempts: hash mismatch: expected {}, got {}",
                        claimed, testpkg::Sha256Hex(good)));
  // A hash mismatch counts as a failed attempt, and each of the three attempts downloads the
  // package anew.
  EXPECT_EQ(server_.Hits(repo_.PackagePath("demo", "2.0.0")), 3u);
  EXPECT_FALSE(fs::exists(Plugin() / "2.0.0"));
  EXPECT_FALSE(fs::exists(Plugin() / "active.version"));
  auto retries = recorder_->Find("plugin manager operation retry scheduled");
  // Three attempts have two waits between them.
  ASSERT_EQ(retries.size(), 2u);
  for (size_t i = 0; i < retries.size(); ++i) {
    for (const auto& a : retries[i].attrs) {
      if (a.key == "retry_in") {
        // The wait doubles: 2 s * 1 = 2 s before the second attempt and 2 s * 2 = 4 s before the
        // third.
        EXPECT_EQ(a.value.AsDuration(), std::chrono::seconds(2) * (1 << i));
      }
    }
  }
}

TEST_F(RepositoryTest, ServerErrorsTwiceThenInstalls) {
  const std::string pkg = testpkg::BuildPackage(Demo("1.2.0"));
  repo_.AddRaw(Demo("1.2.0"), pkg, testpkg::Sha256Hex(pkg));
  repo_.Publish();
  // The good answer comes third, on the last attempt the helper's default allows.
  server_.ServeSequence(repo_.PackagePath("demo", "1.2.0"),
                        {{500, "busy"}, {500, "busy"}, {200, pkg}});
  ASSERT_FALSE(InstallLatest(repo_.IndexUrl()));
  EXPECT_EQ(server_.Hits(repo_.PackagePath("demo", "1.2.0")), 3u);
  EXPECT_EQ(ReadAll(Plugin() / "active.version"), "1.2.0");
  auto retries = recorder_->Find("plugin manager operation retry scheduled");
  ASSERT_EQ(retries.size(), 2u);
  // The retry line carries the cause of the failed attempt, with status and address.
  for (const auto& a : retries[0].attrs) {
    if (a.key == "error") {
      EXPECT_EQ(a.value.AsError().Message(),
                fmt::format("download failed: HTTP 500 for {}{}", server_.BaseUrl(),
                            repo_.PackagePath("demo", "1.2.0")));
    }
  }
}

TEST_F(RepositoryTest, FailedExtractionOrOversizedDownloadLeavesNoFolder) {
  // A package of another plugin under this plugin's name.
  testpkg::PackageSpec other = Demo("3.0.0");
  // The catalog says demo and the hash matches the bytes, so the download passes. Only the name
  // stored inside the archive differs, and extraction is the step that finds it.
  other.plugin = "impostor";
  const std::string pkg = testpkg::BuildPackage(other);
  repo_.AddRaw(Demo("3.0.0"), pkg, testpkg::Sha256Hex(pkg));
  repo_.Publish();
  core::Error err = InstallLatest(repo_.IndexUrl());
  EXPECT_EQ(err.Message(),
            "extract plugin package: PAX plugin_name mismatch: archive=\"impostor\" "
            "expected=\"demo\"");
  EXPECT_FALSE(fs::exists(Plugin() / "3.0.0"));

  // Higher than 3.0.0, so this version is now the latest.
  repo_.Add(Demo("3.1.0"));
  repo_.Publish();
  auto index = Fetch(repo_.IndexUrl());
  ASSERT_TRUE(index);
  auto latest = index->index.LatestVersionInfo("demo", std::string(buildinfo::PlatformKey()));
  // Built by hand because the fixture's helper has no setting for the size limit.
  InstallerOptions o;
  o.fetcher = fetcher_.get();
  o.clock = &clock_;
  o.plugin_dir = plugins_.path().string();
  o.index_url = repo_.IndexUrl();
  // With a single attempt there is no retry wait, so the call can run on this thread without
  // anyone advancing the clock.
  o.attempts = 1;
  // Far smaller than the demo package, so the limit is hit during the download.
  o.max_package_bytes = 100;
  err = PackageInstaller(std::move(o)).InstallPlugin("demo", latest->version, latest->info);
  EXPECT_EQ(err.Message(),
            "download plugin package: plugin package download failed after 1 attempts: "
            "package download exceeds 100 bytes");
  EXPECT_FALSE(fs::exists(Plugin() / "3.1.0"));
  // Neither failure may have set the active pointer.
  EXPECT_FALSE(fs::exists(Plugin() / "active.version"));
}

// Name and version both become parts of a path, so each is tried with a parent-directory step in
// it.
TEST_F(RepositoryTest, UnsafeNamesNeverBecomePaths) {
  packagestore::RepoVersion entry;
  entry.package = "packages/x.kpkg";
  PackageInstaller installer = Installer(repo_.IndexUrl());
  EXPECT_EQ(installer.InstallPlugin("../escape", "1.0.0", entry).Message(),
            "invalid plugin name \"../escape\"");
  EXPECT_EQ(installer.InstallPlugin("demo", "../../1.0", entry).Message(),
            "invalid plugin version \"../../1.0\"");
  // The whole plugin directory is checked, so a folder created under any other name would be
  // noticed as well.
  EXPECT_TRUE(fs::is_empty(plugins_.path()));
}

TEST_F(RepositoryTest, QueryOfTheIndexAddressIsKeptOnEveryRequest) {
  // The query has to travel with the requests, while the fragment is never sent to a server.
  const std::string url = repo_.IndexUrl() + "?token=abc#section";
  ASSERT_FALSE(InstallLatest(url));
  // Compares the complete request list, so it also fixes the order of index, signature and
  // package, with one request for each. The ".sig" suffix belongs to the path, ahead of the query.
  const std::vector<std::string> want = {
      std::string(TestRepository::kIndexPath) + "?token=abc",
      std::string(TestRepository::kIndexPath) + ".sig?token=abc",
      repo_.PackagePath("demo", "1.0.0") + "?token=abc",
  };
  EXPECT_EQ(server_.Requests(), want);
}

TEST_F(RepositoryTest, ForeignCertificateIsRefused) {
  // A second server whose certificate comes from an authority the fixture's fetcher was not given.
  RepoServer foreign({.foreign_certificate = true});
  TestRepository repo(foreign);
  repo.Add(Demo());
  repo.Publish();
  // The client trusts the first server's authority only.
  auto got = Fetch(repo.IndexUrl());
  ASSERT_FALSE(got);
  const std::string text = got.error().Message();
  // rfind with position 0 is a prefix test. Only the start is compared exactly, because the rest
  // comes from the TLS layer and its wording can vary.
  EXPECT_EQ(text.rfind("download repo index: GET " + repo.IndexUrl() + ": ", 0), 0u) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
}

TEST_F(RepositoryTest, RedirectsStayOnHttps) {
  const std::string path = TestRepository::kIndexPath;
  // Index and signature are separate requests, so each gets its own redirect, one with status 302
  // and one with 301.
  server_.Serve("/moved.yaml", {302, "", {{"Location", server_.BaseUrl() + path}}});
  server_.Serve("/moved.yaml.sig", {301, "", {{"Location", server_.BaseUrl() + path + ".sig"}}});
  auto moved = Fetch(server_.BaseUrl() + "/moved.yaml");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(server_.Hits(path), 1u);

  // The same path over plain HTTP. The fetch must end with an error instead of following the
  // redirect there.
  const std::string plain = "http://127.0.0.1:1" + path;
  server_.Serve("/downgrade.yaml", {302, "", {{"Location", plain}}});
  auto got = Fetch(server_.BaseUrl() + "/downgrade.yaml");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("download repo index: GET ", 0), 0u)
      << got.error().Message();
  EXPECT_NE(got.error().Message().find("http"), std::string::npos) << got.error().Message();
}

TEST_F(RepositoryTest, IndexRequestEndsWithItsContext) {
  // The server accepts the request but does not answer, so only the context can end it.
  server_.Serve(TestRepository::kIndexPath, {.hang = true});
  // This is 300 ms of real time; the fake clock plays no part in the request.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::milliseconds(300));
  auto got = Fetch(repo_.IndexUrl(), ctx);
  // Released before the assertions, since a failing ASSERT returns from the test at once.
  cancel();
  ASSERT_FALSE(got);
  // The deadline error can still be recognised under the added "download repo index" text, so
  // callers can tell a timeout from other failures.
  EXPECT_TRUE(got.error().Is(core::ErrDeadlineExceeded())) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind("download repo index: ", 0), 0u);
}

TEST(RepoUrlTest, DerivedAndRedactedAddresses) {
  // The suffix goes onto the path, before the query, and the fragment is dropped.
  EXPECT_EQ(*SignatureUrl("https://h/plugins/index.yaml?t=1#frag"),
            "https://h/plugins/index.yaml.sig?t=1");
  // The package replaces the last path segment of the index address and the query is kept. An
  // address without a path gains a slash. A "?" or "#" in a package name is escaped as %3f or %23;
  // left as it is, it would cut the path short.
  struct Case {
    std::string index, package, want;
  } cases[] = {
      {"https://h/plugins/index.yaml", "packages/a-1.0.kpkg",
       "https://h/plugins/packages/a-1.0.kpkg"},
      {"https://h/plugins/index.yaml?t=1#f", "a.kpkg", "https://h/plugins/a.kpkg?t=1"},
      {"https://h/index.yaml", "a.kpkg", "https://h/a.kpkg"},
      {"https://h", "a.kpkg", "https://h/a.kpkg"},
      {"https://h/p/index.yaml", "odd?name#x.kpkg", "https://h/p/odd%3fname%23x.kpkg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index + " + " + c.package);
    auto got = PackageUrl(c.index, c.package);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // User, password and query value are hidden and the fragment is dropped; host, port and path
  // stay readable.
  EXPECT_EQ(RedactUrl("https://user:secret@h:8443/p/i.yaml?token=abc#x"),
            "https://REDACTED:REDACTED@h:8443/p/i.yaml?REDACTED");
  EXPECT_EQ(RedactUrl("https://h/p/i.yaml"), "https://h/p/i.yaml");
  // Text that cannot be parsed is replaced as a whole, because there is no telling which part of
  // it is secret.
  EXPECT_EQ(RedactUrl("::not a url"), "<unparseable URL>");
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager

namespace kelmoria::modules::plugin_manager {
namespace {

// An index with one build per plugin: name -> "start_mode|provides|requires"
// (lists comma-separated; "-" leaves the key out).
packagestore::RepoIndex Catalog(const std::map<std::string, std::string>& plugins) {
  // Builds the index as YAML text and runs it through the real parser, so the cases also cover how
  // absent and empty keys are read.
  std::string y = "plugins:\n";
  // Turns "a,b" into "[a, b]". An empty string gives "[]", a key that is present but lists
  // nothing, while "-" gives no text at all, so the caller leaves the key out.
  auto list = [](const std::string& items) {
    if (items == "-") return std::string();
    std::string out = "[";
    size_t i = 0;
    while (i < items.size()) {
      size_t j = items.find(',', i);
      if (j == std::string::npos) j = items.size();
      // The text starts as "[", so a length above 1 means an item is already there and a separator
      // is needed.
      out += (out.size() > 1 ? ", " : "") + items.substr(i, j - i);
      i = j + 1;
    }
    return out + "]";
  };
  for (const auto& [name, spec] : plugins) {
    // For "autostart|b|a" the bars are at 9 and 11: the mode is the first 9 characters, provides
    // is the one character at 10, and requires starts at 12.
    size_t a = spec.find('|'), b = spec.find('|', a + 1);
    std::string provides = list(spec.substr(a + 1, b - a - 1));
    std::string requires_list = list(spec.substr(b + 1));
    // The indentation is part of the YAML structure, and the lines added below must line up with
    // package and start_mode. The quotes keep 1.0 a string instead of a number.
    y += fmt::format(
        "  {}:\n    platforms:\n      {}:\n        latest: \"1.0\"\n        versions:\n"
        "          \"1.0\":\n            package: {}.kpkg\n            start_mode: {}\n",
        name, buildinfo::PlatformKey(), name, spec.substr(0, a));
    if (!provides.empty()) y += "            provides: " + provides + "\n";
    if (!requires_list.empty()) y += "            requires: " + requires_list + "\n";
  }
  auto index = packagestore::ParseRepoIndexFromBytes(y);
  EXPECT_TRUE(index) << index.error().Message();
  return *index;
}

// The first case lists B before A although B requires what A provides, so roster order must not
// matter. A provider counts only when it is on the roster itself: A being in the catalog does not
// help a roster of just B.
TEST(CatalogClosureTest, RosterMustBeAClosedAcyclicAutostartSet) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> catalog;
    std::vector<std::string> roster;
    std::string error;
  };
  // The checker names the roster plugin whose dependencies it was following, so each case appends
  // that name.
  const std::string graph = "running plugin dependency graph for ";
  const Case cases[] = {
      {"closed", {{"A", "autostart|a|"}, {"B", "autostart|b|a"}}, {"B", "A"}, ""},
      {"empty name",
       {{"A", "autostart|a|"}},
       {"A", ""},
       "autostart roster contains an empty plugin name"},
      {"duplicate",
       {{"A", "autostart|a|"}},
       {"A", "A"},
       "autostart roster contains duplicate plugin \"A\""},
      {"not in the catalog", {{"A", "autostart|a|"}}, {"A", "X"}, "plugin \"X\" not in repo index"},
      {"requires key missing",
       {{"A", "autostart|a|-"}},
       {"A"},
       "plugin \"A\" is missing lifecycle metadata"},
      {"on demand",
       {{"A", "on-demand|a|"}},
       {"A"},
       "plugin \"A\" start_mode \"on-demand\" is not autostart"},
      {"capability offered twice",
       {{"A", "autostart|a|"}, {"B", "autostart|a|"}},
       {"A", "B"},
       graph + "A: capability conflict: 'a' provided by multiple plugins: [A B]"},
      {"provider off the roster",
       {{"A", "autostart|a|"}, {"B", "autostart|b|a"}},
       {"B"},
       graph + "B: requires capability 'a' but no plugin provides it"},
      {"cycle",
       {{"A", "autostart|a|b"}, {"B", "autostart|b|a"}},
       {"A", "B"},
       graph + "A: circular dependency: [A B A]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto recorder = std::make_shared<testsupport::LogRecorder<>>();
    core::Error err = ValidateCatalogAutostartClosure(Catalog(c.catalog), c.roster,
                                                      std::string(buildinfo::PlatformKey()),
                                                      logging::Logger(recorder));
    // Exact texts are compared, which also fixes the order in which plugins are listed in a
    // conflict or a cycle.
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(PruneTest, KeepsThreeVersionsOfPluginsWithAnActivePointer) {
  testsupport::TempDir dir("prune");
  // Makes a version folder that counts as completely installed, since it holds the
  // install.complete file.
  auto version = [&](const std::string& plugin, const std::string& v) {
    fs::create_directories(dir.path() / plugin / v);
    testpkg::WriteFile(dir.path() / plugin / v / "install.complete", "");
  };
  // Both plugins get the same four versions; only the pointer written below sets them apart.
  for (const char* v : {"1.0", "1.1", "1.2", "1.3"}) {
    version("kept", v);
    version("unpointed", v);
  }
  testpkg::WriteFile(dir.path() / "kept/active.version", "1.3");
  // A full plugin folder outside the pruned directory, reachable only through a link. It has four
  // versions and an active pointer, so it would lose 1.0 if the link were followed.
  testsupport::TempDir elsewhere("prune-elsewhere");
  for (const char* v : {"1.0", "1.1", "1.2", "1.3"}) {
    fs::create_directories(elsewhere.path() / v);
    testpkg::WriteFile(elsewhere.path() / v / "install.complete", "");
  }
  testpkg::WriteFile(elsewhere.path() / "active.version", "1.3");
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "linked");

  auto recorder = std::make_shared<testsupport::LogRecorder<>>();
  // Keeping 3 of the 4 versions leaves 1.3, 1.2 and 1.1 of "kept" and removes 1.0.
  PrunePluginVersions(dir.path().string(), 3, logging::Logger(recorder));
  EXPECT_FALSE(fs::exists(dir.path() / "kept/1.0"));
  EXPECT_TRUE(fs::exists(dir.path() / "kept/1.1"));
  EXPECT_TRUE(fs::exists(dir.path() / "unpointed/1.0"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "1.0"));  // never through a link
  auto lines = recorder->Find("pruned old plugin versions");
  // One line, because only one of the three plugin entries was pruned.
  ASSERT_EQ(lines.size(), 1u);

  // A plugin directory that does not exist must give a single warning, not a crash.
  PrunePluginVersions((dir.path() / "absent").string(), 3, logging::Logger(recorder));
  auto deferred = recorder->Find("plugin version pruning deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].level, logging::kLevelWarn);
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
