// The listener every plugin manager listener is: one subscription and one
// action per message (whose content is not read), run on a bus listener,
// so a quiet subscription holds no thread. The context's end closes the
// socket, which ends the listening.
//
// Open() subscribes on the caller's task, so a message published right
// after the module's Start returns is not lost; Run() then starts the
// listening, which goes on until the context ends, the socket is closed or
// Close(). The actions run one after the other on the listener's task.
// Open, Run and Close come from the owner's tasks, never from an action.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_EVENT_LISTENER_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_EVENT_LISTENER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/v1/listener.h"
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
  // Starts `on_message` for each message, until `ctx` ends or Close, on a
  // task named `task_name`; returns at once.
  void Run(const core::Context& ctx, std::function<void()> on_message, std::string task_name);
  // Ends the listening and waits for an action under way; idempotent.
  void Close();

 private:
  const ListenerSpec spec_;
  const logging::Logger log_;
  core::Clock& clock_;
  // The end's DEBUG line, said once by whoever sees the end first.
  void SayEnded(const core::Context& ctx);

  core::Mutex mu_;
  core::BusSocketPtr socket_ KELMORIA_GUARDED_BY(mu_);
  std::unique_ptr<bus::v1::Listener> listener_ KELMORIA_GUARDED_BY(mu_);
  core::Context ctx_ KELMORIA_GUARDED_BY(mu_);  // Run's
  bool ended_said_ KELMORIA_GUARDED_BY(mu_) = false;
  bool closed_ KELMORIA_GUARDED_BY(mu_) = false;
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_EVENT_LISTENER_H_
