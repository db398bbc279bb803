// Construction and stop, registration, authentication, the heartbeat, the
// lifecycle notifications and the unary bus methods of the gateway.
#include "gateway/plugin_grpc_server.h"

#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/duration.h"
#include "core/thread_name.h"
#include "gateway/beat_scheduler.h"
#include "gateway/gateway_context.h"
#include "gateway/helpers.h"
#include "gateway/rpc_stream.h"
#include "gateway/server_setup.h"
#include "gateway/service.h"
#include "gateway/stream_bridge.h"
#include "gateway/stream_control.h"
#include "logging/operational.h"
#include "plugin/enum_text.h"
#include "plugincontrol/names.h"

namespace kelmoria::gateway {
namespace {

namespace v1 = ::plugin::v1;

// Prints the text and flushes stderr before aborting, so the reason is out before the process
// dies. NewPluginGRPCServer uses it for missing dependencies, and [[noreturn]] tells the compiler
// that nothing after such a call runs with them missing.
[[noreturn]] void Fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

grpc::Status Status(grpc::StatusCode code, std::string text) {
  return grpc::Status(code, std::move(text));
}

}  // namespace

namespace internal {

// Turns an Authenticate error into the call's status. The error's own text goes to the plugin
// unchanged, so its wording is part of what a plugin sees.
grpc::Status Unauthenticated(const core::Error& err) {
  return Status(grpc::StatusCode::UNAUTHENTICATED, err.Message());
}

// Copies what Authenticate needs out of the call: the metadata's strings point into the context's
// buffers, while a CallCredentials may be kept longer. `secret` stays empty-handed (nullopt) when
// the header is absent, and has_metadata is kept apart from it, so Authenticate can tell a call
// without metadata from one that lacks just this header.
CallCredentials CredentialsOf(const grpc::ServerContextBase& context) {
  CallCredentials creds;
  const auto& md = context.client_metadata();
  creds.has_metadata = !md.empty();
  creds.peer = context.peer();
  // A multimap keeps equal keys in wire order, so lower_bound is the first.
  auto it =
      md.lower_bound(grpc::string_ref(plugin::kSecretHeader.data(), plugin::kSecretHeader.size()));
  // lower_bound gives the first key that is not less than the header. When the header is absent
  // that is end() or some later key, so the key itself must be compared before its value is taken
  // as the secret.
  if (it != md.end() &&
      it->first == grpc::string_ref(plugin::kSecretHeader.data(), plugin::kSecretHeader.size())) {
    creds.secret = std::string(it->second.data(), it->second.size());
  }
  return creds;
}

// Gives nullopt for a size that may pass and the finished refusal otherwise, so that handlers can
// return it as it stands. The limit itself is allowed: kMaxMessageBytes passes, one byte more is
// RESOURCE_EXHAUSTED.
std::optional<grpc::Status> CheckInboundSize(size_t size) {
  if (size <= plugin::kMaxMessageBytes) return std::nullopt;
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      OversizedMessageText(size, plugin::kMaxMessageBytes));
}

}  // namespace internal

// Sets the thread, size and memory limits of the gRPC server for one gateway and registers its
// service. It has to run on the builder before the server is started, as the options are read when
// the server is built.
void ConfigurePluginServer(grpc::ServerBuilder& builder, PluginGRPCServer& gateway) {
  // One server per plugin: its synchronous (unary) methods get one waiting
  // thread instead of two, which wakes only for work or the shutdown (the
  // queue time-out only retires surplus threads, every 10 s by default). A
  // call that finds the thread busy still gets one of its own.
  builder.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, 1);
  // The value is in milliseconds: 3600 * 1000 is one hour between time-outs of an idle queue.
  builder.SetSyncServerOption(grpc::ServerBuilder::CQ_TIMEOUT_MSEC, 3600 * 1000);
  builder.SetMaxReceiveMessageSize(static_cast<int>(kGrpcReceiveCeilingBytes));
  builder.SetMaxSendMessageSize(static_cast<int>(plugin::kMaxMessageBytes));
  // Requests are held by the transport while they arrive, before any call
  // of ours sees them: without a quota, many large publishes at once held
  // gigabytes there. Over it, gRPC refuses new streams (RESOURCE_EXHAUSTED
  // at the plugin).
  grpc::ResourceQuota quota("plugin-" + gateway.PluginID());
  // The quota works ahead of PluginBounds: a handler takes its lease only once the whole request
  // has arrived and been parsed, so the bytes still arriving are counted here alone.
  quota.Resize(static_cast<size_t>(gateway.TransportMemoryQuota()));
  builder.SetResourceQuota(quota);
  // The service belongs to the gateway, which holds it in service_, so the gateway must outlive
  // the server built from this builder.
  plugin::RegisterPluginServiceServer(builder, gateway.service());
}

// The plugin's own bound plus room for four messages of the largest size. The extra part keeps a
// low bound from starving the transport: with a bound of 1000 bytes, four full messages still fit,
// and a request over the bound can arrive and be refused by the handler with a text that names the
// bound.
uint64_t PluginGRPCServer::TransportMemoryQuota() const {
  return options_.bounds.request_bytes_in_flight + 4 * plugin::kMaxMessageBytes;
}

// Checks the wiring, fills in the defaults and builds the gateway. A missing dependency, id or
// password ends the process instead of giving an error, so a caller gets a usable pointer or does
// not come back. The checks use a logger of their own because the gateway's does not exist yet,
// and they must stay ahead of the moves below.
std::shared_ptr<PluginGRPCServer> NewPluginGRPCServer(
    std::string plugin_id, std::string otp, std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<core::RpcManagerInterface> rpc_manager, int64_t heartbeat_interval_sec,
    core::PluginControllerInterface* controller, core::Channel<core::Error> register_chan,
    core::Signal registration_done, GatewayOptions options) {
  logging::Logger log =
      logging::NewComponentLogger("agent-core:grpc-server", {{"plugin_id", plugin_id}});
  // The queue and the signal are handles that always exist; only the
  // pointers can be missing.
  if (bus == nullptr || rpc_manager == nullptr || controller == nullptr) {
    log.Error("plugin server requires valid dependencies",
              {{"dependencies", "Bus, RPCManager, Controller, registerChan, registrationDone"}});
    Fatal("PluginGRPCServer requires valid dependencies");
  }
  if (plugin_id.empty() || otp.empty()) {
    log.Error("plugin server requires valid plugin id and initial token",
              {{"plugin_id", plugin_id}, {"otp_empty", otp.empty()}});
    Fatal("PluginGRPCServer requires valid pluginID and initial OTP");
  }
  // Defaults go in before the constructor runs: it hands options_.clock to BeatScheduler::For, and
  // Register later calls random_string without testing it.
  if (!options.random_string) options.random_string = generateRandomString;
  if (options.clock == nullptr) options.clock = &core::RealClock();
  std::shared_ptr<PluginGRPCServer> server(new PluginGRPCServer(
      std::move(plugin_id), std::move(otp), std::move(bus), std::move(rpc_manager),
      heartbeat_interval_sec, controller, std::move(register_chan), std::move(registration_done),
      std::move(options)));
  server->logger_.Debug("new plugingrpcserver instance created, awaiting registration with otp");
  return server;
}

// Later members are built from earlier ones: logger_ reads plugin_id_ because the parameter has
// been moved from, bounds_ takes options_ and logger_, and subs_ takes bounds_, forward_drops_ and
// tasks_. C++ initialises members in the order the class declares them, not in the order of this
// list, so a member must stay declared after those it is built from.
PluginGRPCServer::PluginGRPCServer(std::string plugin_id, std::string otp,
                                   std::shared_ptr<core::MessageBus> bus,
                                   std::shared_ptr<core::RpcManagerInterface> rpc_manager,
                                   int64_t heartbeat_interval_sec,
                                   core::PluginControllerInterface* controller,
                                   core::Channel<core::Error> register_chan,
                                   core::Signal registration_done, GatewayOptions options)
    : plugin_id_(std::move(plugin_id)),
      msg_bus_(std::move(bus)),
      rpc_manager_(std::move(rpc_manager)),
      heartbeat_interval_sec_(heartbeat_interval_sec),
      controller_(controller),
      register_chan_(std::move(register_chan)),
      registration_done_(std::move(registration_done)),
      logger_(logging::NewComponentLogger("agent-core:grpc-server", {{"plugin_id", plugin_id_}})),
      options_(std::move(options)),
      expected_otp_(std::move(otp)),
      beats_(BeatScheduler::For(options_.clock)),
      bounds_(options_.bounds, logger_),
      subs_(Subscriptions::Options{plugin_id_,
                                   options_.receive_send_timeout + options_.forwarder_send_grace,
                                   options_.forwarder_error_pause},
            logger_, bounds_, forward_drops_, tasks_),
      service_(std::make_unique<Service>(*this)) {
  // A fresh root: no caller's context may end the gateway.
  std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
  // What the stream classes get of the gateway. It carries raw pointers to options_, tasks_ and
  // bounds_ and a callback that captures `this`, so no copy of it may be used after the gateway is
  // gone. ctx_ has to be set before this point, or `lifetime` would not be the context that Stop
  // cancels.
  const GatewayContext gateway{
      .plugin_id = plugin_id_,
      .bus = msg_bus_,
      .rpc_manager = rpc_manager_,
      .controller = controller_,
      .options = &options_,
      .logger = logger_,
      .lifetime = ctx_,
      .tasks = &tasks_,
      .bounds = &bounds_,
      .authenticate = [this](const CallCredentials& creds) { return Authenticate(creds); },
  };
  // Built here and not in the initialiser list, since all three need the context that was only
  // just made.
  rpc_streams_ = std::make_unique<RpcStreams>(gateway);
  stream_bridges_ = std::make_unique<StreamBridges>(gateway);
  stream_control_ = std::make_unique<StreamControl>(gateway);
}

// Stop cancels the lifetime first, so that running work can see the end. Then the destructor waits
// for a beat that may still be running, as its callback uses `this`, and for the tasks. Both waits
// must finish before the members they use are destroyed.
PluginGRPCServer::~PluginGRPCServer() {
  Stop();
  StopHeartbeat(/*wait=*/true);
  tasks_.JoinAll();
}

// Ends the gateway's work without waiting for it; the waiting is left to the destructor. The
// destructor calls this again, so each step has to bear being repeated. The cancel comes before
// the heartbeat is stopped, and StartHeartbeat relies on that order.
void PluginGRPCServer::Stop() {
  if (cancel_) cancel_();
  StopHeartbeat(/*wait=*/false);
  // Releases the bus sockets also when no Receive stream would tear them
  // down. The subscriptions' lock is theirs alone and held only briefly,
  // so this is safe under the runtime's locks (mu_ is not: a Register may
  // hold it across a controller call).
  subs_.Stop();
}

void PluginGRPCServer::SignalRegistrationDone() { registration_done_.Close(); }

// Reads the counters one by one without a lock, so the result is not a snapshot of one moment: a
// message dropped during the reads may show up only in the next heartbeat. Four counters are
// shared with the subscriptions through forward_drops_, the other two are the gateway's own.
PluginGRPCServer::DropCounts PluginGRPCServer::droppedMessageTotals() const {
  DropCounts c;
  c.full = forward_drops_.full.load();
  c.cancelled = forward_drops_.cancelled.load();
  c.nilchan = forward_drops_.nilchan.load();
  c.malformed = forward_drops_.malformed.load();
  c.teardown = teardown_dropped_buffered_.load();
  c.oversized = dropped_oversized_.load();
  return c;
}

// Taken as a writer because calls may be reading the check at the same time. The check itself runs
// under mu_, in TrustsPeer and Authenticate, so it must not call anything that takes mu_ again.
void PluginGRPCServer::SetPeerCheck(PeerCheck check) {
  core::WriterMutexLock lock(mu_);
  peer_check_ = std::move(check);
}

// With no check set, each peer is accepted. Register uses this instead of Authenticate, since a
// plugin has no instance secret before it has registered.
bool PluginGRPCServer::TrustsPeer(std::string_view peer) const {
  core::ReaderMutexLock lock(mu_);
  return !peer_check_ || peer_check_(peer);
}

// Gives the registered plugin's name, which handlers use for log lines and leases. The fields are
// copied under one reader lock, so they belong together, and the comparison runs after it is
// released. The peer is judged first: a call from elsewhere learns nothing about whether the
// plugin is registered.
core::Result<std::string> PluginGRPCServer::Authenticate(const CallCredentials& creds) const {
  bool registered;
  std::string secret;
  std::string name;
  {
    core::ReaderMutexLock lock(mu_);
    if (peer_check_ && !peer_check_(creds.peer)) {
      return core::Unexpected(core::Error("connection did not come through the plugin's session"));
    }
    registered = is_registered_;
    secret = instance_secret_;
    name = plugin_name_;
  }
  // Must come before the secret is compared: until Register has succeeded no secret has been
  // issued, so there is nothing a caller's value could rightly match.
  if (!registered) return core::Unexpected(core::Error("plugin not registered"));
  if (!creds.has_metadata) return core::Unexpected(core::Error("missing metadata"));
  if (!creds.secret)
    return core::Unexpected(core::Errorf("missing '{}' in metadata", plugin::kSecretHeader));
  if (!ConstantTimeEquals(*creds.secret, secret))
    return core::Unexpected(core::Error("invalid instance secret"));
  return name;
}

// Passes the outcome of a registration to whoever waits for the plugin's start; an empty Error
// means success. TrySend is used because Register calls this with mu_ held and must not block on a
// full channel. The done signal fires even if the outcome could not be queued, so a waiter is
// released either way. Several attempts mean several calls, so the signal may be closed more than
// once.
void PluginGRPCServer::SignalRegistrationResult(const core::Error& outcome) {
  if (register_chan_.TrySend(outcome) == core::ChanStatus::kOk) {
    logger_.Debug("signalled registration result", {{"error", outcome}});
  } else {
    logger_.Warn("plugin registration result not queued",
                 {{"reason", "registration result channel was already occupied"},
                  {"action",
                   "registration completion signal still fires; inspect duplicate registration "
                   "sequencing"}});
  }
  SignalRegistrationDone();
}

// An empty Error means that the beat was set up or that none is wanted.
core::Error PluginGRPCServer::StartHeartbeat() {
  if (heartbeat_interval_sec_ <= 0) {
    logger_.Info("heartbeat interval invalid",
                 {{"heartbeat_interval_sec", heartbeat_interval_sec_}});
    // An interval of zero or less switches the heartbeat off. That is no failure, so Register goes
    // on.
    return core::Error();
  }
  const std::chrono::nanoseconds period = core::SettingSeconds(heartbeat_interval_sec_);
  std::string topic = plugincontrol::kTopicHeartbeatPrefix + plugin_id_;
  logger_.Debug("starting heartbeat publisher on",
                {{"exchange", plugincontrol::kEventExchange}, {"topic", topic}, {"every", period}});
  // One scheduler task beats for every gateway on the clock; this one's
  // beat is removed by Stop and waited for by the destructor.
  core::Result<uint64_t> id =
      beats_->Add(period, [this, topic = std::move(topic)] { PublishHeartbeat(topic); });
  if (!id) return id.error();
  uint64_t none = 0;
  // 0 in beat_id_ means no beat. If it is 0 and the new id is 7, 7 is stored; a further start that
  // got 8 would find 7 and remove its own 8 again. The ctx_ test closes the race with Stop, which
  // cancels before it reads beat_id_: either Stop sees the stored id and removes it, or it read 0
  // and the context is already done here. Storing must therefore come before the test.
  if (!beat_id_.compare_exchange_strong(none, *id) || ctx_.Done()) beats_->Remove(*id, false);
  return core::Error();
}

// beat_id_ is not reset after the removal, so the destructor can come back with the same id after
// Stop and wait for a beat that was already running. Passing `wait` from inside the beat's own
// callback would make it wait for itself.
void PluginGRPCServer::StopHeartbeat(bool wait) {
  const uint64_t id = beat_id_.load();
  if (id == 0) return;
  beats_->Remove(id, wait);
  if (!wait) return;
  logger_.Debug("stopping heartbeat publisher", {{"reason", ctx_.Err()}});
}

void PluginGRPCServer::PublishHeartbeat(const std::string& topic) {
  // A beat can still come due between the cancel and its removal; it must not report a stopped
  // plugin as alive.
  if (ctx_.Done()) return;
  DropCounts c = droppedMessageTotals();
  core::Metadata md;
  // A plugin without drops sends a heartbeat with empty metadata. After the first drop the reasons
  // are sent even when zero, except the oversized one: with only `full` at 3, dropped_full is "3",
  // the cancelled, nilchan, malformed and teardown entries are "0", and dropped_oversized is
  // absent.
  if (c.Total() > 0) {
    md["dropped_total"] = std::to_string(c.Total());
    md["dropped_full"] = std::to_string(c.full);
    md["dropped_cancelled"] = std::to_string(c.cancelled);
    md["dropped_nilchan"] = std::to_string(c.nilchan);
    md["dropped_malformed"] = std::to_string(c.malformed);
    md["dropped_teardown"] = std::to_string(c.teardown);
    if (c.oversized > 0) md["dropped_oversized"] = std::to_string(c.oversized);
  }
  if (core::Error err =
          msg_bus_->Publish(plugincontrol::kEventExchange, topic, plugin_id_, md, "")) {
    // A failed publish is only logged. The beat stays scheduled, so the next period tries again.
    logger_.Error(
        "failed to publish heartbeat to",
        {{"exchange", plugincontrol::kEventExchange}, {"topic", topic}, logging::Err(err)});
  }
}

// ---- Registration and notifications ----

grpc::Status PluginGRPCServer::Service::Register(grpc::ServerContext* context,
                                                 const v1::RegisterRequest* request,
                                                 v1::RegisterResponse* response) {
  // Another local process that found the port gets nothing, and the
  // plugin's start does not hear of it.
  if (!g_.TrustsPeer(context->peer())) {
    g_.logger_.Warn("plugin registration refused",
                    {{"reason", "the call did not come through the plugin's own session"},
                     {"action", "call refused; find the local process that reached the port"},
                     {"peer", context->peer()}});
    return Status(grpc::StatusCode::UNAUTHENTICATED,
                  "connection did not come through the plugin's session");
  }
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong())) return *refused;
  // manifest() may be read before has_manifest() is tested: protobuf gives a default instance for
  // an unset message, so the log line just shows empty values.
  const v1::PluginManifest& manifest = request->manifest();
  g_.logger_.Debug("received register request",
                   {{"name", manifest.name()}, {"version", manifest.version()}});

  // Every refusal from here on reaches both sides: the waiting starter through the registration
  // result, the plugin through the status. The Error copies the text first, because the return
  // moves it away.
  auto refuse = [&](grpc::StatusCode code, std::string text) {
    g_.SignalRegistrationResult(core::Error(text));
    return Status(code, std::move(text));
  };
  if (!request->has_manifest()) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, "RegisterRequest.Manifest cannot be nil");
  }
  if (manifest.name().empty())
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, "Manifest.Name cannot be empty");

  // Held until the method returns, so of two registrations at once the second sees the first one's
  // result. The controller call and the result signal below run under it as well, so neither may
  // call back into a method that takes mu_, such as Authenticate.
  core::WriterMutexLock lock(g_.mu_);
  // Tested before the password, so a second attempt gets ALREADY_EXISTS whatever it sends. The
  // password is not cleared after use; this test is what keeps it from registering twice.
  if (g_.is_registered_) {
    g_.logger_.Warn(
        "duplicate plugin registration rejected",
        {{"reason", "plugin instance is already registered"},
         {"action",
          "existing registration remains active; avoid duplicate registration attempts"}});
    return refuse(grpc::StatusCode::ALREADY_EXISTS, "plugin already registered");
  }
  if (!ConstantTimeEquals(request->otp(), g_.expected_otp_)) {
    g_.logger_.Warn(
        "plugin registration rejected",
        {{"reason",
          "provided one-time password did not match the expected registration credential"},
         {"action",
          "request was rejected; restart the plugin to obtain current registration credentials"}});
    return refuse(grpc::StatusCode::UNAUTHENTICATED, "invalid OTP");
  }
  core::Result<std::string> secret = g_.options_.random_string(kInstanceSecretLength);
  // random_string can be replaced through the options, so its length is checked too: a shorter
  // value is refused, not issued as the secret.
  if (!secret || secret->size() != kInstanceSecretLength) {
    core::Error err =
        secret ? core::Error("random source returned a short secret") : secret.error();
    logging::LogFailure(
        g_.logger_, "cryptographic random source unavailable",
        "operating system entropy source could not provide registration bytes",
        "registration was refused; restart the plugin once the system random source works",
        "cryptographic random source failure details", err);
    return refuse(grpc::StatusCode::INTERNAL, "failed to generate instance secret");
  }

  // Before anything is recorded: a plugin whose heartbeat cannot run is
  // refused, and the gateway stays as it was.
  if (core::Error err = g_.StartHeartbeat()) {
    internal::LogNotStarted(g_.logger_, "heartbeat publisher", err);
    // is_registered_ is still false here and the new secret is simply dropped, so a later attempt
    // starts from the same state.
    return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED,
                  "heartbeat publisher not started: " + err.Message());
  }
  // The three fields change under one writer lock, so Authenticate sees either none of them or
  // all.
  g_.instance_secret_ = std::move(*secret);
  g_.plugin_name_ = manifest.name();
  g_.is_registered_ = true;
  g_.logger_.Debug("plugin registered", {{"plugin", g_.plugin_name_}});
  g_.logger_.Debug("plugin instance secret generated", {{"plugin", g_.plugin_name_}});

  if (manifest.has_restart_policy()) {
    g_.logger_.Debug("updating restart policy from manifest",
                     {{"restart_policy", manifest.restart_policy().policy()}});
    // The pointer leads into the request, which lives only as long as this call, so the controller
    // has to copy what it wants to keep. A failure here does not undo the registration: the plugin
    // runs on with its previous policy.
    if (core::Error err = g_.controller_->UpdateRestartPolicyFromManifest(
            g_.plugin_id_, &manifest.restart_policy())) {
      logging::LogDegradation(g_.logger_, "plugin restart policy not updated",
                              "manifest restart policy could not be applied",
                              "previous restart policy remains active; correct the plugin manifest",
                              "plugin restart policy update failure details", err);
    }
  }

  // Sent only after the state is recorded and the policy has been tried, so whoever it wakes finds
  // a registered gateway. A call that authenticates at that moment waits for mu_ until this method
  // returns.
  g_.SignalRegistrationResult(core::Error());

  response->set_assigned_id(g_.plugin_id_);
  // Taken from the member because the local secret was moved from above.
  response->set_instance_secret(g_.instance_secret_);
  return grpc::Status::OK;
}

grpc::Status PluginGRPCServer::Service::NotifyReady(grpc::ServerContext* context,
                                                    const v1::NotifyReadyRequest* request,
                                                    v1::NotifyReadyResponse*) {
  // The unary methods below start alike: size first, then credentials, then their own checks. The
  // order decides which refusal a call with several faults gets.
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong())) return *refused;
  auto name = g_.Authenticate(internal::CredentialsOf(*context));
  if (!name) return internal::Unauthenticated(name.error());
  // The topic ends in the gateway's own id, not in anything the request holds, so a plugin can
  // announce readiness only for itself.
  const std::string topic = plugincontrol::kTopicReadyPrefix + g_.plugin_id_;
  if (core::Error err =
          g_.msg_bus_->Publish(plugincontrol::kEventExchange, topic, g_.plugin_id_, {}, "")) {
    g_.logger_.Error("error publishing ready event for topic",
                     {{"plugin_name", *name}, {"topic", topic}, logging::Err(err)});
    // The plugin is told when the event did not go out; with OK it could take itself for announced
    // while nobody had heard of it.
    return Status(grpc::StatusCode::INTERNAL, "failed to publish ready event: " + err.Message());
  }
  g_.logger_.Debug("published notify ready event", {{"plugin_name", *name}, {"topic", topic}});
  return grpc::Status::OK;
}

grpc::Status PluginGRPCServer::Service::NotifyStartFailed(
    grpc::ServerContext* context, const v1::NotifyStartFailedRequest* request,
    v1::NotifyStartFailedResponse*) {
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong())) return *refused;
  auto name = g_.Authenticate(internal::CredentialsOf(*context));
  if (!name) return internal::Unauthenticated(name.error());
  // An empty message gets a fixed text, so listeners always find a reason under "error" in the
  // metadata. The event's payload stays empty.
  const std::string message =
      request->error_message().empty() ? "unspecified start failure" : request->error_message();
  const std::string topic = plugincontrol::kTopicStartFailedPrefix + g_.plugin_id_;
  if (core::Error err = g_.msg_bus_->Publish(plugincontrol::kEventExchange, topic, g_.plugin_id_,
                                             {{"error", message}}, "")) {
    g_.logger_.Error("error publishing start failed event for topic",
                     {{"plugin_name", *name}, {"topic", topic}, logging::Err(err)});
    return Status(grpc::StatusCode::INTERNAL,
                  "failed to publish start failed event: " + err.Message());
  }
  g_.logger_.Debug("published notify start failed event",
                   {{"plugin_name", *name}, {"topic", topic}, {"error_msg", message}});
  return grpc::Status::OK;
}

grpc::Status PluginGRPCServer::Service::BeginDrain(grpc::ServerContext* context,
                                                   const v1::BeginDrainRequest* request,
                                                   v1::BeginDrainResponse*) {
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong())) return *refused;
  auto name = g_.Authenticate(internal::CredentialsOf(*context));
  if (!name) return internal::Unauthenticated(name.error());
  const std::string reason = request->reason().empty() ? "unspecified" : request->reason();
  // Goes straight to the controller and not over the bus. The call gives no result to check, so
  // the plugin gets OK once it returns.
  g_.controller_->NotifyPluginDraining(g_.plugin_id_, reason);
  g_.logger_.Debug("plugin entered drain mode",
                   {{"plugin_name", *name}, {"plugin_id", g_.plugin_id_}, {"reason", reason}});
  return grpc::Status::OK;
}

grpc::Status PluginGRPCServer::Service::ReportWorkloadState(
    grpc::ServerContext* context, const v1::ReportWorkloadStateRequest* request,
    v1::ReportWorkloadStateResponse*) {
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong())) return *refused;
  auto name = g_.Authenticate(internal::CredentialsOf(*context));
  if (!name) return internal::Unauthenticated(name.error());
  const v1::WorkloadState state = request->state();
  // Just these two states pass, so the bool handed to the controller cannot turn some other value
  // into "not busy".
  if (state != v1::WORKLOAD_STATE_IDLE && state != v1::WORKLOAD_STATE_BUSY) {
    return Status(grpc::StatusCode::INVALID_ARGUMENT,
                  "workload state must be IDLE or BUSY, got " + plugin::EnumText(state));
  }
  const bool busy = state == v1::WORKLOAD_STATE_BUSY;
  g_.controller_->NotifyPluginWorkloadState(g_.plugin_id_, busy, request->workload_class(),
                                            request->detail());
  g_.logger_.Debug("plugin reported workload state", {{"plugin_name", *name},
                                                      {"plugin_id", g_.plugin_id_},
                                                      {"busy", busy},
                                                      {"workload_class", request->workload_class()},
                                                      {"detail", request->detail()}});
  return grpc::Status::OK;
}

// ---- Publish, subscribe, unsubscribe ----

grpc::Status PluginGRPCServer::Service::Publish(grpc::ServerContext* context,
                                                const v1::PublishRequest* request,
                                                google::protobuf::Empty*) {
  // Measured once, for the size limit and for the lease. It is the whole encoded request, not the
  // payload alone: exchange "orders.v1.events" (18 bytes with its tag and length), topic "created"
  // (9) and a payload of 2000 (2003) make a message of 2012, 2015 with its own tag and length, and
  // 2033 in all.
  const size_t size = request->ByteSizeLong();
  if (auto refused = internal::CheckInboundSize(size)) return *refused;
  auto name = g_.Authenticate(internal::CredentialsOf(*context));
  if (!name) return internal::Unauthenticated(name.error());
  // Held until the call returns: gRPC keeps the request that long.
  auto held = g_.bounds_.Acquire(Bound::kRequestBytesInFlight, size, *name);
  // The lease comes after authentication because it is taken under the plugin's name. A refused
  // call holds no share, so it takes no room from the next one.
  if (!held) return Status(grpc::StatusCode::RESOURCE_EXHAUSTED, held.error().Message());
  if (!request->has_message()) {
    g_.logger_.Debug("publish request rejected with nil message");
    return Status(grpc::StatusCode::INVALID_ARGUMENT, "PublishRequest.Message cannot be nil");
  }
  if (request->exchange().empty()) {
    g_.logger_.Debug("publish request rejected with empty exchange");
    return Status(grpc::StatusCode::INVALID_ARGUMENT, "PublishRequest.Exchange cannot be empty");
  }
  const std::string& topic = request->message().topic();
  if (topic.empty()) {
    g_.logger_.Debug("publish request rejected with empty topic",
                     {{"exchange", request->exchange()}});
    return Status(grpc::StatusCode::INVALID_ARGUMENT,
                  "PublishRequest.Message.Topic cannot be empty for PUB/SUB");
  }
  // The host stops the agent on what arrives there: only the agent's own
  // modules publish on it.
  if (!PluginMayPublishOn(request->exchange())) {
    g_.logger_.Warn("plugin publish refused on the agent's internal exchange",
                    {{"reason", "plugins may not publish on the agent's internal exchange"},
                     {"action", "request refused; the plugin must use its own exchanges"},
                     {"plugin_name", *name},
                     {"exchange", request->exchange()},
                     {"topic", topic}});
    return Status(grpc::StatusCode::PERMISSION_DENIED,
                  "plugins may not publish on exchange '" + request->exchange() + "'");
  }
  // The plugin's metadata reaches the bus only through sanitizeMetadata, which also gets the
  // gateway's id and the authenticated name. The sender given to Publish below is likewise the
  // gateway's id and not a value from the request.
  core::Metadata md = sanitizeMetadata(g_.plugin_id_, *name, &request->metadata());
  if (core::Error err = g_.msg_bus_->Publish(request->exchange(), topic, g_.plugin_id_, md,
                                             request->message().payload())) {
    g_.logger_.Error("error publishing message via central bus", {{"plugin_name", *name},
                                                                  {"exchange", request->exchange()},
                                                                  {"topic", topic},
                                                                  logging::Err(err)});
    return Status(grpc::StatusCode::INTERNAL, "Failed to publish message to bus: " + err.Message());
  }
  return grpc::Status::OK;
}

grpc::Status PluginGRPCServer::Service::Subscribe(grpc::ServerContext* context,
                                                  const v1::SubscribeRequest* request,
                                                  v1::SubscribeResponse* response) {
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong())) return *refused;
  auto name = g_.Authenticate(internal::CredentialsOf(*context));
  if (!name) {
    logging::LogDegradation(g_.logger_, "plugin subscription authentication rejected",
                            "plugin credentials were invalid or unavailable",
                            "subscription request was rejected; restart or re-register the plugin",
                            "plugin subscription authentication failure details", name.error());
    return internal::Unauthenticated(name.error());
  }
  const std::string& exchange = request->exchange();
  const std::string& topic = request->topic();
  if (exchange.empty())
    return Status(grpc::StatusCode::INVALID_ARGUMENT, "exchange cannot be empty");
  if (topic.empty()) return Status(grpc::StatusCode::INVALID_ARGUMENT, "topic cannot be empty");

  // "*" leaves the list empty, which is how the bus is asked for the whole exchange; "created"
  // gives a list with that one entry. Reserve and Add still get the topic as sent, so a wildcard
  // is removed again by unsubscribing from "*".
  std::vector<std::string> prefixes;
  if (topic == "*") {
    g_.logger_.Debug("wildcard subscription requested",
                     {{"plugin_name", *name}, {"exchange", exchange}});
  } else {
    prefixes.push_back(topic);
  }
  // The share is taken before the bus is asked, so a plugin at its bound opens no further socket.
  // Repeating an existing exchange and topic needs no new share: with a limit of 2, "a", "b" and
  // again "a" all succeed. If a later step fails, the lease is dropped on return and its share is
  // given back.
  auto lease = g_.subs_.Reserve(exchange, topic, *name);
  if (!lease) return Status(grpc::StatusCode::RESOURCE_EXHAUSTED, lease.error().Message());
  core::Result<core::BusSocketPtr> socket = g_.msg_bus_->Subscribe(exchange, prefixes);
  if (!socket) {
    g_.logger_.Error("msgbus.subscribe failed", {{"plugin_name", *name},
                                                 {"exchange", exchange},
                                                 {"topic", topic},
                                                 logging::Err(socket.error())});
    return Status(grpc::StatusCode::INTERNAL, "failed to subscribe: " + socket.error().Message());
  }
  bool replaced = false;
  if (core::Error err =
          g_.subs_.Add(exchange, topic, *socket, std::move(*lease), *name, &replaced)) {
    // Add can meet the bound as well, so its refusal gets the same status as the one from Reserve;
    // a plugin need not tell the two apart.
    if (err.Is(ErrBoundReached()))
      return Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Message());
    internal::LogNotStarted(g_.logger_, "plugin subscription", err,
                            {{"plugin_name", *name}, {"exchange", exchange}, {"topic", topic}});
    return internal::NotStarted("plugin subscription", err);
  }
  // A replacement is no error: the plugin gets the same success as for a new subscription.
  if (replaced) {
    g_.logger_.Debug("plugin already subscribed to",
                     {{"plugin_name", *name}, {"exchange", exchange}, {"topic", topic}});
  }
  g_.logger_.Trace("processed subscription for",
                   {{"plugin_name", *name}, {"exchange", exchange}, {"topic", topic}});
  g_.logger_.Debug("plugin bus subscription established",
                   {{"plugin_name", *name}, {"exchange", exchange}, {"topic", auditTopic(topic)}});
  response->set_success(true);
  return grpc::Status::OK;
}

grpc::Status PluginGRPCServer::Service::Unsubscribe(grpc::ServerContext* context,
                                                    const v1::UnsubscribeRequest* request,
                                                    v1::UnsubscribeResponse* response) {
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong())) return *refused;
  auto name = g_.Authenticate(internal::CredentialsOf(*context));
  if (!name) return internal::Unauthenticated(name.error());
  const std::string& exchange = request->exchange();
  const std::string& topic = request->topic();
  // Answered with an OK status and success=false, unlike Subscribe, which fails the call for empty
  // fields. A plugin has to read the response here.
  if (exchange.empty() || topic.empty()) {
    response->set_success(false);
    response->set_error_message("Exchange and Topic cannot be empty for Unsubscribe");
    return grpc::Status::OK;
  }
  Subscriptions::Removal removal = g_.subs_.Remove(exchange, topic);
  // A separate step after Remove, so the list may already show what another call changed in
  // between.
  std::vector<std::string> current = g_.subs_.Topics();
  if (removal.found) {
    // The subscription is gone from the list even if closing it failed, so the failure is logged
    // and the plugin still gets success.
    if (removal.close_error) {
      g_.logger_.Error("error closing subscription handler", {logging::Err(removal.close_error)});
    }
    // Copies the topics for the log line; this must stay ahead of the loop at the end, which moves
    // the strings out of `current`.
    std::vector<logging::Value> listed(current.begin(), current.end());
    g_.logger_.Debug("unsubscribed from",
                     {{"exchange", exchange},
                      {"topic", topic},
                      {"current_topics", logging::Value::List(std::move(listed))}});
    g_.logger_.Debug("plugin bus subscription removed",
                     {{"exchange", exchange}, {"topic", auditTopic(topic)}});
  } else {
    g_.logger_.Debug("no active subscription found matching",
                     {{"exchange", exchange}, {"topic", topic}});
  }
  // Also set when nothing matched, so unsubscribing twice is harmless; the returned topics tell
  // the plugin what is left.
  response->set_success(true);
  for (auto& t : current) response->add_current_topics(std::move(t));
  return grpc::Status::OK;
}

// ---- RegisterRpcHandler ----

grpc::Status PluginGRPCServer::Service::RegisterRpcHandler(
    grpc::ServerContext* context, const v1::RegisterRpcHandlerRequest* request,
    v1::RegisterRpcHandlerResponse* response) {
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong())) return *refused;
  auto name = g_.Authenticate(internal::CredentialsOf(*context));
  if (!name) return internal::Unauthenticated(name.error());
  // Failures after authentication come back as success=false with a text and an OK status, so the
  // plugin must look at the response and not only at the status. Only the exchange is checked
  // here; whether the method topic is acceptable is left to the manager.
  if (request->exchange().empty()) {
    response->set_success(false);
    response->set_error_message("Exchange cannot be empty");
    return grpc::Status::OK;
  }
  // The handler is registered under the gateway's own id, so a plugin cannot register one in
  // another's name.
  core::Error err = g_.rpc_manager_->RegisterPluginHandler(
      g_.plugin_id_, request->exchange(), request->method_topic(), request->is_wildcard());
  if (err) {
    if (request->is_wildcard()) {
      g_.logger_.Error("error registering plugin handler", {logging::Err(err)});
    } else {
      g_.logger_.Error("error registering plugin handler",
                       {{"exchange", request->exchange()},
                        {"method_topic", request->method_topic()},
                        logging::Err(err)});
    }
    response->set_success(false);
    response->set_error_message(err.Message());
    return grpc::Status::OK;
  }
  response->set_success(true);
  return grpc::Status::OK;
}

}  // namespace kelmoria::gateway
