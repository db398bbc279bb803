// A bus subscription with its receive task: subscribe (the subscription
// exists when Start returns), then hand every frame to a callback until
// Stop. Receives wait with no deadline; Stop closes the socket, which ends
// the receive under way. Start and Stop are called from one task; the
// callback runs on the listener's own task.
#ifndef KELMORIA_MODULES_COMMON_TOPIC_LISTENER_H_
#define KELMORIA_MODULES_COMMON_TOPIC_LISTENER_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/v1/envelope.h"
#include "core/bus_socket.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "modules/common/subscription_task.h"

namespace kelmoria::modules {

// One published frame, split and decoded.
using BusEvent = bus::v1::Published;

// Splits and decodes a frame; false when it has no newline or the envelope
// does not decode.
bool DecodeFrame(const std::string& frame, BusEvent* out);

class TopicListener {
 public:
  using Callback = std::function<void(const BusEvent&)>;

  TopicListener() = default;
  ~TopicListener() { Stop(); }
  TopicListener(const TopicListener&) = delete;
  TopicListener& operator=(const TopicListener&) = delete;

  core::Error Start(core::MessageBus& bus, const std::string& exchange,
                    const std::vector<std::string>& topics, Callback callback);
  // Ends the task and closes the subscription; idempotent.
  void Stop();

 private:
  SubscriptionTask task_;
};

}  // namespace kelmoria::modules

#endif  // KELMORIA_MODULES_COMMON_TOPIC_LISTENER_H_
