// Registration, authentication, notifications, workload reports and the
// heartbeat, driven by a plugin stub over a real gRPC connection.
#include "gateway/plugin_grpc_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "bus/v1/envelope.h"
#include "core/clock.h"
#include "core/testing/spawn_fault.h"
#include "gateway/testing/gateway_test_util.h"

namespace kelmoria::gateway {
namespace {

using testing::Harness;
using testing::HarnessOptions;
using namespace std::chrono_literals;

// An empty `name` still creates the manifest, because mutable_manifest() sets the field. The
// request then reaches the check on the name instead of the one for a missing manifest. No restart
// policy is set here; a test that needs one adds it to the returned request.
v1::RegisterRequest RegisterWith(const std::string& otp, const std::string& name = "demo") {
  v1::RegisterRequest req;
  req.set_otp(otp);
  req.mutable_manifest()->set_name(name);
  return req;
}

// The next published message on a watch socket, decoded.
bus::v1::Published NextPublished(core::BusSocket& sock) {
  auto frame = sock.Recv();
  // Both checks are non-fatal because this helper returns a value. On a failed receive or parse
  // the caller gets an empty Published, so its own checks on topic and source fail as well instead
  // of reading a missing result.
  EXPECT_TRUE(frame.has_value()) << frame.error().Message();
  if (!frame) return {};
  auto parsed = bus::v1::ParseFrame(*frame);
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : bus::v1::Published{};
}

// Each call keeps its status in its own slot, and one loop compares them all, so unary and
// streaming calls are held to the same code and text.
TEST(GatewayRegistrationTest, EveryMethodRefusesAPluginThatHasNotRegistered) {
  Harness h;
  grpc::Status statuses[6];
  {
    auto ctx = h.Ctx();
    google::protobuf::Empty out;
    v1::PublishRequest req;
    // The request is filled in, so a refusal cannot be put down to an empty exchange or topic.
    req.set_exchange("demo.v1.events");
    req.mutable_message()->set_topic("t");
    statuses[0] = h.stub().Publish(ctx.get(), req, &out);
  }
  {
    auto ctx = h.Ctx();
    v1::SubscribeResponse out;
    v1::SubscribeRequest req;
    req.set_exchange("demo.v1.events");
    req.set_topic("t");
    statuses[1] = h.stub().Subscribe(ctx.get(), req, &out);
  }
  {
    auto ctx = h.Ctx();
    v1::NotifyReadyResponse out;
    statuses[2] = h.stub().NotifyReady(ctx.get(), {}, &out);
  }
  {
    auto ctx = h.Ctx();
    v1::ReportWorkloadStateResponse out;
    statuses[3] = h.stub().ReportWorkloadState(ctx.get(), {}, &out);
  }
  {
    auto ctx = h.Ctx();
    auto reader = h.stub().Receive(ctx.get(), {});
    v1::BusMessage m;
    // A streaming call has no status until it ends. Read returning false shows that no message
    // came, and only then does Finish yield the refusal.
    EXPECT_FALSE(reader->Read(&m));
    statuses[4] = reader->Finish();
  }
  {
    auto ctx = h.Ctx();
    // Nothing is written on this stream, so the refusal must come without waiting for a first
    // message from the plugin.
    auto stream = h.stub().RpcStream(ctx.get());
    v1::RpcCall c;
    EXPECT_FALSE(stream->Read(&c));
    statuses[5] = stream->Finish();
  }
  for (const auto& st : statuses) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "plugin not registered");
  }
  // Refused calls neither settle the registration nor reach the runtime, so the plugin can still
  // register afterwards.
  EXPECT_FALSE(h.registration_done().IsClosed());
  EXPECT_TRUE(h.controller().Calls().empty());
}

TEST(GatewayRegistrationTest, WrongPasswordIsReportedFirstAndTheRightOneStillRegisters) {
  // Declared before the harness, so it is destroyed after it and covers the gateway's whole life.
  testing::ScopedLogCapture logs;
  Harness h;
  v1::RegisterResponse resp;
  {
    grpc::ClientContext ctx;
    // Same length as the real password, one character off at the end.
    std::string wrong = testing::kOtp;
    // This gives a wrong password only as long as kOtp does not itself end in 'X'.
    wrong.back() = 'X';
    grpc::Status st = h.stub().Register(&ctx, RegisterWith(wrong), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "invalid OTP");
  }
  // The signal means that an outcome exists, not that it was a success: the refused attempt has
  // already closed it.
  EXPECT_TRUE(h.registration_done().IsClosed());
  {
    grpc::ClientContext ctx;
    grpc::Status st = h.stub().Register(&ctx, RegisterWith(testing::kOtp), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  EXPECT_EQ(resp.assigned_id(), testing::kInstanceId);
  ASSERT_EQ(resp.instance_secret().size(), 64u);
  // The cast is needed because isalnum is undefined for a negative char.
  for (char c : resp.instance_secret())
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;

  // The runtime reads only the first outcome; the success found the queue
  // full and was not queued.
  auto first = h.register_chan().TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Message(), "invalid OTP");
  EXPECT_FALSE(h.register_chan().TryRecv().has_value());
  // This is the success that followed the refusal: with capacity 1 and "invalid OTP" still unread,
  // the offer is dropped with a log line and the gateway does not wait.
  EXPECT_EQ(logs->Find("plugin registration result not queued").size(), 1u);
  // No restart policy in the manifest: the runtime is not asked.
  EXPECT_TRUE(h.controller().Calls().empty());
  // The secret never reaches a log line.
  for (const char* msg :
       {"plugin registered", "plugin instance secret generated", "signalled registration result"}) {
    for (const auto& line : logs->Find(msg)) {
      // Every attribute value is searched, not just one known key, so the secret is also found
      // when it is part of a longer value.
      for (const auto& [k, v] : line.attrs)
        EXPECT_EQ(v.find(resp.instance_secret()), std::string::npos) << msg;
    }
  }
}

TEST(GatewayRegistrationTest, RefusedRegistrationsLeaveTheFirstSecretValid) {
  Harness h;
  const std::string secret = h.Register();
  // Taking the success out frees the single slot. Otherwise it would still be queued below in
  // place of the first refusal.
  ASSERT_TRUE(h.register_chan().TryRecv().has_value());  // the runtime took the success

  struct Case {
    const char* name;
    v1::RegisterRequest req;
    grpc::StatusCode code;
    const char* text;
  };
  // Only the password is set, so the manifest field is absent, which is different from a manifest
  // with an empty name.
  v1::RegisterRequest no_manifest;
  no_manifest.set_otp(testing::kOtp);
  std::vector<Case> cases = {
      {"no manifest", no_manifest, grpc::StatusCode::INVALID_ARGUMENT,
       "RegisterRequest.Manifest cannot be nil"},
      {"empty name", RegisterWith(testing::kOtp, ""), grpc::StatusCode::INVALID_ARGUMENT,
       "Manifest.Name cannot be empty"},
      {"again, right password", RegisterWith(testing::kOtp), grpc::StatusCode::ALREADY_EXISTS,
       "plugin already registered"},
  };
  // All cases carry the right password, so none is refused for that. The plugin is already
  // registered throughout, yet the first two get INVALID_ARGUMENT: the manifest is checked before
  // the gateway looks at whether it is registered.
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    v1::RegisterResponse resp;
    grpc::Status st = h.stub().Register(&ctx, c.req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.text) << c.name;
    EXPECT_TRUE(resp.instance_secret().empty()) << c.name;
  }
  // Each refusal was offered; the queue (capacity 1) holds the first.
  auto queued = h.register_chan().TryRecv();
  // Of the three refusals offered, the first fills the slot and the other two find it full.
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->Message(), "RegisterRequest.Manifest cannot be nil");

  auto ctx = h.Ctx();
  v1::NotifyReadyResponse out;
  // This call succeeds only if the refused attempts neither replaced nor cleared the secret given
  // out first.
  EXPECT_TRUE(h.stub().NotifyReady(ctx.get(), {}, &out).ok());
  EXPECT_EQ(secret.size(), 64u);
}

TEST(GatewayRegistrationTest, SecretHeaderIsCheckedOnEveryCall) {
  Harness h;
  const std::string secret = h.Register();
  std::string wrong = secret;
  // Changes the first character and keeps the length: a leading 'a' becomes 'b', anything else
  // becomes 'a', so the result differs from the secret whatever was generated.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::vector<std::string> values;  // values sent under "x-plugin-secret", in order
    grpc::StatusCode code;
    const char* text;
  };
  // The two cases with both values fix which one counts: the first sent decides, so right then
  // wrong passes and wrong then right fails. The prefix case sends 63 of the 64 characters and
  // must not match.
  const Case cases[] = {
      {"no header", {}, grpc::StatusCode::UNAUTHENTICATED, "missing 'x-plugin-secret' in metadata"},
      {"wrong secret", {wrong}, grpc::StatusCode::UNAUTHENTICATED, "invalid instance secret"},
      {"prefix of the secret",
       {secret.substr(0, 63)},
       grpc::StatusCode::UNAUTHENTICATED,
       "invalid instance secret"},
      {"right then wrong", {secret, wrong}, grpc::StatusCode::OK, ""},
      {"wrong then right",
       {wrong, secret},
       grpc::StatusCode::UNAUTHENTICATED,
       "invalid instance secret"},
  };
  for (const auto& c : cases) {
    // A bare context is used so that only the values of the case are sent under the secret header.
    grpc::ClientContext ctx;
    // With an unrelated header present, the "no header" case shows that the gateway looks for its
    // own key and not merely for any metadata.
    ctx.AddMetadata("x-other", "1");
    for (const auto& v : c.values) ctx.AddMetadata(std::string(plugin::kSecretHeader), v);
    v1::NotifyReadyResponse out;
    grpc::Status st = h.stub().NotifyReady(&ctx, {}, &out);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.text) << c.name;
  }
}

TEST(GatewayRegistrationTest, CallsFromAPeerTheCheckRefusesHaveNoEffect) {
  Harness h;
  // The peers the relay vouches for; at first none of the test's own.
  std::atomic<bool> trusted{false};
  // Atomic, like the flag above, because the check runs on gRPC's threads while the test's thread
  // changes or reads the values.
  std::atomic<int> asked{0};
  h.gateway().SetPeerCheck([&](std::string_view peer) {
    ++asked;
    return trusted.load() && !peer.empty();
  });
  const std::string refused = "connection did not come through the plugin's session";
  {
    v1::RegisterRequest req;
    // The password is right, so the peer check alone can cause this refusal.
    req.set_otp(testing::kOtp);
    req.mutable_manifest()->set_name("demo");
    v1::RegisterResponse resp;
    grpc::ClientContext ctx;
    grpc::Status st = h.stub().Register(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), refused);
  }
  // The plugin's start hears nothing of it, and the password still works.
  EXPECT_FALSE(h.registration_done().IsClosed());
  // A wrong password is offered to the runtime as an outcome; a refused peer is not. Otherwise any
  // local process could end the plugin's start by connecting first.
  EXPECT_FALSE(h.register_chan().TryRecv().has_value());
  trusted = true;
  const std::string secret = h.Register();
  ASSERT_EQ(secret.size(), 64u);
  // Trust is withdrawn after a successful registration. The calls below must be refused although
  // the plugin is registered, which shows that the peer is checked on each call and not only once
  // at Register.
  trusted = false;
  {
    auto ctx = h.Ctx();
    v1::NotifyReadyResponse out;
    grpc::Status st = h.stub().NotifyReady(ctx.get(), {}, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), refused);
  }
  {
    auto ctx = h.Ctx();
    auto stream = h.stub().RpcStream(ctx.get());
    v1::RpcCall c;
    EXPECT_FALSE(stream->Read(&c));
    grpc::Status st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), refused);
  }
  EXPECT_TRUE(h.controller().Calls().empty());
  // Four calls were made: two to Register, then NotifyReady and RpcStream. The lower bound leaves
  // open how often the check is asked within one call.
  EXPECT_GE(asked.load(), 4);
}

TEST(GatewayRegistrationTest, RestartPolicyIsHandedOnAndItsFailureDoesNotFailRegistration) {
  testing::ScopedLogCapture logs;
  Harness h;
  h.controller().restart_policy_error = core::Error("plugin demo.ab12cd34 not found");
  v1::RegisterRequest req = RegisterWith(testing::kOtp);
  // The policy in the manifest is what makes Register call the controller; without it the recorded
  // calls would stay empty.
  req.mutable_manifest()->mutable_restart_policy()->set_policy("always");
  grpc::ClientContext ctx;
  v1::RegisterResponse resp;
  ASSERT_TRUE(h.stub().Register(&ctx, req, &resp).ok());
  EXPECT_EQ(h.controller().Calls(),
            std::vector<std::string>{"restart-policy:demo.ab12cd34:always"});
  auto outcome = h.register_chan().TryRecv();
  ASSERT_TRUE(outcome.has_value());
  // A core::Error converts to false when it holds no error, so this outcome is a success although
  // the controller failed.
  EXPECT_FALSE(*outcome);
  auto lines = logs->Find("plugin restart policy not updated");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::kLevelWarn);
  // The cause is on a log line of its own, apart from the warning. at(0) throws when that line is
  // missing, where [0] would be undefined.
  EXPECT_EQ(logs->Find("plugin restart policy update failure details").at(0).attrs["error"],
            "plugin demo.ab12cd34 not found");
}

TEST(GatewayRegistrationTest, FailedRandomSourceRefusesRegistration) {
  HarnessOptions options;
  // Stands in for the source of the instance secret and fails whatever length is asked for.
  options.gateway.random_string = [](size_t) -> core::Result<std::string> {
    return core::Unexpected(core::Error("getrandom: no entropy"));
  };
  Harness h(options);
  grpc::ClientContext ctx;
  v1::RegisterResponse resp;
  grpc::Status st = h.stub().Register(&ctx, RegisterWith(testing::kOtp), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(resp.instance_secret().empty());
  auto outcome = h.register_chan().TryRecv();
  ASSERT_TRUE(outcome.has_value());
  // True means that the outcome holds an error, so the runtime learns of the failed start and does
  // not wait for a plugin that has no secret.
  EXPECT_TRUE(*outcome);

  auto call = h.Ctx();
  v1::NotifyReadyResponse out;
  // The failure leaves no half-made registration: the gateway still answers as it did before the
  // attempt.
  EXPECT_EQ(h.stub().NotifyReady(call.get(), {}, &out).error_message(), "plugin not registered");
}

TEST(GatewayNotificationTest, ReadyAndStartFailedArePublishedWithTheInstanceAsSource) {
  Harness h;
  h.Register();
  // The watch is opened before the calls because it has to be there when the messages are
  // published. Its empty topic filter lets both "ready." and "startfailed." through.
  auto watch = h.Watch("plugin.v1.event", "");
  {
    auto ctx = h.Ctx();
    v1::NotifyReadyResponse out;
    ASSERT_TRUE(h.stub().NotifyReady(ctx.get(), {}, &out).ok());
  }
  for (const char* message : {"", "database file is locked"}) {
    auto ctx = h.Ctx();
    v1::NotifyStartFailedRequest req;
    req.set_error_message(message);
    v1::NotifyStartFailedResponse out;
    ASSERT_TRUE(h.stub().NotifyStartFailed(ctx.get(), req, &out).ok());
  }
  bus::v1::Published ready = NextPublished(*watch);
  EXPECT_EQ(ready.topic, "ready.demo.ab12cd34");
  EXPECT_EQ(ready.envelope.source, testing::kInstanceId);
  EXPECT_TRUE(ready.envelope.metadata.empty());
  EXPECT_TRUE(ready.envelope.payload.empty());
  // Messages are read in the order they were published. The empty error message of the first call
  // arrives as "unspecified start failure", so the metadata always names a cause.
  for (const char* expected : {"unspecified start failure", "database file is locked"}) {
    bus::v1::Published failed = NextPublished(*watch);
    EXPECT_EQ(failed.topic, "startfailed.demo.ab12cd34");
    EXPECT_EQ(failed.envelope.source, testing::kInstanceId);
    EXPECT_EQ(failed.envelope.metadata, (core::Metadata{{"error", expected}}));
  }
  (void)watch->Close();
}

TEST(GatewayNotificationTest, DrainAndWorkloadReportsReachTheRuntime) {
  Harness h;
  h.Register();
  for (const char* reason : {"", "maintenance window"}) {
    auto ctx = h.Ctx();
    v1::BeginDrainRequest req;
    req.set_reason(reason);
    v1::BeginDrainResponse out;
    ASSERT_TRUE(h.stub().BeginDrain(ctx.get(), req, &out).ok());
  }
  struct Case {
    // An int, because the last case sends 7, which has no enumerator. The proto3 enum is open, so
    // the value reaches the gateway, which prints it as a number where it has no name.
    int state;
    const char* workload_class;
    grpc::StatusCode code;
    const char* text;
  };
  const Case cases[] = {
      {v1::WORKLOAD_STATE_BUSY, "job", grpc::StatusCode::OK, ""},
      {v1::WORKLOAD_STATE_IDLE, "", grpc::StatusCode::OK, ""},
      {v1::WORKLOAD_STATE_UNSPECIFIED, "job", grpc::StatusCode::INVALID_ARGUMENT,
       "workload state must be IDLE or BUSY, got WORKLOAD_STATE_UNSPECIFIED"},
      {7, "job", grpc::StatusCode::INVALID_ARGUMENT, "workload state must be IDLE or BUSY, got 7"},
  };
  for (const auto& c : cases) {
    auto ctx = h.Ctx();
    v1::ReportWorkloadStateRequest req;
    req.set_state(static_cast<v1::WorkloadState>(c.state));
    req.set_workload_class(c.workload_class);
    req.set_detail("nightly export");
    v1::ReportWorkloadStateResponse out;
    grpc::Status st = h.stub().ReportWorkloadState(ctx.get(), req, &out);
    EXPECT_EQ(st.error_code(), c.code) << c.state;
    EXPECT_EQ(st.error_message(), c.text) << c.state;
  }
  // Six calls leave four records, since the two refused states never reach the controller. An
  // empty drain reason becomes "unspecified", while an empty workload class is passed on as it is,
  // hence the double colon after "idle".
  EXPECT_EQ(h.controller().Calls(), (std::vector<std::string>{
                                        "draining:demo.ab12cd34:unspecified",
                                        "draining:demo.ab12cd34:maintenance window",
                                        "workload:demo.ab12cd34:busy:job:nightly export",
                                        "workload:demo.ab12cd34:idle::nightly export",
                                    }));
}

TEST(GatewayHeartbeatTest, TicksOnePeriodAfterRegistrationWithoutMetadataWhileNothingWasDropped) {
  core::FakeClock clock;
  HarnessOptions options;
  options.gateway.clock = &clock;
  options.heartbeat_interval_sec = 30;
  Harness h(options);
  auto watch = h.Watch("plugin.v1.event", "heartbeat.");
  h.Register();
  // The clock may be advanced only once the heartbeat task sleeps on it; a step taken earlier
  // could pass before its deadline is set.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Each tick comes one full period after the previous one (the first one
  // after registration): 29 s is not enough, the 30th second is.
  for (int tick = 0; tick < 2; ++tick) {
    clock.Advance(29s);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Traced from registration: at 29 s nothing is published, at 30 s the first beat comes, at 59
    // s the total is still 1, at 60 s the second beat comes. The total covers the whole bus, so
    // nothing else may publish in this test.
    EXPECT_EQ(h.bus().PublishStats().publish_total, static_cast<uint64_t>(tick));
    clock.Advance(1s);
    bus::v1::Published beat = NextPublished(*watch);
    EXPECT_EQ(beat.topic, "heartbeat.demo.ab12cd34");
    EXPECT_EQ(beat.envelope.source, testing::kInstanceId);
    EXPECT_TRUE(beat.envelope.metadata.empty());
    // Waits until the task sleeps again, so that the next round's 29 s count from this beat.
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  (void)watch->Close();
}

TEST(GatewayHeartbeatTest, NonPositiveIntervalSendsNoHeartbeat) {
  testing::ScopedLogCapture logs;
  core::FakeClock clock;
  HarnessOptions options;
  options.gateway.clock = &clock;
  options.heartbeat_interval_sec = -5;
  Harness h(options);
  h.Register();
  ASSERT_TRUE(logs->WaitFor("heartbeat interval invalid"));
  EXPECT_EQ(logs->Find("heartbeat interval invalid")[0].attrs["heartbeat_interval_sec"], "-5");
  // No sleeper on the clock means that no beat is waiting. The registration itself went through;
  // only the heartbeat is left out.
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(GatewayHeartbeatTest, AHeartbeatTaskThatCannotStartRefusesThatRegistrationOnly) {
  testing::ScopedLogCapture logs;
  // A clock of its own: no other gateway's scheduler has started the task.
  core::FakeClock clock;
  HarnessOptions options;
  options.gateway.clock = &clock;
  options.heartbeat_interval_sec = 30;
  Harness h(options);
  {
    // Fails the start of the task named "gw-beat" and no other. The fault ends with this block, so
    // the second registration below can start the task.
    core::testing::ScopedSpawnFault fault([](std::string_view name) { return name == "gw-beat"; });
    v1::RegisterResponse resp;
    grpc::ClientContext ctx;
    grpc::Status st = h.stub().Register(&ctx, RegisterWith(testing::kOtp), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    // Only the prefix is compared, since the cause of the failed start follows it.
    EXPECT_TRUE(st.error_message().starts_with("heartbeat publisher not started: "))
        << st.error_message();
    EXPECT_TRUE(resp.instance_secret().empty());
  }
  EXPECT_EQ(logs->Count("heartbeat publisher not started"), 1u);
  // The refusal was the outcome the runtime reads; the gateway stayed
  // unregistered, so the next registration succeeds and beats.
  auto outcome = h.register_chan().TryRecv();
  // Reading the outcome also empties the single slot, leaving room for that of the next
  // registration.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->Message().rfind("heartbeat publisher not started: ", 0), 0u);
  auto watch = h.Watch("plugin.v1.event", "heartbeat.");
  h.Register();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);
  EXPECT_EQ(NextPublished(*watch).topic, "heartbeat.demo.ab12cd34");
  (void)watch->Close();
}

TEST(GatewayConstructionDeathTest, MissingDependenciesAbortTheProcess) {
  // The threadsafe style runs the test binary again for each death check instead of only forking,
  // which matters in a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::RecordingController controller;
  testing::TestConfig config;
  auto bus = bus::v1::Bus::NewBus(&config);
  ASSERT_TRUE(bus.has_value());
  std::shared_ptr<core::MessageBus> real_bus = *bus;
  auto rpc = rpc::NewRpcManager(real_bus, nullptr);
  core::Channel<core::Error> queue(1);
  core::Signal done;
  struct Case {
    const char* name;
    std::shared_ptr<core::MessageBus> bus;
    std::shared_ptr<core::RpcManagerInterface> rpc;
    core::PluginControllerInterface* controller;
    const char* id;
    const char* otp;
    const char* fatal;
  };
  // Each case breaks exactly one argument and keeps the rest valid, so the expected text can only
  // come from that one.
  const Case cases[] = {
      {"no bus", nullptr, rpc, &controller, "demo.x", "otp",
       "PluginGRPCServer requires valid dependencies"},
      {"no rpc manager", real_bus, nullptr, &controller, "demo.x", "otp",
       "PluginGRPCServer requires valid dependencies"},
      {"no controller", real_bus, rpc, nullptr, "demo.x", "otp",
       "PluginGRPCServer requires valid dependencies"},
      {"empty id", real_bus, rpc, &controller, "", "otp",
       "PluginGRPCServer requires valid pluginID and initial OTP"},
      {"empty otp", real_bus, rpc, &controller, "demo.x", "",
       "PluginGRPCServer requires valid pluginID and initial OTP"},
  };
  for (const auto& c : cases) {
    // The constructor call runs in a child process, so the abort does not end the test and the
    // shared bus stays usable for the next case. The expected text is matched as a pattern against
    // the child's stderr.
    EXPECT_DEATH(NewPluginGRPCServer(c.id, c.otp, c.bus, c.rpc, 30, c.controller, queue, done),
                 c.fatal)
        << c.name;
  }
  (void)(*bus)->Close();
}

}  // namespace
}  // namespace kelmoria::gateway
