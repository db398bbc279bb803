/*
 * Takes frames off a bus subscription, limits the rate of each source and passes what it accepts
 * to a backend as requests. HandleFrame, the listener's callback, decodes and decides without
 * waiting for a reply: a frame must get past the token bucket, the size limits and the slot check
 * before StartForwardTask gives it a thread, where ForwardToBackend blocks on the request. Thread
 * handles stay in forward_tasks_ until the next accepted signal or Stop joins them. CleanupLoop
 * meanwhile removes idle buckets, sharing tokens_ with the receive path under mu_. Stop keeps the
 * slots it takes, so it ends forwarding for good.
 */
#include "modules/signal_relay/signal_relay.h"

#include <utility>

#include "bus/saferecv/saferecv.h"
#include "core/thread_name.h"
#include "logging/operational.h"
#include "modulehost/registry.h"
#include "signal_relay/signal.pb.h"

namespace kelmoria::modules::signal_relay {

// clock_ refers to the clock settings_ points at, which must not be null and must outlive the
// module. The initialisation relies on settings_ being declared before clock_.
SignalRelayModule::SignalRelayModule(Settings settings)
    : settings_(settings), clock_(*settings_.clock), log_(logging::NewModuleLogger(kModuleName)) {}

// The threads capture `this`, so they have to end while the members still exist. After an explicit
// Stop this call returns at once.
SignalRelayModule::~SignalRelayModule() { (void)Stop(); }

core::Error SignalRelayModule::Start(const core::Context&, const std::string&,
                                     std::shared_ptr<core::MessageBus> bus,
                                     std::shared_ptr<const core::AgentConfigInterface>,
                                     std::shared_ptr<core::RpcManagerInterface>) {
  if (!bus) return core::Error("message bus cannot be nil");
  core::MutexLock life(life_mu_);
  // Set before relay_ starts, because a frame may arrive and be forwarded before Start returns.
  bus_ = bus;
  // One empty prefix: every topic of the exchange.
  auto socket = bus->Subscribe(kSignalExchange, {""});
  if (!socket) return core::Wrapf(socket.error(), "subscribe to {}", kSignalExchange);
  // No deadline: Stop closes the socket, which ends the receive under way.
  if (core::Error err = (*socket)->SetRecvDeadline(std::chrono::nanoseconds::zero())) {
    (void)(*socket)->Close();
    return core::Wrap(err, "configure signal subscription socket");
  }
  socket_ = *socket;
  if (core::Error err = relay_.Start(*socket,
                                     {.on_frame = [this](std::string frame) { HandleFrame(frame); },
                                      .on_error =
                                          [this](const core::Error& err) {
                                            log_.Debug("signal receive failed; retrying",
                                                       {logging::Err(err)});
                                          }},
                                     {.task_name = "sig-relay",
                                      .clock = &clock_,
                                      .error_pause = settings_.recv_error_pause})) {
    socket_.reset();
    return core::Wrap(err, "configure signal subscription socket");
  }
  // Read here rather than in the new thread, so the clean-up schedule counts from Start however
  // late that thread first runs.
  MonoTime origin = clock_.SteadyNow();
  cleanup_loop_ = core::StartNamedThread(
      "sig-cleanup", [this, origin](std::stop_token stop) { CleanupLoop(stop, origin); });
  log_.Debug("signal relay started");
  return core::Error();
}

core::Error SignalRelayModule::Stop() {
  core::MutexLock life(life_mu_);
  // The slots taken below are never given back, so a second pass would wait for them forever.
  if (stopped_) return core::Error();
  stopped_ = true;
  log_.Info("signal relay stopping");
  cleanup_loop_.request_stop();
  // socket_ is null if Start never ran or failed. The close comes before relay_.Stop() because a
  // receive without a deadline would not end by itself.
  if (socket_) (void)socket_->Close();
  relay_.Stop();
  if (cleanup_loop_.joinable()) cleanup_loop_.join();
  // Holding every slot means no forward is running and none can start.
  for (int i = 0; i < kMaxInFlight; ++i) slots_.acquire();
  // Handles are moved out under the lock and joined after it is released. finished_ is emptied
  // too, since its ids now belong to threads in `tasks`.
  std::map<uint64_t, std::jthread> tasks;
  {
    core::MutexLock lock(tasks_mu_);
    tasks.swap(forward_tasks_);
    finished_.clear();
  }
  tasks.clear();  // joins threads that have already given their slot back
  log_.Info("signal relay stopped");
  return core::Error();
}

void SignalRelayModule::HandleFrame(const std::string& frame) {
  auto parts = bus::v1::SplitFrame(frame);
  if (!parts) {
    log_.Trace("signal dropped: malformed bus frame", {{"raw_len", frame.size()}});
    return;
  }
  // An own copy, because the topic moves into a forward thread that can outlive the frame.
  std::string topic(parts->topic);
  auto envelope = bus::v1::DecodeEnvelope(parts->envelope);
  if (!envelope) {
    log_.Debug("signal message rejected", {logging::Err(envelope.error()), {"topic", topic}});
    return;
  }
  // Senders without a name share the one bucket "unknown". The envelope itself is unchanged, so
  // the backend still gets the empty source.
  const std::string source = envelope->source.empty() ? "unknown" : envelope->source;
  if (!AllowSignal(source)) {
    LogRateLimitDrop(source, topic);
    return;
  }
  // The token spent above stays spent for the drops below.
  if (envelope->payload.size() > kMaxPayloadBytes) {
    log_.Debug("signal dropped: payload exceeds limit", {{"source", source},
                                                         {"topic", topic},
                                                         {"size", envelope->payload.size()},
                                                         {"max", kMaxPayloadBytes}});
    return;
  }
  if (envelope->metadata.size() > kMaxMetadataEntries) {
    log_.Debug("signal dropped: too many metadata keys", {{"source", source},
                                                          {"topic", topic},
                                                          {"count", envelope->metadata.size()},
                                                          {"max", kMaxMetadataEntries}});
    return;
  }
  log_.Trace("signal received for relay",
             {{"topic", topic}, {"source", source}, {"payload_size", envelope->payload.size()}});
  // Does not wait, so a slow backend cannot hold up receiving. From here the slot belongs to the
  // forward thread, which releases it as its last step.
  if (!slots_.try_acquire()) {
    log_.Trace("signal dropped: relay at capacity", {{"topic", topic}, {"source", source}});
    return;
  }
  StartForwardTask(std::move(topic), std::move(*envelope));
}

// Refills by elapsed time, then takes one token. Of 11 signals sent at once by a new source, 10
// pass and the 11th finds 0 tokens; 0.1 s later 10 * 0.1 = 1 token is back and one more passes.
bool SignalRelayModule::AllowSignal(const std::string& source) {
  core::MutexLock lock(mu_);
  MonoTime now = clock_.SteadyNow();
  auto it = tokens_.find(source);
  if (it == tokens_.end()) {
    // Only new sources are refused here; those with a bucket carry on. Room appears once
    // CleanupLoop erases an idle one.
    if (tokens_.size() >= kMaxSources) {
      log_.Debug("signal dropped: too many distinct sources",
                 {{"source", source}, {"count", tokens_.size()}, {"max", kMaxSources}});
      return false;
    }
    TokenBucket fresh;
    fresh.last_fill = now;
    fresh.last_seen = now;
    it = tokens_.emplace(source, fresh).first;
  }
  TokenBucket& bucket = it->second;
  double elapsed = std::chrono::duration<double>(now - bucket.last_fill).count();
  bucket.tokens += kRefillPerSecond * elapsed;
  if (bucket.tokens > kBucketCapacity) bucket.tokens = kBucketCapacity;
  // Both times move on refusals too: the fraction earned so far stays in tokens, and a source that
  // keeps sending over its limit keeps its bucket instead of getting a full new one.
  bucket.last_fill = now;
  bucket.last_seen = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void SignalRelayModule::LogRateLimitDrop(const std::string& source, const std::string& topic) {
  {
    core::MutexLock lock(mu_);
    auto it = tokens_.find(source);
    if (it == tokens_.end()) return;  // refused by the source cap, logged there
    MonoTime now = clock_.SteadyNow();
    TokenBucket& bucket = it->second;
    // The throttle is per source, and a source's first drop is logged because last_drop_log is
    // still empty.
    if (bucket.last_drop_log && now - *bucket.last_drop_log < settings_.drop_log_interval) return;
    bucket.last_drop_log = now;
  }
  log_.Trace("signal rate-limited", {{"source", source}, {"topic", topic}});
}

void SignalRelayModule::CleanupLoop(std::stop_token stop, MonoTime origin) {
  auto period = std::chrono::duration_cast<MonoTime::duration>(settings_.cleanup_period);
  MonoTime next = origin + period;
  while (!stop.stop_requested()) {
    MonoTime now = clock_.SteadyNow();
    if (now < next) {
      // Goes back to the top afterwards, so stop and the time are checked again before anything is
      // erased.
      clock_.SleepUntil(next, stop);
      continue;
    }
    {
      core::MutexLock lock(mu_);
      // With the default timings an erased bucket would have refilled long ago, so a returning
      // source gains nothing from a new one. The test is strict: a source last seen exactly 300 s
      // ago stays until the next pass.
      std::erase_if(tokens_, [&](const auto& entry) {
        return now - entry.second.last_seen > settings_.bucket_idle;
      });
    }
    while (next <= now) next += period;
  }
}

void SignalRelayModule::StartForwardTask(std::string topic, bus::v1::Envelope envelope) {
  // Called before the lock below, as it takes tasks_mu_ itself. Ids are recorded before slots are
  // released, so every earlier holder of a free slot is joined here and the map holds at most
  // kMaxInFlight threads after the insert.
  JoinFinishedTasks();
  // Held across the insert: a forward that ends at once must wait to record its id until its
  // handle is in the map.
  core::MutexLock lock(tasks_mu_);
  uint64_t id = next_task_id_++;
  forward_tasks_.emplace(
      id, std::jthread([this, id, topic = std::move(topic), envelope = std::move(envelope)] {
        core::SetCurrentThreadName("sig-forward");
        ForwardToBackend(topic, envelope);
        {
          core::MutexLock done(tasks_mu_);
          finished_.push_back(id);
        }
        slots_.release();
      }));
}

void SignalRelayModule::JoinFinishedTasks() {
  std::vector<std::jthread> done;
  {
    core::MutexLock lock(tasks_mu_);
    for (uint64_t id : finished_) {
      auto node = forward_tasks_.extract(id);
      if (!node.empty()) done.push_back(std::move(node.mapped()));
    }
    finished_.clear();
  }
  // `done` joins here, outside the lock the tasks take on their way out.
}

// Runs on a forward thread and holds its slot until the request ends. If every request takes the
// full 2 s time-out, 32 slots let about 16 signals per second through and the rest are dropped.
void SignalRelayModule::ForwardToBackend(const std::string& topic,
                                         const bus::v1::Envelope& envelope) {
  ::kelmoria::v1::SignalRelayRequest request;
  request.set_topic(topic);
  request.set_source(envelope.source);
  request.set_payload(envelope.payload);
  for (const auto& [key, value] : envelope.metadata) (*request.mutable_metadata())[key] = value;
  request.set_timestamp_ms(static_cast<int64_t>(envelope.timestamp));
  std::string encoded;
  if (!request.SerializeToString(&encoded)) return;

  core::RpcResult reply = bus_->Request(kBackendExchange, kRelayMethod, kModuleName, {}, encoded,
                                        settings_.forward_timeout);
  if (!reply.error) return;
  if (ShouldWarnForwardFailure()) {
    logging::LogDegradation(
        log_, "signal delivery degraded", "backend relay is unavailable or slow",
        "verify api gateway and backend connectivity", "signal relay forward failed", reply.error,
        {{"topic", topic}, {"source", envelope.source}});
  } else {
    log_.Trace("signal relay forward failed",
               {{"topic", topic}, {"source", envelope.source}, logging::Err(reply.error)});
  }
}

// One window for all sources, tested and set under one lock, so of several forwards failing
// together one warns and the others log at trace level. With 30 s, a warning at 0 silences a
// failure at 10 s but not one at 30 s. Successes do not reset it.
bool SignalRelayModule::ShouldWarnForwardFailure() {
  core::MutexLock lock(mu_);
  MonoTime now = clock_.SteadyNow();
  if (last_forward_fail_log_ && now - *last_forward_fail_log_ < settings_.forward_warn_interval)
    return false;
  last_forward_fail_log_ = now;
  return true;
}

namespace {

// Constructed with default Settings during static initialisation, so the constructor must not
// depend on anything main sets up. Threads begin only in Start.
modulehost::StaticRegistration registration(std::make_shared<SignalRelayModule>());

}  // namespace

}  // namespace kelmoria::modules::signal_relay
