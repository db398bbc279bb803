/*
 * Forwards the messages of each subscribed bus topic to the plugin's receive queue, with one
 * receive at a time per subscription. A completed nng receive, or a reader task for a socket of
 * another make, puts an event into inbox_; a single pump task decodes it, sends it on the queue
 * and then starts the next receive. Receives wait until Attach has supplied the queue. Under mu_,
 * live_ holds the current subscription of each exchange and topic, while all_ also holds ended
 * ones whose resources are not yet freed. An ended subscription passes through reap_ to the pump,
 * which frees it outside the lock. Stop is final, whereas Add and Attach can follow EndAll.
 */
#include "gateway/subscriptions.h"

#include <fmt/format.h>
#include <nng/nng.h>

#include <utility>

#include "bus/saferecv/saferecv.h"
#include "bus/v1/envelope.h"
#include "bus/v1/socket.h"
#include "core/thread_name.h"
#include "logging/operational.h"
#include "plugin/plugin.pb.h"

namespace kelmoria::gateway {

namespace v1 = ::plugin::v1;

// One subscription. Its address is the key in all_ and the argument of its nng completions, so the
// object has to outlive its last completion: all_ keeps it until the pump takes it out, and the
// pump's own reference keeps it until Free has returned.
struct Subscriptions::Sub {
  Subscriptions* owner = nullptr;
  std::string exchange;
  std::string topic;
  core::BusSocketPtr socket;
  // The socket when this process's bus made it: read by completions.
  bus::v1::NngSocket* nng = nullptr;
  // Its one receive; freed only once no receive is under way (Free).
  nng_aio* aio = nullptr;
  // Its receive deadline could not be cleared: recorded, never read.
  bool inactive = false;
  // Requested when the subscription ends; ends a wait for queue room.
  std::stop_source ended;
};

Subscriptions::Subscriptions(Options options, logging::Logger logger, PluginBounds& bounds,
                             Counters& counters, core::TaskGroup& tasks)
    : options_(std::move(options)),
      logger_(std::move(logger)),
      bounds_(bounds),
      counters_(counters),
      tasks_(tasks) {}

Subscriptions::~Subscriptions() {
  Stop();
  // The pump and the readers are joined by now; what they left is freed
  // here. A completion still running finds nothing recorded.
  std::vector<std::shared_ptr<Sub>> left;
  {
    // The records move to a local list because Free must not run under mu_.
    core::MutexLock lock(mu_);
    for (auto& [ptr, tracked] : all_) left.push_back(tracked.sub);
    all_.clear();
    inbox_.clear();
    reap_.clear();
    paused_.clear();
  }
  Free(left);
}

// Takes a place under the open-subscription bound before the caller opens a socket. For a topic
// that is already live the lease is empty, as a replacement keeps the old one's lease. The lock is
// released before the answer is used, so Add checks again.
core::Result<PluginBounds::Lease> Subscriptions::Reserve(const std::string& exchange,
                                                         const std::string& topic,
                                                         std::string_view plugin_name) {
  {
    core::MutexLock lock(mu_);
    if (live_.count({exchange, topic}) > 0) return PluginBounds::Lease();
  }
  return bounds_.Acquire(Bound::kOpenSubscriptions, 1, plugin_name);
}

// Takes over the socket: each failure closes it and frees the aio. The new subscription is
// prepared without the lock, then checked and recorded in one hold of mu_. After Stop the socket
// is closed and no error is returned.
core::Error Subscriptions::Add(const std::string& exchange, const std::string& topic,
                               core::BusSocketPtr socket, PluginBounds::Lease lease,
                               std::string_view plugin_name, bool* replaced) {
  *replaced = false;
  auto sub = std::make_shared<Sub>();
  sub->owner = this;
  sub->exchange = exchange;
  sub->topic = topic;
  sub->socket = socket;
  // Null for a socket of another make, which has no aio and is read by a task of its own
  // (ReadForeign).
  sub->nng = dynamic_cast<bus::v1::NngSocket*>(socket.get());
  // Called with mu_ released, as closing a socket and freeing an aio can both wait for completions
  // that need the lock.
  auto fail = [&](core::Error err) {
    (void)socket->Close();
    Free({sub});
    return err;
  };
  if (sub->nng != nullptr) {
    if (int rv = nng_aio_alloc(&sub->aio, &Subscriptions::OnReceived, sub.get()); rv != 0) {
      sub->aio = nullptr;
      return fail(core::Wrap(bus::v1::FromNng(rv), "subscription receive could not be prepared"));
    }
    // Deadlines are never nng's (bus/v1/socket.h says why); none is needed.
    nng_aio_set_timeout(sub->aio, NNG_DURATION_INFINITE);
  }
  if (core::Error err = socket->SetRecvDeadline(std::chrono::nanoseconds(0))) {
    logging::LogDegradation(
        logger_, "subscription message handler not started",
        "subscription socket receive deadline could not be configured",
        "subscription is inactive; restart the plugin after inspecting message bus health",
        "subscription message handler configuration failure details", err,
        {{"exchange", exchange}, {"topic", topic}});
    // The subscription is still recorded and Add still succeeds, so it is listed and can be
    // removed or replaced, but MarkReceivingLocked refuses to start it.
    sub->inactive = true;
  }

  std::shared_ptr<Sub> old;
  bool start = false;
  bool attached = false;
  {
    core::MutexLock lock(mu_);
    if (stopped_) {
      lock.Unlock();
      return fail(core::Error());
    }
    auto it = live_.find({exchange, topic});
    // Covers a Remove between Reserve and here: Reserve saw the topic live and gave an empty
    // lease, then the entry went away together with its lease. Without this the new subscription
    // would not count against the bound.
    if (it == live_.end() && !lease) {
      auto taken = bounds_.Acquire(Bound::kOpenSubscriptions, 1, plugin_name);
      if (!taken) {
        lock.Unlock();
        return fail(taken.error());
      }
      lease = std::move(*taken);
    }
    // Started by the first Add that gets this far. The flag is set after Spawn has succeeded, so a
    // failed attempt is repeated by the next Add.
    if (!pump_started_) {
      if (core::Error err =
              tasks_.Spawn(core::ThreadName("gw-fwd", core::InstanceTag(options_.plugin_id)),
                           [this](std::stop_token stop) { RunPump(std::move(stop)); })) {
        lock.Unlock();
        return fail(core::Wrap(err, "no task to forward subscription messages"));
      }
      pump_started_ = true;
    }
    // Spawned in the same hold of mu_ that records the subscription below. The reader's first act
    // is to take mu_ and look itself up in all_; if it could run before the entry exists, it would
    // leave at once.
    if (sub->nng == nullptr) {
      if (core::Error err =
              tasks_.Spawn(core::ThreadName("gw-sub", core::InstanceTag(options_.plugin_id)),
                           [this, sub](std::stop_token stop) { ReadForeign(sub, stop); })) {
        lock.Unlock();
        return fail(core::Wrap(err, "no task to read the subscription"));
      }
    }
    // A replacement swaps the subscription inside the existing entry and so keeps its lease: the
    // number of open subscriptions does not change.
    if (it != live_.end()) {
      old = it->second.sub;
      EndLocked(old);
      it->second.sub = sub;
      *replaced = true;
    } else {
      live_.emplace(Key{exchange, topic}, Live{sub, std::move(lease)});
    }
    // The entry has to exist before a receive starts, because Deliver drops the event of a
    // subscription it does not find here.
    Tracked& tracked = all_[sub.get()];
    tracked.sub = sub;
    attached = queue_.has_value();
    // With no queue yet, the subscription stays idle and Attach starts it later.
    if (attached) start = MarkReceivingLocked(tracked);
  }
  // Closed once the new one is recorded: no frame of the old socket can
  // follow the replacement's.
  if (old) (void)old->socket->Close();
  logger_.Trace("beginning to forward messages for", {{"exchange", exchange}, {"topic", topic}});
  // Outside the lock, as StartReceive can call Deliver, which takes mu_ itself.
  if (start) StartReceive(sub.get());
  if (attached) {
    logger_.Trace("receive stream ready, beginning to forward messages",
                  {{"exchange", exchange}, {"topic", topic}});
  }
  return core::Error();
}

// Ends the subscription under the lock and closes the socket after releasing it; the close aborts
// a receive under way, and the pump then frees the aio. A socket that was already closed is not
// reported as an error.
Subscriptions::Removal Subscriptions::Remove(const std::string& exchange,
                                             const std::string& topic) {
  std::shared_ptr<Sub> sub;
  {
    core::MutexLock lock(mu_);
    auto it = live_.find({exchange, topic});
    if (it == live_.end()) return {};
    sub = it->second.sub;
    EndLocked(sub);
    live_.erase(it);
  }
  Removal removal;
  removal.found = true;
  core::Error err = sub->socket->Close();
  if (err && !err.Is(core::ErrSocketClosed())) removal.close_error = err;
  return removal;
}

std::vector<std::string> Subscriptions::Topics() const {
  core::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(live_.size());
  for (const auto& [key, live] : live_)
    out.push_back(fmt::format("exchange='{}' topic='{}'", key.first, key.second));
  return out;
}

size_t Subscriptions::Count() const {
  core::MutexLock lock(mu_);
  return live_.size();
}

// Sets the queue and starts the idle subscriptions. One that is receiving, being handled or paused
// is passed over, as it would otherwise get a second receive on the same aio; it picks up the new
// queue when Handle next reads queue_.
void Subscriptions::Attach(Queue queue) {
  std::vector<Sub*> starts;
  std::vector<Sub*> attached;
  {
    core::MutexLock lock(mu_);
    queue_ = std::move(queue);
    for (auto& [key, live] : live_) {
      auto it = all_.find(live.sub.get());
      if (it == all_.end() || it->second.state != State::kIdle) continue;
      // True asks for a StartReceive after the lock is released. A reader task has been woken
      // instead, and an inactive subscription is not started.
      if (MarkReceivingLocked(it->second)) starts.push_back(live.sub.get());
      attached.push_back(live.sub.get());
    }
  }
  // A subscription being started cannot be freed: only an ended one with
  // no receive under way is.
  for (Sub* sub : starts) StartReceive(sub);
  if (logger_.Enabled(logging::kLevelTrace)) {
    for (Sub* sub : attached) {
      logger_.Trace("receive stream ready, beginning to forward messages",
                    {{"exchange", sub->exchange}, {"topic", sub->topic}});
    }
  }
}

// Clearing live_ also gives back the leases held in it. The sockets are left open and returned, so
// that the caller closes them without holding mu_.
std::vector<std::shared_ptr<Subscriptions::Sub>> Subscriptions::EndAllLocked() {
  queue_.reset();
  std::vector<std::shared_ptr<Sub>> ended;
  ended.reserve(live_.size());
  for (auto& [key, live] : live_) {
    EndLocked(live.sub);
    ended.push_back(live.sub);
  }
  live_.clear();
  return ended;
}

// Ends the current subscriptions but leaves stopped_ alone, so new ones can be added and a new
// queue attached. The pump keeps running for them.
void Subscriptions::EndAll(std::string_view plugin_name) {
  std::vector<std::shared_ptr<Sub>> ended;
  {
    core::MutexLock lock(mu_);
    ended = EndAllLocked();
  }
  const std::string name(plugin_name);
  logger_.Debug("stopping",
                {{"plugin_name", name}, {"active_subscription_listeners", ended.size()}});
  for (const auto& sub : ended) {
    logger_.Debug("cleaning up subscription",
                  {{"plugin_name", name}, {"exchange", sub->exchange}, {"topic", sub->topic}});
    core::Error err = sub->socket->Close();
    if (err && !err.Is(core::ErrSocketClosed())) {
      logger_.Error("error closing subscription handler", {{"plugin_name", name},
                                                           {"exchange", sub->exchange},
                                                           {"topic", sub->topic},
                                                           logging::Err(err)});
    }
  }
}

// Like EndAll but final and without logging: once stopped_ is set, Add closes the socket it is
// given. A second call finds live_ empty and closes nothing.
void Subscriptions::Stop() {
  std::vector<std::shared_ptr<Sub>> ended;
  {
    core::MutexLock lock(mu_);
    stopped_ = true;
    ended = EndAllLocked();
  }
  for (const auto& sub : ended) (void)sub->socket->Close();
}

// Marks a subscription as ended and decides who hands it to reap_. An idle one, or one with a
// reader task, goes there now. An nng one that is receiving or being handled goes there from
// AfterHandlingLocked, because its aio is still in use or its event still queued. The caller takes
// it out of live_, or replaces it there, and closes the socket.
void Subscriptions::EndLocked(const std::shared_ptr<Sub>& sub) {
  // Also wakes the pump if it is waiting in SendFor for queue room on behalf of this subscription.
  sub->ended.request_stop();
  auto it = all_.find(sub.get());
  if (it == all_.end()) return;
  if (sub->nng == nullptr) {
    // Its reader leaves on its own; it holds no aio.
    foreign_.NotifyAll();
  } else if (it->second.state != State::kIdle) {
    // The pump frees it once its receive (aborted by the socket's close)
    // or its last result has come through.
    return;
  }
  reap_.push_back(sub);
  work_.NotifyOne();
}

// Moves a subscription to receiving and returns true when the caller has to call StartReceive
// after releasing mu_. For a reader task the state change and the wake-up are enough, so the
// result is false. An ended or inactive one keeps its state.
bool Subscriptions::MarkReceivingLocked(Tracked& tracked) {
  Sub* sub = tracked.sub.get();
  if (sub->inactive || sub->ended.stop_requested()) return false;
  tracked.state = State::kReceiving;
  tracked.started = true;
  if (sub->nng != nullptr) return true;
  foreign_.NotifyAll();
  return false;
}

// Call without mu_ and with the state already set to receiving. If the socket refuses to start, no
// completion will come, so a closed event is delivered in its place; otherwise the state would
// stay at receiving and the pump could not free the subscription.
void Subscriptions::StartReceive(Sub* sub) {
  if (sub->nng->Start([sub](nng_socket raw) { nng_recv_aio(raw, sub->aio); })) return;
  Event event;
  event.kind = Event::Kind::kClosed;
  event.sub = sub;
  Deliver(std::move(event));
}

void Subscriptions::OnReceived(void* arg) {
  Sub* sub = static_cast<Sub*>(arg);
  Event event;
  event.sub = sub;
  // Taken before the frame is copied or queued, so time spent in inbox_ counts against the enqueue
  // deadline.
  event.arrived = std::chrono::steady_clock::now();
  const int rv = nng_aio_result(sub->aio);
  // Received all the same when the receive failed with it.
  nng_msg* msg = bus::v1::TakeReceived(sub->aio);
  if (msg != nullptr) {
    // An exception must not unwind into nng, which is C code calling this function. It becomes a
    // fault event, and that ends the subscription.
    try {
      event.frame = bus::v1::TakeText(msg);
      event.kind = Event::Kind::kFrame;
    } catch (...) {
      event.kind = Event::Kind::kFault;
      event.error = saferecv::ErrRecvPanic();
    }
  } else if (rv == NNG_ECLOSED || rv == NNG_ECANCELED) {
    event.kind = Event::Kind::kClosed;
  } else {
    event.kind = Event::Kind::kError;
    event.error = bus::v1::FromNng(rv, bus::v1::NngOp::kRecv);
  }
  // Nothing of the subscription is touched after this: the pump may handle the event at once and
  // go on to free it.
  sub->owner->Deliver(std::move(event));
}

// Passes an event to the pump. The state becomes handling, which keeps Attach from starting
// another receive and EndLocked from freeing the aio before the pump has dealt with the event.
void Subscriptions::Deliver(Event event) {
  {
    core::MutexLock lock(mu_);
    auto it = all_.find(event.sub);
    if (it == all_.end()) return;
    it->second.state = State::kHandling;
    inbox_.push_back(std::move(event));
  }
  work_.NotifyOne();
}

// The counterpart of the nng completion for other sockets: waits for the state receiving, reads
// one frame and delivers it. Deliver changes the state to handling, so the loop waits until the
// pump asks for the next. The task's own reference keeps the subscription alive even after the
// pump has dropped it from all_.
void Subscriptions::ReadForeign(const std::shared_ptr<Sub>& sub, std::stop_token stop) {
  while (true) {
    {
      core::MutexLock lock(mu_);
      foreign_.Wait(lock, stop, [&] {
        mu_.AssertHeld();
        auto it = all_.find(sub.get());
        return it == all_.end() || sub->ended.stop_requested() ||
               it->second.state == State::kReceiving;
      });
      if (stop.stop_requested() || sub->ended.stop_requested() || all_.count(sub.get()) == 0)
        return;
    }
    core::Result<std::string> got = saferecv::Recv(*sub->socket);
    Event event;
    event.sub = sub.get();
    event.arrived = std::chrono::steady_clock::now();
    if (got) {
      event.kind = Event::Kind::kFrame;
      event.frame = std::move(*got);
    } else if (got.error().Is(core::ErrRecvTimeout())) {
      // No event is delivered, so the state is still receiving and the loop reads again after
      // checking whether the subscription has ended.
      continue;
    } else if (got.error().Is(core::ErrSocketClosed())) {
      event.kind = Event::Kind::kClosed;
    } else if (got.error().Is(saferecv::ErrRecvPanic())) {
      event.kind = Event::Kind::kFault;
      event.error = got.error();
    } else {
      event.kind = Event::Kind::kError;
      event.error = got.error();
    }
    Deliver(std::move(event));
  }
}

// Must run without mu_: nng_aio_free waits for a running completion, and that completion takes mu_
// in Deliver, so holding it would deadlock. The pointer is cleared, which makes a second call on
// the same subscription harmless.
void Subscriptions::Free(const std::vector<std::shared_ptr<Sub>>& subs) {
  for (const auto& sub : subs) {
    if (sub->aio == nullptr) continue;
    // Waits for a completion that is running; none is started any more.
    nng_aio_free(sub->aio);
    sub->aio = nullptr;
  }
}

// Each turn does one kind of work: free ended subscriptions, else resume those whose pause is
// over, else handle one event. Whenever the lock was released for the first two, the loop starts
// over, because new work may have come in meanwhile.
void Subscriptions::RunPump(std::stop_token stop) {
  core::MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    // Once stopped, it leaves when every subscription has been freed.
    auto ready = [&] {
      mu_.AssertHeld();
      return !inbox_.empty() || !reap_.empty() || (stopped_ && all_.empty()) ||
             (!paused_.empty() && paused_.begin()->first <= std::chrono::steady_clock::now());
    };
    if (paused_.empty()) {
      work_.Wait(lock, stop, ready);
    } else {
      // paused_ is ordered by time, so its first entry is the next one due and bounds the wait.
      work_.WaitUntil(lock, paused_.begin()->first, ready, stop);
    }
    // A stopped task leaves at once and what remains is freed by the destructor. After Stop alone,
    // it goes on until all_ and reap_ are empty.
    if (stop.stop_requested() || (stopped_ && all_.empty() && reap_.empty())) break;

    if (!reap_.empty()) {
      std::vector<std::shared_ptr<Sub>> gone = std::move(reap_);
      reap_.clear();
      std::vector<bool> started;
      // Removes each trace of the subscription before it is freed. Events and pauses refer to it
      // by address, and a later subscription could be allocated at the same one and be taken for
      // it.
      for (const auto& sub : gone) {
        auto it = all_.find(sub.get());
        started.push_back(it != all_.end() && it->second.started);
        all_.erase(sub.get());
        std::erase_if(inbox_, [&](const Event& e) { return e.sub == sub.get(); });
        std::erase_if(paused_, [&](const auto& p) { return p.second == sub.get(); });
      }
      lock.Unlock();
      // `gone` still holds the references here, so a completion that is just finishing has a valid
      // object to work on.
      Free(gone);
      if (logger_.Enabled(logging::kLevelTrace)) {
        for (size_t i = 0; i < gone.size(); ++i) {
          const std::string& ex = gone[i]->exchange;
          const std::string& topic = gone[i]->topic;
          if (!started[i]) {
            logger_.Trace("forwarder cancelled while waiting for receive stream",
                          {{"exchange", ex}, {"topic", topic}});
          }
          logger_.Trace("forwarder stopped for", {{"exchange", ex}, {"topic", topic}});
        }
      }
      lock.Lock();
      continue;
    }

    std::vector<Sub*> starts;
    const auto now = std::chrono::steady_clock::now();
    while (!paused_.empty() && paused_.begin()->first <= now) {
      Sub* sub = paused_.begin()->second;
      paused_.erase(paused_.begin());
      auto it = all_.find(sub);
      if (it == all_.end()) continue;
      // Goes through the same decision as a handled event, so a subscription that ended during its
      // pause is handed to reap_ here instead of being started.
      if (AfterHandlingLocked(it->second.sub, Next::kReceive)) starts.push_back(sub);
    }
    if (!starts.empty()) {
      lock.Unlock();
      for (Sub* sub : starts) StartReceive(sub);
      lock.Lock();
      continue;
    }

    if (inbox_.empty()) continue;
    Event event = std::move(inbox_.front());
    inbox_.pop_front();
    auto it = all_.find(event.sub);
    if (it == all_.end()) continue;
    // Keeps the subscription alive while Handle works without the lock.
    std::shared_ptr<Sub> sub = it->second.sub;
    lock.Unlock();
    // Can block until the enqueue deadline when the queue is full. As there is one pump, events of
    // the other subscriptions wait in inbox_ meanwhile.
    const Next next = Handle(sub, std::move(event));
    lock.Lock();
    if (AfterHandlingLocked(sub, next)) {
      lock.Unlock();
      StartReceive(sub.get());
      lock.Lock();
    }
  }
}

// Carries out what Handle decided and returns true when the caller has to call StartReceive
// outside the lock.
bool Subscriptions::AfterHandlingLocked(const std::shared_ptr<Sub>& sub, Next next) {
  auto it = all_.find(sub.get());
  if (it == all_.end()) return false;
  Tracked& tracked = it->second;
  // Looked at before `next`, since the subscription may have ended while Handle ran without the
  // lock. EndLocked saw it being handled and left it, so it is handed over for freeing here.
  if (sub->ended.stop_requested()) {
    tracked.state = State::kIdle;
    // One of another make was handed over when it ended.
    if (sub->nng != nullptr) reap_.push_back(sub);
    return false;
  }
  switch (next) {
    case Next::kReceive:
      return MarkReceivingLocked(tracked);
    case Next::kPause:
      // The state stays at handling during the pause, so Attach does not start it early and
      // EndLocked leaves its freeing to the pump.
      paused_.emplace(std::chrono::steady_clock::now() + options_.error_pause, sub.get());
      return false;
    case Next::kIdle:
      tracked.state = State::kIdle;
      return false;
  }
  return false;
}

// Runs on the pump without mu_ and turns one event into the next step: receive again, pause, or go
// idle. A dropped message is counted by its cause; a malformed one or one that met a full queue
// does not stop the subscription.
Subscriptions::Next Subscriptions::Handle(const std::shared_ptr<Sub>& sub, Event event) {
  const std::string& exchange = sub->exchange;
  const std::string& topic = sub->topic;
  switch (event.kind) {
    case Event::Kind::kClosed:
      logger_.Trace("forwarder warning: socket closed or context cancelled",
                    {{"exchange", exchange}, {"topic", topic}});
      return Next::kIdle;
    case Event::Kind::kError:
      if (sub->ended.stop_requested()) return Next::kIdle;
      logger_.Error("forwarder receive error",
                    {{"exchange", exchange}, {"topic", topic}, logging::Err(event.error)});
      // Without a pause, a socket that fails at once each time would keep the pump busy and fill
      // the log.
      return Next::kPause;
    case Event::Kind::kFault: {
      logging::LogDegradation(logger_, "subscription socket faulted",
                              "message bus receive operation panicked and was recovered",
                              "subscription is being torn down; reconnect the plugin to restore it",
                              "subscription socket failure details", event.error,
                              {{"exchange", exchange}, {"topic", topic}});
      {
        // The topic may have been removed or replaced since the event was queued, so the entry is
        // erased only if it still names this subscription. Erasing it also gives back the lease.
        core::MutexLock lock(mu_);
        auto it = live_.find({exchange, topic});
        if (it != live_.end() && it->second.sub == sub) {
          EndLocked(sub);
          live_.erase(it);
        }
      }
      (void)sub->socket->Close();
      return Next::kIdle;
    }
    case Event::Kind::kFrame:
      break;
  }

  std::optional<bus::v1::FrameParts> parts = bus::v1::SplitFrame(event.frame);
  if (!parts) {
    uint64_t total = ++counters_.malformed;
    logger_.Warn("dropping malformed bus message (no newline separator)",
                 {{"reason", "message bus payload did not contain the required topic separator"},
                  {"action", "message was discarded; correct the publishing component envelope"},
                  {"exchange", exchange},
                  {"topic", topic},
                  {"dropped_malformed_total", total}});
    return Next::kReceive;
  }
  core::Result<bus::v1::Envelope> envelope = bus::v1::DecodeEnvelope(parts->envelope);
  if (!envelope) {
    uint64_t total = ++counters_.malformed;
    logger_.Error("dropping bus message with unparseable envelope",
                  {{"exchange", exchange},
                   {"topic", std::string(parts->topic)},
                   {"dropped_malformed_total", total},
                   logging::Err(envelope.error())});
    return Next::kReceive;
  }
  auto built = std::make_shared<v1::BusMessage>();
  // The topic is the one the frame carried; the exchange below comes from the subscription.
  built->set_topic(std::string(parts->topic));
  built->set_payload(std::move(envelope->payload));
  built->set_source(std::move(envelope->source));
  built->set_timestamp(envelope->timestamp);
  for (auto& [key, value] : envelope->metadata)
    (*built->mutable_metadata())[key] = std::move(value);
  built->set_exchange(exchange);
  const Message msg = std::move(built);

  std::optional<Queue> queue;
  bool ended = false;
  {
    core::MutexLock lock(mu_);
    // The teardown ends every subscription in the same hold of the lock
    // that detaches its queue: a subscription of the old stream never
    // hands its last message to the next one.
    ended = sub->ended.stop_requested();
    // The queue is copied so that the wait for room can run without holding mu_.
    if (!ended) queue = queue_;
  }
  if (ended) {
    uint64_t total = ++counters_.cancelled;
    logger_.Debug("bus message discarded during forwarder teardown",
                  {{"exchange", exchange}, {"topic", topic}, {"dropped_cancelled_total", total}});
    return Next::kIdle;
  }
  if (!queue) {
    uint64_t total = ++counters_.nilchan;
    logger_.Debug(
        "bus message discarded during receive stream teardown",
        {{"exchange", exchange}, {"topic", msg->topic()}, {"dropped_nilchan_total", total}});
    return Next::kIdle;
  }
  // Tried once without waiting, so a message whose deadline passed while it lay in inbox_ still
  // gets through if there is room.
  core::ChanStatus st = queue->TrySend(msg);
  if (st == core::ChanStatus::kTimeout) {
    // The deadline counts from the arrival: with a deadline of 10s and 4s already spent in inbox_,
    // SendFor waits at most 6s. With nothing left, the status stays kTimeout and the message is
    // dropped below.
    const auto left = event.arrived + options_.enqueue_deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds::zero())
      st = queue->SendFor(msg, left, sub->ended.get_token());
  }
  if (st == core::ChanStatus::kOk) return Next::kReceive;
  if (st == core::ChanStatus::kTimeout) {
    uint64_t total = ++counters_.full;
    logger_.Warn(
        "dropping bus message: receive channel full past wedge-aligned deadline (safety net; "
        "wedge reset normally "
        "fires first \u2014 watch dropped_cancelled)",
        {{"reason", "plugin receive channel remained full beyond the delivery deadline"},
         {"action", "message was discarded; inspect plugin receive throughput and wedge resets"},
         {"exchange", exchange},
         {"topic", topic},
         {"send_deadline", options_.enqueue_deadline},
         {"dropped_full_total", total}});
    return Next::kReceive;
  }
  // The subscription ended (kStopped) or the stream's teardown closed the
  // queue (kClosed).
  uint64_t total = ++counters_.cancelled;
  logger_.Debug("bus message discarded during forwarder teardown",
                {{"exchange", exchange}, {"topic", topic}, {"dropped_cancelled_total", total}});
  // For an ended subscription the pump goes on to free it; otherwise it stays idle until the next
  // Attach.
  return Next::kIdle;
}

}  // namespace kelmoria::gateway
