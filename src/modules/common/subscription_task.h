// A bus subscription and the one task that receives from it. Receives wait
// with no deadline, so a quiet exchange costs the task no wake-ups; Stop
// asks the task to stop, closes the socket so that the receive under way
// returns at once (with core::ErrSocketClosed()), and joins the task. Open,
// Run and Stop are called from the owner's task.
#ifndef KELMORIA_MODULES_COMMON_SUBSCRIPTION_TASK_H_
#define KELMORIA_MODULES_COMMON_SUBSCRIPTION_TASK_H_

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/bus_socket.h"
#include "core/error.h"

namespace kelmoria::modules {

class SubscriptionTask {
 public:
  SubscriptionTask() = default;
  ~SubscriptionTask() { Stop(); }
  SubscriptionTask(const SubscriptionTask&) = delete;
  SubscriptionTask& operator=(const SubscriptionTask&) = delete;

  // Keeps `sub`, whose receives wait with no deadline. When that cannot be
  // set the socket is closed, not kept, and the error returned.
  core::Error Open(core::BusSocketPtr sub);
  // Starts the task, named `thread_name`: `body` with the task's stop token
  // and the socket. `also_stop` stopping closes the socket too, which ends
  // a receive under way as Stop does.
  void Run(std::string thread_name, std::function<void(std::stop_token, core::BusSocket&)> body,
           std::stop_token also_stop = {});
  // Ends the task and closes the subscription; idempotent.
  void Stop();

 private:
  core::BusSocketPtr sub_;
  std::jthread task_;
};

}  // namespace kelmoria::modules

#endif  // KELMORIA_MODULES_COMMON_SUBSCRIPTION_TASK_H_
