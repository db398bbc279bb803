/*
 * Bridges the configuration-sync engine to the core message bus. Subscribe opens a socket and
 * starts a task running Receive, where a frame is decoded, checked against the optional source
 * filter and handed to the callback; a frame that fails either step goes to Reject and the loop
 * carries on. Subscribe and Close share the socket list, the task list and the stopped flag under
 * one mutex. Close raises the stop, closes the sockets, then joins the tasks, in that order. The
 * store client built at the end bypasses the bridge and sends its requests straight to the bus.
 */
#include "configbridge/core_bus.h"

#include <utility>

#include "bus/saferecv/saferecv.h"
#include "bus/v1/envelope.h"
#include "core/thread_name.h"
#include "logging/operational.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::configbridge {

core::Result<BusMessage> DecodeBusMessage(std::string_view frame) {
  auto parts = bus::v1::SplitFrame(frame);
  if (!parts)
    return core::Unexpected(
        core::Errorf("malformed bus frame (len={}, no topic separator)", frame.size()));
  auto envelope = bus::v1::DecodeEnvelope(parts->envelope);
  if (!envelope) return core::Unexpected(core::Wrap(envelope.error(), "decode bus envelope"));
  // The result owns its strings, so it stays valid after the frame is gone.
  return BusMessage{std::string(parts->topic), std::move(envelope->payload),
                    std::move(envelope->source)};
}

CoreBus::CoreBus(core::MessageBus& bus, std::string source, const logging::Logger& logger,
                 Options options)
    : bus_(bus),
      source_(std::move(source)),
      logger_(logger.With({logging::Attr("subsystem", "configbridge")})),
      options_(std::move(options)) {}

// Without Close the jthread destructors would join tasks still blocked in a receive that has no
// deadline.
CoreBus::~CoreBus() { Close(); }

core::Error CoreBus::Publish(const std::string& exchange, const std::string& topic,
                             std::string_view payload, const Headers& headers) {
  return bus_.Publish(exchange, topic, source_, core::Metadata(headers.begin(), headers.end()),
                      payload);
}

core::Error CoreBus::Subscribe(const std::string& exchange, const std::string& topic,
                               Callback callback) {
  {
    // Refuses early, before a socket is opened. The lock is dropped for the bus calls, so the flag
    // has to be read again before registering.
    core::MutexLock lock(mu_);
    if (stopped_) return core::Error("configbridge bus is closed");
  }
  auto socket = bus_.Subscribe(exchange, {topic});
  if (!socket) return core::Wrapf(socket.error(), "subscribe {}/{}", exchange, topic);
  // With no deadline the task sleeps in Recv until a frame comes or Close closes the socket. The
  // socket is not in the list yet, so a failure here has to close it on the spot.
  if (auto err = (*socket)->SetRecvDeadline(std::chrono::nanoseconds::zero())) {
    (void)(*socket)->Close();
    return core::Wrapf(err, "configure {}/{} subscription socket", exchange, topic);
  }
  core::MutexLock lock(mu_);
  // A Close that ran while the lock was released has already taken the
  // socket list: this subscription must not outlive it.
  if (stopped_) {
    (void)(*socket)->Close();
    return core::Error("configbridge bus is closed");
  }
  // Socket and task are added under the same lock as the check above, so Close takes both or
  // neither.
  sockets_.push_back(*socket);
  tasks_.emplace_back(
      [this, exchange, socket = *socket, callback = std::move(callback)](std::stop_token) {
        core::SetCurrentThreadName(core::ThreadName("cfgb", exchange));
        // The jthread's own token is ignored; tasks watch the shared stop_, which Close raises
        // once for all of them.
        Receive(stop_.get_token(), exchange, socket, callback);
      });
  return {};
}

void CoreBus::Receive(std::stop_token stop, std::string exchange, core::BusSocketPtr socket,
                      Callback callback) {
  while (!stop.stop_requested()) {
    auto frame = saferecv::Recv(*socket, *options_.clock);
    if (!frame) {
      // An error caused by Close is the normal end of the task and is not logged. Other errors are
      // logged and the same socket is tried again.
      if (stop.stop_requested() || frame.error().Is(core::ErrSocketClosed())) return;
      logger_.Error("configbridge receive error",
                    {{"exchange", exchange}, logging::Err(frame.error())});
      // The pause keeps a socket that fails repeatedly from spinning and flooding the log.
      options_.clock->SleepFor(kReceiveErrorPause, stop);
      continue;
    }
    auto message = DecodeBusMessage(*frame);
    if (!message) {
      Reject(exchange, "received message did not match the configuration bridge envelope",
             "message was discarded; correct the publishing module payload",
             "configuration bus message decode failure details", message.error());
      continue;
    }
    if (options_.accept_source && !options_.accept_source(message->source)) {
      Reject(exchange, "publisher is not allowed to send configuration on this exchange",
             "message was discarded; only the backend gateway plugin may publish configuration",
             "configuration bus message source refusal details",
             core::Errorf("message from source {:?} on topic {:?} refused", message->source,
                          message->topic));
      continue;
    }
    callback(message->topic, message->payload);
  }
}

void CoreBus::Reject(const std::string& exchange, std::string_view reason, std::string_view action,
                     std::string_view detail, const core::Error& err) {
  logging::LogDegradation(logger_, "configuration bus message rejected", reason, action, detail,
                          err, {{"exchange", exchange}});
}

void CoreBus::Close() {
  std::vector<core::BusSocketPtr> sockets;
  std::vector<std::jthread> tasks;
  {
    core::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Raised before the sockets are closed, so a receive that fails because of the closing already
    // finds the stop set.
    stop_.request_stop();
    sockets.swap(sockets_);
    tasks.swap(tasks_);
  }
  for (auto& socket : sockets) (void)socket->Close();
  // Joined with the lock released: a callback still running may call Subscribe, which needs mu_,
  // and a join under the lock would then deadlock.
  for (auto& task : tasks) task.join();
}

std::unique_ptr<CoreBus> NewCoreBus(core::MessageBus& bus, std::string source,
                                    const logging::Logger& logger, CoreBus::Options options) {
  return std::make_unique<CoreBus>(bus, std::move(source), logger, std::move(options));
}

std::function<bool(std::string_view)> FromPluginInstances(std::string plugin_name) {
  return [name = std::move(plugin_name)](std::string_view source) {
    return pluginidentity::BelongsTo(source, name);
  };
}

std::shared_ptr<sdk::ConfigStore> NewDBStore(core::MessageBus& bus, std::string caller_name) {
  return sdk::NewConfigStoreWithCaller([&bus, caller = std::move(caller_name)](
                                           const std::string& method,
                                           const std::string& body) -> core::Result<std::string> {
    auto reply = bus.Request(sdk::kConfigStoreExchange, method, caller, {}, body, kStoreTimeout);
    if (reply.error) return core::Unexpected(reply.error);
    return std::move(reply.payload);
  });
}

}  // namespace kelmoria::configbridge
