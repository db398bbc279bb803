// The readiness wait of the modules that need the "database" plugin: a
// subscription to "plugin.v1.event" with the topic prefix "ready.database"
// and a bus listener that hands the callback every frame whose topic is
// the readiness of an instance of "database" itself ("ready.database."
// and the instance part), announced by that instance or by the agent
// (plugincontrol/event_sender.h). The prefix also matches other plugins,
// such as "database-tools", whose frames are dropped, as are those that
// another plugin published. A quiet subscription holds no
// thread: the listener's task runs only while frames are handled. The
// context's end and Stop close the socket, which ends the listening; any
// other receive error is logged and retried after a 1 s pause.
//
// Start and Stop are called from the owner's task; the callback runs on the
// listener's task, one frame after the other.
#ifndef KELMORIA_MODULES_COMMON_DATABASE_READY_H_
#define KELMORIA_MODULES_COMMON_DATABASE_READY_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "bus/v1/listener.h"
#include "core/bus_socket.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "logging/logger.h"

namespace kelmoria::modules {

inline constexpr char kDatabasePlugin[] = "database";
inline constexpr std::chrono::seconds kReadyErrorPause{1};

// The subscription's topic prefix: "ready.database".
std::string DatabaseReadyPrefix();

// Whether `topic` announces the readiness of an instance of "database".
bool IsDatabaseReadyTopic(std::string_view topic);

class DatabaseReadyListener {
 public:
  using Callback = std::function<void(const std::string& frame)>;

  // Receive errors are logged through `logger`; the pause after one runs
  // on `clock`.
  explicit DatabaseReadyListener(logging::Logger logger, core::Clock& clock = core::RealClock());
  ~DatabaseReadyListener() { Stop(); }
  DatabaseReadyListener(const DatabaseReadyListener&) = delete;
  DatabaseReadyListener& operator=(const DatabaseReadyListener&) = delete;

  // Subscribes (the subscription exists when this returns) and starts the
  // listener, which runs until `ctx` is done or Stop. Errors: "failed to
  // subscribe to database ready event: <cause>", "failed to configure ready
  // subscription socket: <cause>". Its task is named `thread_name`.
  core::Error Start(const core::Context& ctx, core::MessageBus& bus, Callback callback,
                    std::string thread_name = "db-ready");
  // Closes the socket and waits for a running callback; idempotent.
  void Stop();

 private:
  const logging::Logger logger_;
  core::Clock& clock_;
  std::unique_ptr<bus::v1::Listener> listener_;  // one per Start
};

}  // namespace kelmoria::modules

#endif  // KELMORIA_MODULES_COMMON_DATABASE_READY_H_
