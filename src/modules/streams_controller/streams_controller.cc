/*
 * Brokers streams between two modules: the creator gets the listen role, another module the dial
 * role, and both get the same in-process address. Control requests enter through
 * HandleControlRequest and pings through ProcessPingMessage; both work on the streams_ table under
 * mu_. A stream goes from pending through one side ready to both ready and then active. A creation
 * timer removes streams nobody joins, and the ping monitor removes those that go quiet or stay
 * half open. Apart from Stop, removal goes through DeleteStreamLocked, which also publishes the
 * deleted event.
 */
#include "modules/streams_controller/streams_controller.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "bus/saferecv/saferecv.h"
#include "bus/v1/envelope.h"
#include "core/random.h"
#include "core/thread_name.h"
#include "logging/operational.h"
#include "modulehost/registry.h"

namespace kelmoria::modules::streams_controller {

namespace {

constexpr char kPingPrefix[] = "ping.";
constexpr char kCreatedPrefix[] = "created.";
constexpr char kActivatedPrefix[] = "activated.";
constexpr char kDeletedPrefix[] = "deleted.";

// Gives an empty string for a missing key, so callers treat an absent value and an empty one
// alike.
std::string MetaValue(const core::Metadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

// Members in the order given; sources are valid UTF-8 (the bus checks), and
// a bad byte must not cost the event.
std::string EventJson(std::initializer_list<std::pair<const char*, std::string>> members) {
  // ordered_json keeps the order of insertion, where the plain json type would sort the keys. An
  // indent of -1 writes one compact line, and the replace handler puts U+FFFD in place of a bad
  // byte, where the default handler would throw.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  for (const auto& [key, value] : members) body[key] = value;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Outcomes of "created." and "activated." are not checked: an observer that
// misses one loses nothing the control exchange would not tell it.
void PublishEvent(core::MessageBus* bus, const std::string& topic, const std::string& payload) {
  // bus is null until Start has set bus_. Deletions do not come this way:
  // PublishDeletedEventLocked reports a failed publish.
  if (bus != nullptr) (void)bus->Publish(kEventExchange, topic, kModuleName, {}, payload);
}

// In these states a stream takes no more participants or pings, and the monitor passes over it.
bool Terminal(StreamStatus s) { return s == StreamStatus::kClosing || s == StreamStatus::kError; }

}  // namespace

// There is no default label, so a compiler can warn when a new status has no case here. The last
// return serves values outside the enum. The texts go into log fields and into error messages sent
// to callers.
std::string_view StatusText(StreamStatus status) {
  switch (status) {
    case StreamStatus::kPending:
      return "pending";
    case StreamStatus::kListenerReady:
      return "listener_ready";
    case StreamStatus::kDialerReady:
      return "dialer_ready";
    case StreamStatus::kBothReady:
      return "both_ready";
    case StreamStatus::kActive:
      return "active";
    case StreamStatus::kClosing:
      return "closing";
    case StreamStatus::kError:
      return "error";
  }
  return "unknown";
}

// HandleDelete uses this to let core callers remove streams they do not belong to. The first two
// names must match in full; the third is a prefix, so "agent-core:a" passes too.
bool IsCoreSource(std::string_view requester) {
  // "agent-core:" with its colon, so a plugin named "agent-core-x" (whose
  // instances are "agent-core-x.<suffix>") gains nothing.
  return requester == "core" || requester == "agent-core" || requester.starts_with("agent-core:");
}

// settings.clock must not be null, as it is dereferenced here. Members are initialised in the
// order of their declaration, so settings_ has to be declared before clock_, and clock_ before
// timers_.
StreamsController::StreamsController(Settings settings)
    : settings_(settings),
      clock_(*settings_.clock),
      log_(logging::NewModuleLogger(kModuleName)),
      timers_(clock_) {}

// After an explicit Stop this call returns at once, because stopped_ is already set.
StreamsController::~StreamsController() { (void)Stop(); }

std::shared_ptr<StreamsController> NewStreamsControllerModule(Settings settings) {
  return std::make_shared<StreamsController>(settings);
}

// Brings up the control server, the ping subscription, the ping listener and the monitor in that
// order, and returns the wrapped error of the first step that fails.
core::Error StreamsController::Start(const core::Context& ctx, const std::string&,
                                     std::shared_ptr<core::MessageBus> bus,
                                     std::shared_ptr<const core::AgentConfigInterface>,
                                     std::shared_ptr<core::RpcManagerInterface>) {
  if (!bus) return core::Error("message bus cannot be nil");
  // weak_from_this gives an empty pointer unless a shared_ptr owns the object. The control handler
  // captures the weak pointer, so the bus does not keep the controller alive and a request that
  // comes after its end gets an error reply.
  std::weak_ptr<StreamsController> self = weak_from_this();
  if (self.expired()) return core::Error("streams controller must be owned by a shared_ptr");
  {
    // Set before Serve, because a create request can arrive as soon as serving begins and needs
    // the bus to publish its event.
    core::MutexLock lock(mu_);
    bus_ = bus;
  }
  log_.Debug("starting");

  core::Error err = bus->Serve(kControlExchange, [self](const core::RpcRequest& request) {
    // The locked pointer is held for the whole call, so the controller cannot be destroyed while
    // it handles the request.
    if (auto controller = self.lock()) return controller->HandleControlRequest(request);
    core::Error gone("streams controller is gone");
    return core::RpcResult::Fail(gone, {{core::kMetaRpcError, gone.Message()}});
  });
  if (err) return core::Wrapf(err, "failed to start serving control exchange {}", kControlExchange);

  auto socket = bus->Subscribe(kEventExchange, {kPingPrefix});
  if (!socket) {
    return core::Wrapf(socket.error(), "failed to subscribe to ping events ({}{})", kEventExchange,
                       kPingPrefix);
  }
  // No deadline: the stop and the context's end close the socket.
  if (core::Error set = (*socket)->SetRecvDeadline(std::chrono::nanoseconds::zero())) {
    (void)(*socket)->Close();
    return core::Wrap(set, "failed to configure ping subscription socket");
  }

  // Held while the members that Stop closes and joins are filled in, so a Stop on another thread
  // cannot see them half set.
  core::MutexLock life(life_mu_);
  if (core::Error err = StartPingListener(*socket)) {
    return core::Wrap(err, "failed to start the ping listener");
  }
  ping_socket_ = *socket;
  // The end of the context only signals: it asks the monitor to stop and closes the socket.
  // Joining and clearing stay with Stop. The callback has its own copy of the socket pointer and
  // so does not read ping_socket_, which Stop resets.
  ctx_link_.emplace(ctx.StopToken(), std::function<void()>([this, s = *socket] {
                      run_stop_.request_stop();
                      (void)s->Close();
                    }));
  // The ticker's phase is fixed here, not when its task first runs.
  MonoTime origin = clock_.SteadyNow();
  ping_monitor_ =
      core::StartNamedThread("sc-ping-watch", [this, origin] { RunPingMonitor(origin); });
  log_.Debug("streams controller ready");
  return core::Error();
}

// Signals first and joins afterwards: the stop request ends the monitor loop, and closing the
// socket ends the listener's receiving. Both tasks take mu_, so it must not be held while they are
// joined. Holding life_mu_ is fine, since neither task takes it.
core::Error StreamsController::Stop() {
  core::MutexLock life(life_mu_);
  if (stopped_) return core::Error();
  stopped_ = true;
  log_.Info("streams controller stopping");
  run_stop_.request_stop();
  if (ping_socket_) (void)ping_socket_->Close();
  ping_listener_.Stop();
  if (ping_monitor_.joinable()) ping_monitor_.join();
  ctx_link_.reset();
  ping_socket_.reset();
  {
    // Streams are dropped here without deleted events. A creation timeout already waiting for mu_
    // finds no entry afterwards and returns.
    core::MutexLock lock(mu_);
    for (auto& [id, stream] : streams_) {
      if (stream.creation_timer) timers_.Cancel(*stream.creation_timer);
    }
    streams_ = {};
  }
  log_.Info("streams controller stopped");
  return core::Error();
}

// Chooses the handler by method name. A success carries its answer in the reply's metadata, with
// an empty body; a failure carries its message both as the error and under kMetaRpcError.
core::RpcResult StreamsController::HandleControlRequest(const core::RpcRequest& request) {
  log_.Trace("received control request", {{"method", request.method}, {"caller", request.source}});
  core::Result<core::Metadata> result;
  if (request.method == "create") {
    result = HandleCreate(request.source);
  } else if (request.method == "connect_participant") {
    result = HandleConnectParticipant(request.source, request.metadata);
  } else if (request.method == "delete") {
    result = HandleDelete(request.source, request.metadata);
  } else {
    log_.Debug("unknown control method", {{"method", request.method}, {"caller", request.source}});
    result = core::Unexpected(core::Errorf("unknown method topic: {}", request.method));
  }
  if (!result) {
    return core::RpcResult::Fail(result.error(), {{core::kMetaRpcError, result.error().Message()}});
  }
  return core::RpcResult::Ok(std::string(), std::move(*result));
}

// Needs no input but the caller's name. The new stream starts out with a creation timer and
// without participants: the creator too has to call connect_participant to get its role.
core::Result<core::Metadata> StreamsController::HandleCreate(const std::string& source) {
  log_.Trace("handling create request", {{"caller", source}});
  std::string id = core::NewUuid();
  // The address has a UUID of its own, and the create reply holds just the stream id. Each side
  // learns the address when it connects.
  std::string address = "inproc://" + core::NewUuid();
  std::string initiator = source;
  if (initiator.empty()) {
    log_.Debug("create request received with empty source module id");
    // HandleDelete gives an empty source the same name, so a stream created without a source can
    // also be deleted without one.
    initiator = "unknown";
  }
  StreamContext stream;
  stream.stream_id = id;
  stream.initiator_id = initiator;
  stream.inproc_address = address;
  // The callback runs on the queue's task, which the controller outlives.
  stream.creation_timer =
      timers_.Schedule(settings_.creation_timeout, [this, id] { HandleCreationTimeout(id); });
  std::shared_ptr<core::MessageBus> bus;
  {
    // The stream enters the table before its created event goes out, so an observer that connects
    // at once finds it. bus_ is copied under the lock and used after it, which keeps the publish
    // outside mu_.
    core::MutexLock lock(mu_);
    streams_.emplace(id, std::move(stream));
    bus = bus_;
    log_.Debug("stream created",
               {{"stream_id", id}, {"initiator", initiator}, {"address", address}});
  }
  PublishEvent(bus.get(), kCreatedPrefix + id,
               EventJson({{"initiator_id", initiator}, {"stream_id", id}}));
  return core::Metadata{{"stream_id", id}};
}

// Assigns roles by identity: the initiator gets listen and another source gets dial, in whichever
// order they come. The first to join moves the stream from pending to its own ready state and
// starts the half-open time; the second moves it to both ready and tries to activate it. A role is
// given once, so a repeated request fails even when the same module sends it.
core::Result<core::Metadata> StreamsController::HandleConnectParticipant(
    const std::string& source, const core::Metadata& metadata) {
  std::string id = MetaValue(metadata, "stream_id");
  if (id.empty())
    return core::Unexpected(core::Error("missing stream_id in connect request metadata"));
  if (source.empty())
    return core::Unexpected(core::Error("missing participant_id (source) in connect request"));
  log_.Trace("handling connect_participant request internally",
             {{"stream_id", id}, {"participant", source}});

  core::MutexLock lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end())
    return core::Unexpected(core::Errorf("stream context not found: {}", id));
  StreamContext& stream = it->second;
  if (Terminal(stream.status)) {
    return core::Unexpected(
        core::Errorf("stream {} is in terminal state: {}", id, StatusText(stream.status)));
  }
  // One reading serves the ping stamp, the half-open start and the activation check, so the side
  // that joins now has a ping age of zero.
  MonoTime now = clock_.SteadyNow();

  if (source == stream.initiator_id) {
    if (stream.listener_provided) {
      return core::Unexpected(core::Errorf("listener role already provided for stream {}", id));
    }
    if (stream.status != StreamStatus::kPending && stream.status != StreamStatus::kDialerReady) {
      return core::Unexpected(
          core::Errorf("invalid state ({}) for listener connect request on stream {}",
                       StatusText(stream.status), id));
    }
    // The creation timeout covers just the wait for a first participant. From then on
    // half_open_since limits the wait for the second.
    StopCreationTimerLocked(stream);
    stream.listener_provided = true;
    stream.participant1_id = source;
    // Joining counts as a first ping. Without this stamp the monitor could find the listener stale
    // before it had a chance to send one.
    stream.last_listener_ping = now;
    if (stream.status == StreamStatus::kPending) {
      stream.status = StreamStatus::kListenerReady;
      stream.half_open_since = now;
    } else {
      stream.status = StreamStatus::kBothReady;
      stream.half_open_since.reset();
      // This can make the stream active at once, if the dialer's stamp is still fresh. The status
      // logged below is read afterwards and then says "active".
      CheckActivationLocked(stream, now);
    }
    log_.Trace(
        "listener role provided",
        {{"stream_id", id}, {"participant", source}, {"new_status", StatusText(stream.status)}});
    return core::Metadata{{"role", kRoleListen}, {"address", stream.inproc_address}};
  }

  // Reached by sources other than the initiator, so a third module is turned away here once a
  // dialer is set. The steps below mirror the listener's.
  if (stream.dialer_provided) {
    return core::Unexpected(core::Errorf("dialer role already provided for stream {}", id));
  }
  if (stream.status != StreamStatus::kPending && stream.status != StreamStatus::kListenerReady) {
    return core::Unexpected(
        core::Errorf("invalid state ({}) for dialer connect request on stream {}",
                     StatusText(stream.status), id));
  }
  StopCreationTimerLocked(stream);
  stream.dialer_provided = true;
  stream.participant2_id = source;
  stream.last_dialer_ping = now;
  if (stream.status == StreamStatus::kPending) {
    stream.status = StreamStatus::kDialerReady;
    stream.half_open_since = now;
  } else {
    stream.status = StreamStatus::kBothReady;
    stream.half_open_since.reset();
    CheckActivationLocked(stream, now);
  }
  log_.Trace(
      "dialer role provided",
      {{"stream_id", id}, {"participant", source}, {"new_status", StatusText(stream.status)}});
  return core::Metadata{{"role", kRoleDial}, {"address", stream.inproc_address}};
}

// Deleting an id that is not in the table succeeds and publishes nothing, so a caller may repeat
// the request, or come second to a timeout, without getting an error.
core::Result<core::Metadata> StreamsController::HandleDelete(const std::string& source,
                                                             const core::Metadata& metadata) {
  std::string id = MetaValue(metadata, "stream_id");
  if (id.empty())
    return core::Unexpected(core::Error("missing stream_id in delete request metadata"));
  // Naming an empty source also keeps it from matching participant1_id or participant2_id, which
  // stay empty until those roles are taken.
  std::string requester = source.empty() ? "unknown" : source;
  log_.Trace("handling delete request", {{"stream_id", id}, {"caller", requester}});

  core::MutexLock lock(mu_);
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    // A stream id travels in events every subscriber sees; knowing it must
    // not be enough to tear down someone else's stream.
    const StreamContext& stream = it->second;
    bool member = requester == stream.initiator_id || requester == stream.participant1_id ||
                  requester == stream.participant2_id;
    if (!member && !IsCoreSource(requester)) {
      log_.Debug("stream delete refused", {{"stream_id", id}, {"caller", requester}});
      return core::Unexpected(
          core::Errorf("delete refused: {} is neither the initiator nor a participant of stream {}",
                       requester, id));
    }
    // The caller's name becomes part of the published reason: "plugin-a" gives
    // "requested_by_plugin-a".
    DeleteStreamLocked(id, "requested_by_" + requester);
  }
  return core::Metadata{{"status", "deleted"}};
}

// The caller holds mu_. If the callback has already started, it has to wait for that lock, and
// HandleCreationTimeout then returns because the stream is no longer pending.
void StreamsController::StopCreationTimerLocked(StreamContext& stream) {
  if (!stream.creation_timer) return;
  if (timers_.Cancel(*stream.creation_timer)) {
    log_.Trace("cancelled creation timer", {{"stream_id", stream.stream_id}});
  } else {
    log_.Trace("creation timer already fired or stopped", {{"stream_id", stream.stream_id}});
  }
  stream.creation_timer.reset();
}

// The caller holds mu_. Moves a stream from both ready to active when both ping stamps are fresh;
// an age equal to ping_timeout still counts. With a timeout of 30 s, ages of 30 s and 2 s activate
// the stream, while 31 s does not. After a refusal the next accepted ping tries again.
void StreamsController::CheckActivationLocked(StreamContext& stream, MonoTime now) {
  if (stream.status != StreamStatus::kBothReady) return;
  if (now - stream.last_listener_ping > settings_.ping_timeout ||
      now - stream.last_dialer_ping > settings_.ping_timeout) {
    log_.Trace("stream potentially inactive (ping missing), waiting for monitor",
               {{"stream_id", stream.stream_id}});
    return;
  }
  stream.status = StreamStatus::kActive;
  log_.Trace("stream transitioned to active based on pings", {{"stream_id", stream.stream_id}});
  // Published while mu_ is held. Deletion publishes under the same lock, so the activated event is
  // handed to the bus before the stream's deleted event.
  PublishEvent(bus_.get(), kActivatedPrefix + stream.stream_id,
               EventJson({{"inproc_address", stream.inproc_address},
                          {"participant1", stream.participant1_id},
                          {"participant2", stream.participant2_id},
                          {"stream_id", stream.stream_id}}));
}

// The caller holds mu_. stream_id is read again after the erase, so it must not refer to a string
// inside the table entry, such as its key or its stream_id field. An unknown id is ignored without
// an event.
void StreamsController::DeleteStreamLocked(const std::string& stream_id,
                                           const std::string& reason) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  log_.Debug("stream deleted", {{"stream_id", stream_id}, {"reason", reason}});
  if (it->second.creation_timer) {
    timers_.Cancel(*it->second.creation_timer);
    it->second.creation_timer.reset();
  }
  it->second.status = StreamStatus::kClosing;
  streams_.erase(it);
  PublishDeletedEventLocked(stream_id, reason);
}

// Also called for ids that have no table entry, when a ping names one. A failed publish is logged
// and not retried here; a participant that goes on pinging the id brings about another event.
void StreamsController::PublishDeletedEventLocked(const std::string& stream_id,
                                                  const std::string& reason) {
  if (!bus_) return;
  core::Error err = bus_->Publish(kEventExchange, kDeletedPrefix + stream_id, kModuleName, {},
                                  EventJson({{"reason", reason}, {"stream_id", stream_id}}));
  if (err) {
    logging::LogDegradation(
        log_, "stream deletion event not delivered", "deleted event publish failed",
        "participants converge via ping-driven regeneration; inspect bus health if this recurs",
        "failed to publish stream deleted event", err,
        {{"stream_id", stream_id}, {"reason", reason}});
  }
}

void StreamsController::HandleCreationTimeout(const std::string& stream_id) {
  core::MutexLock lock(mu_);
  auto it = streams_.find(stream_id);
  // While this callback waited for mu_, a participant may have joined or the stream may have been
  // deleted. Only a stream that is still pending is timed out.
  if (it == streams_.end() || it->second.status != StreamStatus::kPending) {
    log_.Trace("ignoring late creation timeout", {{"stream_id", stream_id}});
    return;
  }
  it->second.status = StreamStatus::kError;
  // The timer is the one running now. Clearing it keeps DeleteStreamLocked from trying to cancel
  // it.
  it->second.creation_timer.reset();
  log_.Debug("stream listener connection deadline exceeded", {{"stream_id", stream_id}});
  DeleteStreamLocked(stream_id, "creation_timeout");
}

// The callbacks use the plain this pointer, so the listener must end before the controller does.
// Stop, which the destructor calls, sees to that.
core::Error StreamsController::StartPingListener(core::BusSocketPtr socket) {
  log_.Trace("ping listener started");
  return ping_listener_.Start(
      std::move(socket),
      {.on_frame = [this](std::string frame) { ProcessPingMessage(frame); },
       .on_error =
           [this](const core::Error& err) {
             log_.Error("error receiving from ping subscription socket", {logging::Err(err)});
           },
       // Closed by the context's end; or the socket will never deliver again.
       .on_closed = [this] { log_.Trace("ping listener stopped"); }},
      {.task_name = "sc-ping-listen", .clock = &clock_, .error_pause = settings_.recv_error_pause});
}

// Runs for each frame the listener receives. Parsing is finished before mu_ is taken, so malformed
// frames are logged and dropped without holding up control requests.
void StreamsController::ProcessPingMessage(const std::string& frame) {
  auto parts = bus::v1::SplitFrame(frame);
  if (!parts) {
    log_.Debug("ping message rejected: framing separator missing", {{"raw_len", frame.size()}});
    return;
  }
  std::string topic(parts->topic);
  auto envelope = bus::v1::DecodeEnvelope(parts->envelope);
  if (!envelope) {
    log_.Debug("ping event rejected", {logging::Err(envelope.error()), {"topic", topic}});
    return;
  }
  if (!topic.starts_with(kPingPrefix)) {
    log_.Debug("ping event rejected: invalid topic prefix",
               {{"topic", topic}, {"expected_prefix", kPingPrefix}});
    return;
  }
  // sizeof counts the closing null byte, so 5 characters are cut for "ping.". A topic "ping.r.abc"
  // leaves "r.abc", which the first dot splits into role "r" and id "abc"; later dots would stay
  // in the id.
  std::string suffix = topic.substr(sizeof(kPingPrefix) - 1);
  auto dot = suffix.find('.');
  if (dot == std::string::npos) {
    log_.Debug("ping event rejected: invalid topic format",
               {{"topic_suffix", suffix}, {"original_topic", topic}});
    return;
  }
  std::string role = suffix.substr(0, dot);
  std::string id = suffix.substr(dot + 1);
  std::string participant = envelope->source;
  // The envelope's source takes precedence; participant_id from the metadata is read when that is
  // empty.
  if (participant.empty()) participant = MetaValue(envelope->metadata, "participant_id");
  if (participant.empty()) {
    log_.Debug("ping event rejected: participant missing", {{"topic", topic}});
    return;
  }

  core::MutexLock lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // Repeated for every such ping, so a participant that missed the
    // deletion still learns of it and closes its side.
    log_.Trace("regenerating deleted event for untracked stream ping", {{"stream_id", id}});
    PublishDeletedEventLocked(id, "untracked_on_ping");
    return;
  }
  StreamContext& stream = it->second;
  if (Terminal(stream.status)) {
    log_.Trace("ignoring ping for closing/error stream",
               {{"stream_id", id}, {"status", StatusText(stream.status)}});
    return;
  }
  MonoTime now = clock_.SteadyNow();
  // A ping counts only when it comes from the module that holds the named role, so one side cannot
  // keep the other's stamp fresh. An accepted ping also tries activation, which has an effect
  // while the stream is both ready.
  if (role == kRoleDial) {
    if (stream.participant2_id.empty()) {
      log_.Debug("dialer ping ignored before role assignment",
                 {{"stream_id", id}, {"participant", participant}});
    } else if (participant == stream.participant2_id) {
      stream.last_dialer_ping = now;
      CheckActivationLocked(stream, now);
    } else {
      log_.Debug("dialer ping ignored from unexpected participant",
                 {{"stream_id", id}, {"expected", stream.participant2_id}, {"got", participant}});
    }
  } else if (role == kRoleListen) {
    if (stream.participant1_id.empty()) {
      log_.Debug("listener ping ignored before role assignment",
                 {{"stream_id", id}, {"participant", participant}});
    } else if (participant == stream.participant1_id) {
      stream.last_listener_ping = now;
      CheckActivationLocked(stream, now);
    } else {
      log_.Debug("listener ping ignored from unexpected participant",
                 {{"stream_id", id}, {"expected", stream.participant1_id}, {"got", participant}});
    }
  } else {
    log_.Debug("ping event rejected: invalid role",
               {{"stream_id", id}, {"role", role}, {"participant", participant}});
  }
}

// Scans the table once per period until run_stop_ is signalled. monitor_period must be above zero,
// or the loop that moves next forward would never end.
void StreamsController::RunPingMonitor(MonoTime origin) {
  std::stop_token stop = run_stop_.get_token();
  log_.Trace("ping monitor started");
  // A ticker: ticks fall on origin + k * period; ticks missed while a scan
  // ran late are skipped, not queued.
  MonoTime next = origin + std::chrono::duration_cast<MonoTime::duration>(settings_.monitor_period);
  while (!stop.stop_requested()) {
    // The sleep is also given the stop token and may end before next is due, so both conditions
    // are tested again before a scan.
    if (clock_.SteadyNow() < next) {
      clock_.SleepUntil(next, stop);
      continue;
    }
    CheckPingTimeouts();
    MonoTime now = clock_.SteadyNow();
    // With a period of 10 s, a scan due at 10 that ends at 35 moves next over 20 and 30 to 40. The
    // ticks keep their phase and no scans pile up.
    while (next <= now)
      next += std::chrono::duration_cast<MonoTime::duration>(settings_.monitor_period);
  }
  log_.Trace("ping monitor stopped");
}

// Takes one time for the whole walk, so all streams are judged against the same moment. It
// collects the ids and reasons first and deletes them afterwards under the same lock.
void StreamsController::CheckPingTimeouts() {
  core::MutexLock lock(mu_);
  MonoTime now = clock_.SteadyNow();
  std::vector<std::pair<std::string, std::string>> doomed;
  for (auto& [id, stream] : streams_) {
    if (Terminal(stream.status)) continue;
    // A side that has not joined is never stale, and an age equal to ping_timeout is still
    // accepted, as in CheckActivationLocked.
    bool listener_stale =
        stream.listener_provided && now - stream.last_listener_ping > settings_.ping_timeout;
    bool dialer_stale =
        stream.dialer_provided && now - stream.last_dialer_ping > settings_.ping_timeout;
    std::string reason;
    // Stale pings are judged before the half-open limit. A lone listener that went quiet is thus
    // reported as "timeout_ping_listener" even if its half-open time has also run out;
    // "timeout_half_open" is left for a side that keeps pinging without a partner.
    if (listener_stale && dialer_stale) {
      reason = "timeout_ping_both";
    } else if (listener_stale) {
      reason = "timeout_ping_listener";
    } else if (dialer_stale) {
      reason = "timeout_ping_dialer";
    } else if ((stream.status == StreamStatus::kListenerReady ||
                stream.status == StreamStatus::kDialerReady) &&
               stream.half_open_since &&
               now - *stream.half_open_since > settings_.half_open_timeout) {
      // half_open_since is a steady time with no calendar meaning, so the log value is the wall
      // clock minus the time elapsed: at 12:00:40, with 40 s elapsed, it gives 12:00:00.
      auto since = clock_.Now() - std::chrono::duration_cast<core::Clock::WallTime::duration>(
                                      now - *stream.half_open_since);
      log_.Debug(
          "half-open stream deadline exceeded",
          {{"stream_id", id}, {"status", StatusText(stream.status)}, {"half_open_since", since}});
      reason = "timeout_half_open";
    }
    if (!reason.empty()) {
      log_.Debug("stream scheduled for deletion", {{"stream_id", id}, {"reason", reason}});
      doomed.emplace_back(id, std::move(reason));
    }
  }
  // Deleting after the walk keeps the table unchanged while it is walked.
  for (const auto& [id, reason] : doomed) DeleteStreamLocked(id, reason);
}

// Returns a copy, which the caller can read without mu_ but which does not follow later changes to
// the stream.
std::optional<StreamContext> StreamsController::GetStream(const std::string& stream_id) const {
  core::MutexLock lock(mu_);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return std::nullopt;
  return it->second;
}

size_t StreamsController::StreamCount() const {
  core::MutexLock lock(mu_);
  return streams_.size();
}

namespace {

// Creates the module during static initialisation. The factory returns a shared_ptr, as Start
// requires.
modulehost::StaticRegistration registration(NewStreamsControllerModule());

}  // namespace

}  // namespace kelmoria::modules::streams_controller
