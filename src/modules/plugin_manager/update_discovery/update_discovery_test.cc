// Update discovery against a real signed repository over HTTPS on
// loopback, with real plugin folders.
#include "modules/plugin_manager/update_discovery/update_discovery.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "buildinfo/platform_key.h"
#include "bus/testing/bus_test_support.h"
#include "testing/repo_server/repo_server.h"
#include "testing/repo_server/test_repository.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_manager {
namespace {

namespace fs = std::filesystem;
namespace pb = ::kelmoria::actions::v1;
using reposerver::RepoServer;
using reposerver::Response;
using reposerver::TestRepository;

// Creates the parent folders first, so writing a version pointer also creates its plugin folder.
// Existing content is replaced.
void WriteFileText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns the raw 32 bytes, the form in which the result carries its digests.
std::string Sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// Reading each byte as unsigned keeps it within 0 to 255, hence two digits each: 10 becomes "0a",
// or "0A" with `upper`.
std::string Hex(const std::string& bytes, bool upper = false) {
  std::string out;
  for (unsigned char c : bytes) out += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
  return out;
}

// Leaves the platform at its default; a test that needs a package for another platform overwrites
// it afterwards.
testpkg::PackageSpec Spec(const std::string& plugin, const std::string& version) {
  testpkg::PackageSpec s;
  s.plugin = plugin;
  s.version = version;
  s.provides = {plugin};
  return s;
}

// The defaults form an acceptable request, so a refusal case changes just the field it is about.
std::string Request(const std::string& protocol = "v1", const std::string& id = "exec-1") {
  pb::PluginUpdateDiscoveryRequest req;
  req.set_protocol_version(protocol);
  req.set_action_execution_id(id);
  return req.SerializeAsString();
}

// Calls the handler directly, without a bus, against a local HTTPS repository, a temporary plugin
// directory, a fixed clock and a captured log.
class UpdateDiscoveryTest : public ::testing::Test {
 protected:
  UpdateDiscoveryTest() {
    CurlFetcherOptions fo;
    // The fetcher must trust the test server's own certificate authority, or the HTTPS downloads
    // would fail before any index is seen.
    fo.ca_file = server_.CaFile();
    fetcher_ = NewCurlFetcher(fo);
  }

  // Built anew on each call, so a test can change a field without affecting later requests. The
  // fetcher and the clock are borrowed from the fixture.
  UpdateDiscoveryOptions Options() {
    UpdateDiscoveryOptions o{logging::Logger(logs_)};
    o.fetcher = fetcher_.get();
    o.index_url = repo_.IndexUrl();
    o.plugin_dir = plugins_.path().string();
    // Without this the index would be checked against the key built into the program, which did
    // not sign the test repository.
    o.public_key = repo_.key().PublicKey();
    o.clock = &clock_;
    return o;
  }

  // A null `options` means the fixture's defaults. The reply is returned unchecked, so refusals
  // can be examined too.
  core::RpcResult Ask(const std::string& payload, const std::string& source = "actions.Xy12Ab34",
                      const UpdateDiscoveryOptions* options = nullptr) {
    core::RpcRequest r{kActionsExchange, kDiscoverPluginUpdatesMethod, source, {}, payload};
    return HandlePluginUpdateDiscovery(r, options ? *options : Options());
  }

  // For requests that must be accepted: an RPC error fails the test here, while a result with
  // `failure` set passes through for the caller to inspect.
  pb::PluginUpdateDiscoveryResult AskResult(const UpdateDiscoveryOptions* options = nullptr) {
    core::RpcResult reply = Ask(Request(), "actions.Xy12Ab34", options);
    EXPECT_FALSE(reply.error) << reply.error.Message();
    EXPECT_TRUE(reply.metadata.empty());
    pb::PluginUpdateDiscoveryResult result;
    EXPECT_TRUE(result.ParseFromString(reply.payload));
    return result;
  }

  // Writes the text exactly as given, including white space, so that tests can see how the reader
  // treats it.
  void SetPointer(const std::string& plugin, const std::string& value) {
    WriteFileText(plugins_ / (plugin + "/active.version"), value);
  }

  RepoServer server_;
  // Declared after the server because it is constructed from it; members are initialized in order
  // of declaration.
  TestRepository repo_{server_};
  std::unique_ptr<Fetcher> fetcher_;
  testsupport::TempDir plugins_{"discovery"};
  // A fixed time lets the tests expect an exact `checked_at`.
  core::FakeClock clock_{core::Clock::WallTime(std::chrono::seconds(1765000000))};
  std::shared_ptr<bus::testing::CaptureHandler> logs_ =
      std::make_shared<bus::testing::CaptureHandler>();
};

TEST_F(UpdateDiscoveryTest, EveryPluginOfTheCatalogAndTheFolderIsClassifiedInNameOrder) {
  const std::string key(buildinfo::PlatformKey());
  std::map<std::string, std::string> digest;  // plugin -> raw SHA-256 of its latest package
  // With 2.0 installed below, this checks that a catalog older than the installed version does not
  // offer a downgrade.
  digest["current"] = Sha256(repo_.Add(Spec("current", "1.9")));
  // Compared with the installed 1.2, this tells version order from text order, in which "1.10"
  // would come before "1.2".
  digest["update"] = Sha256(repo_.Add(Spec("update", "1.10")));
  digest["fresh"] = Sha256(repo_.Add(Spec("fresh", "1.0.0")));
  digest["emptyptr"] = Sha256(repo_.Add(Spec("emptyptr", "1.0")));
  digest["oddptr"] = Sha256(repo_.Add(Spec("oddptr", "1.0")));
  // Twelve characters instead of 64, so decoding the digest fails on its length.
  repo_.AddRaw(Spec("badsha", "1.0"), "bytes", "not-a-digest");
  const std::string upper_bytes = "upper-case digest";
  // The same digest in upper case must decode to the same bytes.
  repo_.AddRaw(Spec("upper", "2.0"), upper_bytes, Hex(Sha256(upper_bytes), true));
  // A catalog name that could not name a folder is never looked up there.
  repo_.Add(Spec("odd.name", "1.0"));
  auto elsewhere = Spec("elsewhere", "1.0");
  // The plugin is then in the catalog but has no build for the platform the test runs on.
  elsewhere.platform = "plan9_mips";
  repo_.Add(elsewhere);
  repo_.Publish();

  SetPointer("current", "2.0");
  // The trailing line break must not show up in the reported version, which is expected as "1.2".
  SetPointer("update", "1.2\n");
  // The file exists but holds no version, so the expected class is an invalid installed version,
  // not a plugin that is not installed.
  SetPointer("emptyptr", "  \n");
  // Can be read but not parsed as a version, so the text itself is still expected in the status.
  SetPointer("oddptr", "1.x");
  SetPointer("upper", "2.0");
  SetPointer("elsewhere", "0.9");
  SetPointer("tools", "3.1");                     // a folder the catalog does not know
  fs::create_directories(plugins_ / ".staging");  // not a plugin folder
  WriteFileText(plugins_ / "stray.txt", "not a folder");

  pb::PluginUpdateDiscoveryResult result = AskResult();
  EXPECT_EQ(result.protocol_version(), "v1");
  EXPECT_EQ(result.action_execution_id(), "exec-1");
  EXPECT_EQ(result.checked_at().seconds(), 1765000000);
  EXPECT_TRUE(result.repository_signature_valid());
  EXPECT_EQ(result.repository_index_digest(), Sha256(repo_.IndexYaml()));
  EXPECT_FALSE(result.has_failure());

  // The expected status of one plugin. A false `has_build` or `has_digest` means that the field
  // must be empty, not that it goes unchecked.
  struct Want {
    std::string name;
    pb::PluginUpdateClassification classification;
    std::string current;
    std::string available;
    bool has_build;
    bool has_digest;
  };
  // Nine catalog names plus the folder "tools". Byte order puts "odd.name" before "oddptr",
  // because a dot sorts before a letter.
  const std::vector<Want> wants = {
      {"badsha", pb::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID, "", "1.0", true, false},
      {"current", pb::PLUGIN_UPDATE_CLASSIFICATION_CURRENT, "2.0", "1.9", true, true},
      {"elsewhere", pb::PLUGIN_UPDATE_CLASSIFICATION_PLATFORM_BUILD_UNAVAILABLE, "0.9", "", false,
       false},
      {"emptyptr", pb::PLUGIN_UPDATE_CLASSIFICATION_INSTALLED_VERSION_INVALID, "", "1.0", true,
       true},
      {"fresh", pb::PLUGIN_UPDATE_CLASSIFICATION_NOT_INSTALLED, "", "1.0.0", true, true},
      {"odd.name", pb::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID, "", "", false, false},
      {"oddptr", pb::PLUGIN_UPDATE_CLASSIFICATION_INSTALLED_VERSION_INVALID, "1.x", "1.0", true,
       true},
      {"tools", pb::PLUGIN_UPDATE_CLASSIFICATION_CATALOG_UNAVAILABLE, "3.1", "", false, false},
      {"update", pb::PLUGIN_UPDATE_CLASSIFICATION_UPDATE_AVAILABLE, "1.2", "1.10", true, true},
      {"upper", pb::PLUGIN_UPDATE_CLASSIFICATION_CURRENT, "2.0", "2.0", true, true},
  };
  // Stops the test on a wrong count, since the loop reads the result's plugins by index.
  ASSERT_EQ(result.plugins_size(), static_cast<int>(wants.size()));
  for (size_t i = 0; i < wants.size(); ++i) {
    const Want& w = wants[i];
    const pb::PluginUpdateStatus& s = result.plugins(static_cast<int>(i));
    SCOPED_TRACE(w.name);
    EXPECT_EQ(s.plugin_name(), w.name);
    EXPECT_EQ(s.classification(), w.classification)
        << pb::PluginUpdateClassification_Name(s.classification());
    EXPECT_EQ(s.current_version(), w.current);
    EXPECT_EQ(s.available_version(), w.available);
    // These two expectations hold only where the program's platform key is "linux_amd64".
    EXPECT_EQ(s.platform(), pb::PLATFORM_LINUX);
    EXPECT_EQ(s.architecture(), pb::ARCHITECTURE_AMD64);
    if (w.has_build) {
      // For "update" this is the platform key, a colon and "packages/update-1.10.kpkg".
      EXPECT_EQ(s.build_identity(), key + ":packages/" + w.name + "-" + w.available + ".kpkg");
    } else {
      EXPECT_EQ(s.build_identity(), "");
    }
    if (w.has_digest) {
      // "upper" was added with a ready-made digest and is not in the map, so its expected value is
      // computed from its bytes.
      EXPECT_EQ(s.artifact_digest(), w.name == "upper" ? Sha256(upper_bytes) : digest.at(w.name));
    } else {
      EXPECT_EQ(s.artifact_digest(), "");
    }
  }
  auto done = logs_->Find("read-only plugin update discovery complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Text("plugins"), "10");
  EXPECT_EQ(done[0].Text("action_execution_id"), "exec-1");
}

// A catalog that cannot be trusted or reached is a result with its
// failure, never an error, and lists no plugin.
TEST_F(UpdateDiscoveryTest, ACatalogThatCannotBeVerifiedIsReportedAsTheResultsFailure) {
  repo_.Add(Spec("demo", "1.0"));
  repo_.Publish();
  const std::string index = repo_.IndexYaml();
  std::string tampered = index;
  // Flips one bit in the middle: the length stays the same, but the content no longer matches its
  // signature.
  tampered[tampered.size() / 2] ^= 1;

  struct Case {
    std::string name;
    // Runs after the repository has been published again, so it changes a sound state.
    std::function<void()> arrange;
    std::string index_url;  // empty: the repository's
    pb::FailureClassification classification;
    std::string code;
  };
  const std::string path = TestRepository::kIndexPath;
  const std::vector<Case> cases = {
      {"signature missing", [&] { server_.Remove(path + ".sig"); }, "",
       pb::FAILURE_CLASSIFICATION_INTEGRITY_VIOLATION, "repository_index_invalid"},
      {"signature answered 500", [&] { server_.Serve(path + ".sig", Response{500}); }, "",
       pb::FAILURE_CLASSIFICATION_INTEGRITY_VIOLATION, "repository_index_invalid"},
      {"tampered index",
       [&] {
         // Only the index is replaced; the signature served beside it still belongs to the
         // untouched one.
         server_.Serve(path, Response{200, tampered});
       },
       "", pb::FAILURE_CLASSIFICATION_INTEGRITY_VIOLATION, "repository_index_invalid"},
      {"signed index that does not decode",
       [&] {
         // An unclosed list, signed with the right key below, so verification passes and the
         // decoding is what fails.
         server_.Serve(path, Response{200, "plugins: [\n"});
         server_.Serve(path + ".sig", Response{200, repo_.key().Sign("plugins: [\n")});
       },
       "", pb::FAILURE_CLASSIFICATION_INTEGRITY_VIOLATION, "repository_index_invalid"},
      {"index answered 503", [&] { server_.Serve(path, Response{503}); }, "",
       pb::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE, "repository_catalog_unavailable"},
      {"repository unreachable", [] {}, "https://127.0.0.1:1/signature/index.yaml",
       pb::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE, "repository_catalog_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the index and signature that the previous case removed or replaced, so the cases do
    // not depend on each other.
    repo_.Publish();
    c.arrange();
    UpdateDiscoveryOptions o = Options();
    if (!c.index_url.empty()) o.index_url = c.index_url;
    pb::PluginUpdateDiscoveryResult result = AskResult(&o);
    EXPECT_EQ(result.action_execution_id(), "exec-1");
    EXPECT_EQ(result.checked_at().seconds(), 1765000000);
    EXPECT_EQ(result.plugins_size(), 0);
    // A failure must leave the flag and the digest at their defaults, even when an index was
    // downloaded and only then rejected.
    EXPECT_FALSE(result.repository_signature_valid());
    EXPECT_EQ(result.repository_index_digest(), "");
    // Needed before the checks below, because reading an unset `failure` gives a default message
    // instead of an error.
    ASSERT_TRUE(result.has_failure());
    EXPECT_EQ(result.failure().classification(), c.classification);
    EXPECT_EQ(result.failure().stable_code(), c.code);
    EXPECT_EQ(result.failure().redacted_detail(), "trusted plugin catalog could not be verified");
  }
}

TEST_F(UpdateDiscoveryTest, RequestsFromOtherCallersOrInOtherFormsAreRefused) {
  repo_.Publish();
  struct Case {
    std::string source;
    std::string payload;
    std::string error;
  };
  // The bare name "actions" is refused because it names no instance. The three 0xff bytes never
  // complete a field tag, so they cannot be decoded. The remaining cases decode, but have a wrong
  // version or an empty id.
  const std::vector<Case> cases = {
      {"database.Xy12Ab34", Request(),
       R"(unauthorized plugin update discovery caller "database.Xy12Ab34")"},
      {"actions", Request(), R"(unauthorized plugin update discovery caller "actions")"},
      {"plugin_manager", Request(),
       R"(unauthorized plugin update discovery caller "plugin_manager")"},
      {"actions.Xy12Ab34", "\xff\xff\xff", "decode plugin update discovery request: "},
      {"actions.Xy12Ab34", Request("v2"), "invalid plugin update discovery request"},
      {"actions.Xy12Ab34", Request("V1"), "invalid plugin update discovery request"},
      {"actions.Xy12Ab34", Request("v1", ""), "invalid plugin update discovery request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.error);
    core::RpcResult reply = Ask(c.payload, c.source);
    ASSERT_TRUE(reply.error);
    // Compares only the beginning, as the decoding error continues with its cause after the colon.
    EXPECT_EQ(reply.error.Message().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(reply.payload.empty());
  }
  EXPECT_EQ(server_.Requests().size(), 0u);  // nothing was fetched for a refused request
  // The same setup accepts a proper request, so the refusals above come from the requests
  // themselves.
  EXPECT_FALSE(Ask(Request()).error);
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
