/*
 * Waits for a plugin instance to announce on the event exchange that it is ready or has failed to
 * start, and turns the outcome into an error value, empty on success. WaitForPluginReady opens a
 * socket for one instance and hands it to WaitOnSocket, which also suits the wider socket from
 * PreSubscribe. There, a receiving task and a timer task feed one loop through a channel and the
 * shared WaitState. A ready event's payload then goes to LogTopicInterests, which only logs. The
 * destructor joins whatever tasks are left.
 */
#include "modules/plugin_runtime/readiness.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <utility>

#include "bus/saferecv/saferecv.h"
#include "bus/v1/envelope.h"
#include "core/channel.h"
#include "core/wait.h"
#include "jsontext/json.h"
#include "logging/operational.h"
#include "logging/record.h"
#include "plugincontrol/event_sender.h"
#include "plugincontrol/names.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using plugincontrol::kEventExchange;
using plugincontrol::kTopicReadyPrefix;
using plugincontrol::kTopicStartFailedPrefix;

// A short breath between receives that came back empty or failed, so a
// socket that keeps failing cannot spin.
constexpr std::chrono::milliseconds kRetryPause{10};

// One wait's shared flags: the tasks it starts may outlive it briefly.
struct WaitState {
  std::stop_source wake;  // something to look at: a result, the stop, the bound
  std::stop_source done;  // the wait is over: its bound timer ends
  // Set before wake is requested, so whoever sees the wake also sees why. A module stop leaves it
  // false.
  std::atomic<bool> bound_ended{false};
};

// Sleeps at most kRetryPause, less if wake fires, so a stop or the deadline is not held up by a
// retry.
void Pause(const std::shared_ptr<WaitState>& st) {
  core::WaitAny({st->wake.get_token()}, std::chrono::steady_clock::now() + kRetryPause);
}

}  // namespace

const core::Error& ErrPluginSignaledStartFailure() {
  static const core::Error err("plugin signaled start failure");
  return err;
}

// WaitOnSocket returns this very value, unwrapped, when the stop signal is closed.
const core::Error& ErrModuleStopping() {
  static const core::Error err("module stopping");
  return err;
}

ReadinessWaiter::ReadinessWaiter(std::shared_ptr<core::MessageBus> bus, core::Context module_ctx,
                                 core::Signal module_stop, logging::Logger logger, Options options)
    : bus_(std::move(bus)),
      module_ctx_(std::move(module_ctx)),
      module_stop_(std::move(module_stop)),
      logger_(std::move(logger)),
      options_(options) {}

// Joins before the members are destroyed, because a timer task may still be using the clock that
// options_ points to.
ReadinessWaiter::~ReadinessWaiter() { tasks_.JoinAll(); }

// Subscribes to the bare prefixes, so events of other instances arrive too and WaitOnSocket has to
// filter them by topic. The caller must close the socket, for which CloseSocketNonBlocking can be
// used.
core::Result<core::BusSocketPtr> ReadinessWaiter::PreSubscribe() {
  if (!bus_) return core::Unexpected(core::Error("message bus is not initialized"));
  return bus_->Subscribe(kEventExchange, {kTopicReadyPrefix, kTopicStartFailedPrefix});
}

// An Error tests true when it holds a failure, so the inner Close runs only if the task could not
// start. The task keeps its own copy of the pointer, and a null socket is ignored.
void ReadinessWaiter::CloseSocketNonBlocking(core::BusSocketPtr socket) {
  if (!socket) return;
  // With no task to close it aside, the close is made here, which may wait.
  if (tasks_.Spawn("rt-ready-close", [socket](std::stop_token) { (void)socket->Close(); })) {
    (void)socket->Close();
  }
}

core::Error ReadinessWaiter::WaitForPluginReady(const std::string& instance_id) {
  const std::string ready_topic = kTopicReadyPrefix + instance_id;
  const std::string failed_topic = kTopicStartFailedPrefix + instance_id;
  logger_.Debug(
      "waiting for plugin ready signal",
      {{"instance_id", instance_id}, {"ready_topic", ready_topic}, {"failed_topic", failed_topic}});
  // A missing bus is made into a failed result, so both failures are logged and wrapped in one
  // place.
  auto socket = bus_ ? bus_->Subscribe(kEventExchange, {ready_topic, failed_topic})
                     : core::Result<core::BusSocketPtr>(
                           core::Unexpected(core::Error("message bus is not initialized")));
  if (!socket) {
    logger_.Error("failed to subscribe to plugin events",
                  {{"instance_id", instance_id}, logging::Err(socket.error())});
    return core::Wrap(socket.error(), "failed to subscribe to plugin events");
  }
  // The socket is closed whatever the outcome. A receiving task may still hold a copy of the
  // pointer, so merely dropping ours would not close it.
  core::Error err = WaitOnSocket(*socket, instance_id);
  (void)(*socket)->Close();
  return err;
}

core::Error ReadinessWaiter::WaitOnSocket(const core::BusSocketPtr& socket,
                                          const std::string& instance_id) {
  const std::string ready_topic = kTopicReadyPrefix + instance_id;
  const std::string failed_topic = kTopicStartFailedPrefix + instance_id;
  core::Clock& clock = *options_.clock;
  // Fixed once for the whole wait: with a 30 s timeout, an unrelated event at 29 s leaves 1 s, not
  // another 30.
  const core::Clock::MonoTime deadline = clock.SteadyNow() + options_.timeout;

  if (core::Error err = socket->SetRecvDeadline(std::chrono::nanoseconds::zero())) {
    logger_.Error("failed to set recv deadline", {{"instance_id", instance_id}, logging::Err(err)});
    return core::Wrap(err, "failed to set recv deadline");
  }

  auto st = std::make_shared<WaitState>();
  // A stop_callback runs at once if the stop was already requested, so a wait begun during
  // shutdown still wakes.
  std::stop_callback on_stop(module_stop_.Token(), [st] { st->wake.request_stop(); });
  std::stop_callback on_ctx(module_ctx_.StopToken(), [st] {
    st->bound_ended = true;
    st->wake.request_stop();
  });
  if (core::Error err =
          tasks_.Spawn("rt-ready-bound", [st, &clock, deadline](std::stop_token group_stop) {
            // Ties the task group's stop to done, so the sleep has a single token to watch.
            std::stop_callback leave(group_stop, [st] { st->done.request_stop(); });
            if (clock.SleepUntil(deadline, st->done.get_token())) {
              st->bound_ended = true;
              st->wake.request_stop();
            }
          })) {
    logger_.Error("failed to wait for plugin ready",
                  {{"instance_id", instance_id}, logging::Err(err)});
    return core::Wrap(err, "failed to wait for plugin ready");
  }
  // Ends the timer on each return below. Otherwise a plugin ready after 2 s of a 30 s timeout
  // would leave the task sleeping for 28 s more.
  struct EndTimer {
    std::shared_ptr<WaitState> st;
    ~EndTimer() { st->done.request_stop(); }
  } end_timer{st};

  // One slot: the receiving task never blocks on it, whoever still listens.
  core::Channel<core::Result<std::string>> results(1);
  // True while a receive is in flight, so there is never a second one on the socket. It is cleared
  // once a result is taken.
  bool receiving = false;
  while (true) {
    if (!receiving) {
      if (core::Error err = tasks_.Spawn("rt-ready-recv", [socket, results](std::stop_token) {
            results.TrySend(saferecv::Recv(*socket));
          })) {
        logger_.Error("failed to wait for plugin ready",
                      {{"instance_id", instance_id}, logging::Err(err)});
        return core::Wrap(err, "failed to wait for plugin ready");
      }
      receiving = true;
    }
    std::optional<core::Result<std::string>> got = results.Recv(st->wake.get_token());
    if (!got) {
      // No result means wake fired. The stop is checked first, so it wins when the deadline passes
      // at the same moment; the deadline and an ended module context share the path below.
      if (module_stop_.IsClosed()) {
        logger_.Debug("module stopping, aborting wait for plugin ready");
        return ErrModuleStopping();
      }
      logger_.Error("timeout waiting for plugin ready signal",
                    {{"instance_id", instance_id}, {"timeout", options_.timeout}});
      return core::Errorf("timeout waiting for plugin {} to become ready", instance_id);
    }
    receiving = false;
    if (!*got) {
      const core::Error& err = got->error();
      // An empty receive does not end the wait; only the timer decides when time is up.
      if (err.Is(core::ErrRecvTimeout())) {
        Pause(st);
        continue;
      }
      // A closed socket can deliver nothing more, and after the bound has ended a retry is
      // pointless.
      if (err.Is(core::ErrSocketClosed()) || st->bound_ended) {
        logger_.Debug("readiness wait interrupted");
        return core::Error("interrupted while waiting for plugin ready");
      }
      // Other errors are retried until the deadline; the 10 ms pause keeps this to about 100 log
      // lines a second.
      logger_.Error("error receiving plugin event",
                    {{"instance_id", instance_id}, logging::Err(err)});
      Pause(st);
      continue;
    }
    std::string_view frame = **got;
    // These views point into got, so they hold only for this pass of the loop. A frame that does
    // not split is taken whole as the topic, with an empty envelope.
    std::string_view topic = frame, rest;
    if (auto parts = bus::v1::SplitFrame(frame)) {
      topic = parts->topic;
      rest = parts->envelope;
    }
    // The match must be exact, since a prefix subscription for an instance "web-1" would also
    // bring in "web-10".
    if (topic != ready_topic && topic != failed_topic) continue;  // another instance's
    // An envelope that does not decode was not published through the bus,
    // which encodes whatever a plugin sends: it came from inside the agent.
    core::Result<bus::v1::Envelope> envelope = bus::v1::DecodeEnvelope(rest);
    // A disbelieved announcement is dropped and the wait goes on, so it can neither complete nor
    // fail the start.
    if (envelope && !plugincontrol::BelieveAnnouncement(logger_, topic, envelope->source)) continue;
    if (topic == ready_topic) {
      logger_.Debug("received ready signal from plugin");
      std::string payload;
      if (envelope) {
        payload = std::move(envelope->payload);
      } else {
        // The topic alone proves readiness, so a bad envelope costs only the details: payload
        // stays empty and the wait still succeeds.
        logging::LogDegradation(
            logger_, "plugin readiness details unavailable", "readiness event envelope is invalid",
            "inspect the plugin readiness publisher", "failed to parse plugin readiness event",
            envelope.error(), {{"instance_id", instance_id}});
      }
      LogTopicInterests(logger_, instance_id, payload);
      // Gets the same deadline, not a fresh timeout: ready at 12 s of 30 leaves it 18 s.
      if (options_.await_reachable) options_.await_reachable(instance_id, deadline);
      return core::Error();
    }
    logger_.Error("plugin signaled start failure", {{"instance_id", instance_id}});
    // Carries the shared error as its cause, so callers can tell a reported failure from a
    // timeout.
    return core::Error(fmt::format("plugin {} failed to start", instance_id),
                       ErrPluginSignaledStartFailure());
  }
}

// Decodes the whole payload before logging any interest, so one malformed entry drops the list
// instead of logging part of it. Failures end in a debug line and do not reach the caller.
void LogTopicInterests(const logging::Logger& logger, const std::string& instance_id,
                       std::string_view payload) {
  if (payload.empty()) {
    logger.Debug("ready event has no payload", {{"instance_id", instance_id}});
    return;
  }
  struct Interest {
    std::string exchange, topic, mode;
  };
  std::string plugin_name;
  // Keeps a missing or null list apart from an empty one: "[]" is logged with a handler_count of
  // 0, while no list is logged as no interests.
  std::optional<std::vector<Interest>> interests;
  bool decoded = false;
  try {
    // A plugin's text: the list is copied below, once per level it nests.
    if (!jsontext::NestingWithin(payload)) throw std::invalid_argument("payload nests too deeply");
    auto j = nlohmann::json::parse(payload);
    auto text = [](const nlohmann::json& obj, const char* key) {
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) return std::string();
      return it->get<std::string>();  // throws on another type: not our payload
    };
    if (j.is_object()) {
      // The results are discarded; the calls are made for their type check, so a payload with
      // "message": 5 throws and is rejected.
      text(j, "plugin_instance_id");
      text(j, "message");
      plugin_name = text(j, "plugin_name");
      if (auto it = j.find("topic_interests"); it != j.end() && !it->is_null()) {
        interests.emplace();
        // Throws if the value is not an array, which the catch below treats like any other bad
        // payload.
        for (const auto& e : it->get<std::vector<nlohmann::json>>()) {
          if (!e.is_object()) throw std::invalid_argument("topic interest is not an object");
          interests->push_back({text(e, "exchange"), text(e, "topic"), text(e, "mode")});
        }
      }
      decoded = true;
    }
  } catch (const std::exception&) {
    decoded = false;
  }
  if (!decoded) {
    logger.Debug("ready payload is not json, skipping topic interest parsing");
    return;
  }
  if (!interests) {
    logger.Debug("plugin registered no topic interests");
    return;
  }
  logger.Info("plugin registered message handlers",
              {{"instance_id", instance_id},
               {"plugin_name", plugin_name},
               {"handler_count", static_cast<int64_t>(interests->size())}});
  for (size_t i = 0; i < interests->size(); ++i) {
    const auto& t = (*interests)[i];
    logger.Debug("topic interest", {{"instance_id", instance_id},
                                    {"index", static_cast<int64_t>(i)},
                                    {"exchange", t.exchange},
                                    {"topic", t.topic},
                                    {"mode", t.mode}});
  }
}

}  // namespace kelmoria::modules::plugin_runtime
