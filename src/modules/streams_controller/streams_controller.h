// StreamsController: the built-in module "agent-core:streams-controller",
// broker of point-to-point data streams between two participants.
//
// It serves "stream.v1.control" ("create", "connect_participant",
// "delete") straight on the bus, hands the listen role of a stream to its
// creator and the dial role to the first other identity, follows both
// sides' pings on "stream.v1.event", publishes "created.", "activated." and
// "deleted." events there, and deletes streams that nobody joins, that stay
// half joined, that fall silent or that a participant (or the core) asks to
// delete. It carries no stream data: the participants meet on a pair socket
// at the stream's private in-process address.
//
// Ownership: the controller owns the stream table. It must itself be owned
// by a shared_ptr (NewStreamsControllerModule): the bus's handler holds only
// a weak reference, so a controller that is gone answers with an error.
// The control exchange stays served after Stop (until the bus closes), and
// creation timers keep running until the controller is destroyed.
// Thread safety: every public method may be called from any task.
#ifndef KELMORIA_MODULES_STREAMS_CONTROLLER_STREAMS_CONTROLLER_H_
#define KELMORIA_MODULES_STREAMS_CONTROLLER_STREAMS_CONTROLLER_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bus/v1/listener.h"
#include "core/bus_socket.h"
#include "core/clock.h"
#include "core/module.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/timer_queue.h"
#include "logging/logger.h"

namespace kelmoria::modules::streams_controller {

inline constexpr char kModuleName[] = "agent-core:streams-controller";
inline constexpr char kControlExchange[] = "stream.v1.control";
inline constexpr char kEventExchange[] = "stream.v1.event";
inline constexpr char kRoleListen[] = "listen";
inline constexpr char kRoleDial[] = "dial";

enum class StreamStatus {
  kPending,
  kListenerReady,
  kDialerReady,
  kBothReady,
  kActive,
  kClosing,
  kError
};
// "pending", "listener_ready", "dialer_ready", "both_ready", "active",
// "closing", "error".
std::string_view StatusText(StreamStatus status);

// One brokered stream. Ping times are readings of the controller's
// monotonic clock; a role's hand-out counts as its first ping.
struct StreamContext {
  std::string stream_id;       // random UUID, canonical lower-case text
  std::string initiator_id;    // the creator, "unknown" for an empty source
  std::string inproc_address;  // "inproc://" + an independent UUID
  bool listener_provided = false;
  bool dialer_provided = false;
  std::string participant1_id;  // holder of the listen role (the initiator)
  std::string participant2_id;  // holder of the dial role
  core::Clock::MonoTime last_listener_ping{};
  core::Clock::MonoTime last_dialer_ping{};
  StreamStatus status = StreamStatus::kPending;
  std::optional<core::TimerQueue::Id> creation_timer;
  std::optional<core::Clock::MonoTime> half_open_since;
};

// The time limits, fixed in production; tests shorten them or drive them
// with a fake clock.
struct Settings {
  core::Clock* clock = &core::RealClock();
  std::chrono::nanoseconds creation_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds ping_timeout = std::chrono::seconds(45);
  std::chrono::nanoseconds half_open_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds monitor_period = std::chrono::seconds(10);
  std::chrono::nanoseconds recv_error_pause = std::chrono::seconds(1);
};

// Whether `requester` may delete a stream it does not take part in: the
// host ("core", "agent-core") and the built-in modules ("agent-core:...").
bool IsCoreSource(std::string_view requester);

class StreamsController final : public core::Module,
                                public std::enable_shared_from_this<StreamsController> {
 public:
  explicit StreamsController(Settings settings = {});
  ~StreamsController() override;
  StreamsController(const StreamsController&) = delete;
  StreamsController& operator=(const StreamsController&) = delete;

  std::string Name() const override { return kModuleName; }
  // Serves the control exchange, subscribes to pings and starts the ping
  // listener and the monitor. A failure after serving leaves the exchange
  // served; no task runs then.
  core::Error Start(const core::Context& ctx, const std::string& name,
                    std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  // Once: ends both tasks and empties the table without deletion events.
  core::Error Stop() override;

  // The handler served on "stream.v1.control". Results travel in the reply
  // metadata; a refusal also puts its text under "__rpc_error".
  core::RpcResult HandleControlRequest(const core::RpcRequest& request);
  // One time-out scan, as the monitor runs it every period.
  void CheckPingTimeouts();
  // A copy of one record, for diagnostics and tests.
  std::optional<StreamContext> GetStream(const std::string& stream_id) const;
  size_t StreamCount() const;

 private:
  using MonoTime = core::Clock::MonoTime;

  core::Result<core::Metadata> HandleCreate(const std::string& source);
  core::Result<core::Metadata> HandleConnectParticipant(const std::string& source,
                                                        const core::Metadata& metadata);
  core::Result<core::Metadata> HandleDelete(const std::string& source,
                                            const core::Metadata& metadata);
  void HandleCreationTimeout(const std::string& stream_id);
  void ProcessPingMessage(const std::string& frame);
  core::Error StartPingListener(core::BusSocketPtr socket) KELMORIA_REQUIRES(life_mu_);
  void RunPingMonitor(MonoTime origin);

  void StopCreationTimerLocked(StreamContext& stream) KELMORIA_REQUIRES(mu_);
  void CheckActivationLocked(StreamContext& stream, MonoTime now) KELMORIA_REQUIRES(mu_);
  void DeleteStreamLocked(const std::string& stream_id, const std::string& reason)
      KELMORIA_REQUIRES(mu_);
  void PublishDeletedEventLocked(const std::string& stream_id, const std::string& reason)
      KELMORIA_REQUIRES(mu_);

  const Settings settings_;
  core::Clock& clock_;
  const logging::Logger log_;

  // Guards bus_ and streams_ and every field of every record. Held across
  // the publishes of "activated." and "deleted." (which never call back in)
  // and across TimerQueue::Cancel (the queue's callbacks run unlocked).
  mutable core::Mutex mu_;
  std::shared_ptr<core::MessageBus> bus_ KELMORIA_GUARDED_BY(mu_);
  std::map<std::string, StreamContext> streams_ KELMORIA_GUARDED_BY(mu_);

  // Guards ping_socket_ and the task handles; taken before mu_, never
  // while it is held.
  core::Mutex life_mu_ KELMORIA_ACQUIRED_BEFORE(mu_);
  bool stopped_ KELMORIA_GUARDED_BY(life_mu_) = false;
  core::BusSocketPtr ping_socket_ KELMORIA_GUARDED_BY(life_mu_);
  // Raised by Stop, or by the cancellation of Start's context.
  std::stop_source run_stop_;
  std::optional<std::stop_callback<std::function<void()>>> ctx_link_ KELMORIA_GUARDED_BY(life_mu_);
  // Holds no thread while no ping comes.
  bus::v1::Listener ping_listener_ KELMORIA_GUARDED_BY(life_mu_);
  std::jthread ping_monitor_ KELMORIA_GUARDED_BY(life_mu_);

  // Declared last so it is destroyed first: its callbacks use the table.
  core::TimerQueue timers_;
};

// The module object as the registry holds it.
std::shared_ptr<StreamsController> NewStreamsControllerModule(Settings settings = {});

}  // namespace kelmoria::modules::streams_controller

#endif  // KELMORIA_MODULES_STREAMS_CONTROLLER_STREAMS_CONTROLLER_H_
