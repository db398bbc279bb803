#include "modules/config/config_module.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "bus/v1/bus.h"
#include "config/settings.h"
#include "config/store.h"
#include "config/testing/testing_util.h"
#include "config/yaml_value.h"
#include "configutil/configutil.h"
#include "modules/config/reader_access.h"

namespace kelmoria::modules::config {
namespace {

using namespace std::chrono_literals;

class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelmoria::config::testing::WriteFile(root_ / "etc/kelmoria.conf",
                                         "agent.plugin_dir = /opt/p\n");
    ASSERT_FALSE(kelmoria::config::LoadAgent(root_ / "etc/kelmoria.conf"));
    settings_ = std::make_shared<kelmoria::config::AgentConfig>(kelmoria::config::GetAgentConfig());
    bus::v1::Bus::Options opts;
    opts.address_prefix = "inproc://config-service-test/";
    auto b = bus::v1::Bus::NewBus(settings_.get(), opts);
    ASSERT_TRUE(b);
    bus_ = *b;
    ASSERT_FALSE(module_.StartWithVersion(core::Context(), module_.Name(), bus_, settings_, nullptr,
                                          "3.1.4"));
  }
  void TearDown() override {
    (void)module_.Stop();
    (void)bus_->Close();
  }
  core::RpcResult Call(const std::string& method, const std::string& key,
                       const std::string& payload = "", const std::string& source = "test") {
    core::Metadata md;
    if (!key.empty()) md["X-Config-Key"] = key;
    return bus_->Request("config.v1.service", method, source, md, payload, 5s);
  }

  kelmoria::config::testing::TempRoot root_;
  std::shared_ptr<kelmoria::config::AgentConfig> settings_;
  std::shared_ptr<core::MessageBus> bus_;
  ConfigServiceModule module_;
};

TEST_F(ConfigServiceTest, GetSetDeleteOverTheBus) {
  core::RpcResult r = Call("get", "agent.heartbeat_interval_seconds");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.metadata.at("content-type"), "application/yaml");
  EXPECT_EQ(r.payload, "30\n");

  r = Call("get", "AGENT.PLUGIN_DIR");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.payload, "\"/opt/p\"\n");
  EXPECT_EQ(*kelmoria::config::Get("agent.version")->IfString(), "3.1.4");

  ASSERT_FALSE(Call("set", "agent.plugins", "- database\n- auditor\n").error);
  EXPECT_EQ(kelmoria::config::GetAgentConfig().plugins,
            (std::vector<std::string>{"database", "auditor"}));
  ASSERT_FALSE(Call("set", "x.quoted", "'30'").error);
  EXPECT_EQ(*kelmoria::config::Get("x.quoted")->IfString(), "30");
  ASSERT_FALSE(Call("set", "x.num", "30").error);
  EXPECT_EQ(*kelmoria::config::Get("x.num")->IfInt(), 30);

  EXPECT_FALSE(Call("delete", "x.num").error);
  EXPECT_FALSE(kelmoria::config::Get("x.num"));
}

TEST_F(ConfigServiceTest, ErrorTexts) {
  struct Case {
    std::string method, key, payload, want;
  } cases[] = {
      {"get", "no.such.key", "",
       "RPC error from exchange='config.v1.service' method='get': config key not found"},
      {"get", "", "", "RPC error from exchange='config.v1.service' method='get': invalid input"},
      {"list", "", "", "RPC error from exchange='config.v1.service' method='list': invalid input"},
      {"list", "a.b", "",
       "RPC error from exchange='config.v1.service' method='list': unknown method: list"},
      {"set", "a.b", "", "RPC error from exchange='config.v1.service' method='set': invalid input"},
      {"delete", "no.such.key", "",
       "RPC error from exchange='config.v1.service' method='delete': internal error: failed to "
       "delete key "
       "'no.such.key': config key 'no.such.key' not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.method, c.key, c.payload).error.Message(), c.want) << c.method << " " << c.key;
  }
  EXPECT_TRUE(Call("set", "a.b", "[unclosed")
                  .error.Message()
                  .starts_with("RPC error from exchange='config.v1.service' method='set': invalid "
                               "input: failed to unmarshal payload for key "
                               "'a.b': "));
}

TEST_F(ConfigServiceTest, StillAnswersAfterStop) {
  (void)module_.Stop();
  EXPECT_FALSE(Call("get", "agent.heartbeat_interval_seconds").error);
}

TEST_F(ConfigServiceTest, ClientReadsTypedValues) {
  std::string text;
  int64_t number = 0;
  ASSERT_FALSE(configutil::Get(core::Context(), bus_, "agent.heartbeat_interval_seconds", &text));
  EXPECT_EQ(text, "30");
  ASSERT_FALSE(configutil::Get(core::Context(), bus_, "agent.heartbeat_interval_seconds", &number));
  EXPECT_EQ(number, 30);

  core::Error err = configutil::Get(core::Context(), bus_, "", &text);
  EXPECT_EQ(err.Message(), "invalid input provided: config key cannot be empty");
  EXPECT_TRUE(err.Is(core::ErrInvalidInput()));
  EXPECT_EQ(configutil::Get<std::string>(core::Context(), bus_, "a", nullptr).Message(),
            "invalid input provided: output variable must be a non-nil pointer");

  err = configutil::Get(core::Context(), bus_, "no.such.key", &text);
  EXPECT_EQ(err.Message(),
            "config get request failed for key 'no.such.key': RPC error from "
            "exchange='config.v1.service' "
            "method='get': config key not found");
  // The identity comes across the bus with the text.
  EXPECT_TRUE(err.Is(core::ErrConfigKeyNotFound()));

  auto [expired, cancel] = core::WithTimeout(core::Context(), -1s);
  err = configutil::Get(expired, bus_, "agent.plugin_dir", &text);
  EXPECT_EQ(err.Message(),
            "config get request failed for key 'agent.plugin_dir': context deadline exceeded");
}

TEST_F(ConfigServiceTest, ClientChecksContentType) {
  ASSERT_FALSE(bus_->Serve("config.v1.service",
                           [](const core::RpcRequest&) { return core::RpcResult::Ok("1"); }));
  std::string text;
  core::Error err = configutil::Get(core::Context(), bus_, "k", &text);
  EXPECT_EQ(err.Message(),
            "internal error: unexpected content type in response for key 'k': expected "
            "'application/yaml', got ''");
  EXPECT_TRUE(err.Is(core::ErrInternal()));
}

// A request's source is what the gateway stamps on it: a plugin's instance
// id, or for the agent's own modules a name that is none.
TEST_F(ConfigServiceTest, TheDeploymentKeyAndUrlCredentialsByCaller) {
  using kelmoria::config::Value;
  ASSERT_FALSE(kelmoria::config::Set("api_gateway.uem_deployment_key", "K-SECRET-1"));
  ASSERT_FALSE(kelmoria::config::Set("api_gateway.uem_host", "https://uem.example"));
  ASSERT_FALSE(kelmoria::config::Set("agent.plugin_manifest_url",
                                     "https://usr:PASSWD99@repo.example/p/index.yaml?x=1"));
  ASSERT_FALSE(kelmoria::config::Set(
      "x.mirrors", Value::List{"https://only-user@m1.example/", "ftp://m2.example/a@b"}));
  const std::string kRefused =
      "RPC error from exchange='config.v1.service' method='get': permission denied: config key "
      "'{}' is readable only by the api-gateway plugin and the agent itself";
  const Value kRedactedUrl("https://REDACTED:REDACTED@repo.example/p/index.yaml?x=1");
  const Value kWholeUrl("https://usr:PASSWD99@repo.example/p/index.yaml?x=1");
  const Value kSection(
      Value::Map{{"uem_deployment_key", "K-SECRET-1"}, {"uem_host", "https://uem.example"}});
  struct Case {
    const char* source;
    const char* key;
    std::optional<Value> value;  // nullopt: refused
  } cases[] = {
      {"api-gateway.Ab12Cd34", "api_gateway.uem_deployment_key", Value("K-SECRET-1")},
      {"configutil", "API_GATEWAY.UEM_DEPLOYMENT_KEY", Value("K-SECRET-1")},
      {"agent-core:plugin-manager", "api_gateway", kSection},
      {"inventory.Ab12Cd34", "api_gateway.uem_deployment_key", std::nullopt},
      {"inventory.Ab12Cd34", "Api_Gateway.Uem_Deployment_Key", std::nullopt},
      {"api-gateway-tools.Ab12Cd34", "api_gateway.uem_deployment_key", std::nullopt},
      {"inventory.Ab12Cd34", "api_gateway", Value(Value::Map{{"uem_host", "https://uem.example"}})},
      {"inventory.Ab12Cd34", "agent.plugin_manifest_url", kRedactedUrl},
      {"inventory.Ab12Cd34", "x.mirrors",
       Value(Value::List{"https://REDACTED@m1.example/", "ftp://m2.example/a@b"})},
      {"api-gateway.Ab12Cd34", "agent.plugin_manifest_url", kWholeUrl},
      {"configutil", "agent.plugin_manifest_url", kWholeUrl},
  };
  for (const auto& c : cases) {
    core::RpcResult r = Call("get", c.key, "", c.source);
    const std::string what = std::string(c.source) + " get " + c.key;
    if (!c.value) {
      EXPECT_EQ(r.error.Message(), fmt::format(fmt::runtime(kRefused), c.key)) << what;
      continue;
    }
    ASSERT_FALSE(r.error) << what << ": " << r.error.Message();
    auto got = kelmoria::config::DecodeYaml(r.payload);
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(*got, *c.value) << what << ": " << r.payload;
  }
  // The refusal is the read's alone: writers are left as they were.
  EXPECT_FALSE(Call("set", "x.other", "1", "inventory.Ab12Cd34").error);
}

// The service answers YAML that decodes to the stored value, also where a
// stored text is not UTF-8 (a YAML text cannot hold such bytes).
TEST_F(ConfigServiceTest, TextsThatAreNotUtf8ComeBackAsTheirBytes) {
  using kelmoria::config::Value;
  const std::string kBytes(
      "a\xff\xfe"
      "b\xc3",
      5);
  const Value kNested(Value::Map{{"list", Value::List{kBytes, "plain"}},
                                 {std::string("k\xff", 2), "key not UTF-8"},
                                 {"ok", "\xc3\xa9t\xc3\xa9"}});
  ASSERT_FALSE(kelmoria::config::Set("x.bytes", kBytes));
  ASSERT_FALSE(kelmoria::config::Set("x.nested", kNested));
  for (const char* key : {"x.bytes", "x.nested"}) {
    core::RpcResult r = Call("get", key);
    ASSERT_FALSE(r.error) << key;
    auto got = kelmoria::config::DecodeYaml(r.payload);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, *kelmoria::config::Get(key)) << key << ": " << r.payload;
  }
  // In the form YAML readers know: base64 of the bytes, tagged !!binary.
  EXPECT_EQ(Call("get", "x.bytes").payload, "!!binary \"Yf/+YsM=\"\n");
  std::string text;
  ASSERT_FALSE(configutil::Get(core::Context(), bus_, "x.bytes", &text));
  EXPECT_EQ(text, kBytes);
  // Valid UTF-8 keeps its plain, readable form.
  EXPECT_EQ(Call("get", "x.nested.ok").payload, "\"\xc3\xa9t\xc3\xa9\"\n");
}

TEST(RedactUserInfoTest, OnlyTheUserInfoOfAUrl) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"https://usr:PASSWD99@repo.example/index.yaml",
       "https://REDACTED:REDACTED@repo.example/index.yaml"},
      {"https://usr@repo.example", "https://REDACTED@repo.example"},
      {"git+ssh://git@host:22/x", "git+ssh://REDACTED@host:22/x"},
      {"https://a:b@c@host?q=u:p@x#f@g", "https://REDACTED:REDACTED@host?q=u:p@x#f@g"},
      {"https://host/path@x", "https://host/path@x"},
      {"https://host?mail=a@b", "https://host?mail=a@b"},
      {"https://@host", "https://@host"},
      {"mailto:a@b", "mailto:a@b"},
      {"1ttp://u:p@host", "1ttp://u:p@host"},
      {"user:pass@host", "user:pass@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUserInfo(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kelmoria::modules::config
