// The receive loop every plugin manager listener runs: one subscription
// whose receives wait with no deadline, and one action per message (whose
// content is not read). The context's end closes the socket, which ends the
// receive under way.
//
// Open() subscribes on the caller's task, so a message published right
// after the module's Start returns is not lost; Run() then loops on the
// listener's own task until the context ends or the socket is closed, and
// closes the socket on the way out. One task per listener; Close() may
// come from any task.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_EVENT_LISTENER_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_EVENT_LISTENER_H_

#include <functional>
#include <string>
#include <vector>

#include "core/bus_socket.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "logging/logger.h"

namespace kelmoria::modules::plugin_manager {

struct ListenerSpec {
  std::string exchange;
  std::vector<std::string> topics;  // prefixes
  // ERROR lines (attribute `error`).
  std::string subscribe_error;
  std::string configure_error;
  std::string receive_error;
  // DEBUG lines; empty: none.
  std::string subscribed;     // once subscribed
  std::string socket_closed;  // the socket reported "object closed"
  std::string shutting_down;  // the context ended
};

class EventListener {
 public:
  EventListener(ListenerSpec spec, logging::Logger log, core::Clock& clock = core::RealClock());
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Subscribes and clears the receive deadline, logging the listener's own
  // error line on failure (then Run returns at once).
  bool Open(core::MessageBus& bus);
  // `on_message` for each message, until `ctx` ends or Close.
  void Run(const core::Context& ctx, const std::function<void()>& on_message);
  // Ends a Run that waits in a receive; idempotent.
  void Close();

 private:
  const ListenerSpec spec_;
  const logging::Logger log_;
  core::Clock& clock_;
  core::Mutex mu_;
  core::BusSocketPtr socket_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_EVENT_LISTENER_H_
