// The participant side of a brokered stream: joining a stream that the
// streams controller holds, and the handle of one joined side.
//
// EstablishAndRegisterHandle asks the controller ("connect_participant" on
// "stream.v1.control") for a role, listens or dials a pair socket at the
// stream's in-process address and wraps it in a WrappedStreamSocket. The
// wrapper pings the controller ("ping.<role>.<stream id>" on
// "stream.v1.event") at once and then every ping interval, closes itself
// when the controller announces "deleted.<stream id>", moves whole messages
// with Send and Receive, and on Close releases the socket and asks the
// controller to delete the stream, which closes the other side in turn.
//
// Ownership: the caller owns the wrapper (shared_ptr). Dropping the last
// reference closes it (if not closed yet) and joins its tasks; no task the
// wrapper runs holds a reference to it. The process-wide handle registry
// records live wrappers by stream and participant without owning them.
// Thread safety: Send, Receive and Close may be called from any task; a
// caller runs at most one Send and one Receive at a time (they may overlap).
#ifndef KELMORIA_STREAMUTIL_STREAM_SOCKET_H_
#define KELMORIA_STREAMUTIL_STREAM_SOCKET_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bus/v1/socket.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "logging/logger.h"

namespace kelmoria::streamutil {

inline constexpr char kControlExchange[] = "stream.v1.control";
inline constexpr char kEventExchange[] = "stream.v1.event";
inline constexpr char kRoleListen[] = "listen";
inline constexpr char kRoleDial[] = "dial";
inline constexpr std::chrono::seconds kDefaultPingInterval{15};

// Protocol timings, fixed in production; tests shorten them or run them
// on a fake clock.
struct ParticipantOptions {
  // Pings, the dial pauses and the deletion subscription's retry wait.
  core::Clock* clock = &core::RealClock();
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  // After failed attempt n (1 to attempts-1) the dialer pauses n * step.
  int dial_attempts = 20;
  std::chrono::nanoseconds dial_pause_step = std::chrono::milliseconds(10);
  std::chrono::nanoseconds delete_timeout = std::chrono::seconds(2);
};

// The attributes every line of a wrapper carries first, with its logger.
struct StreamLog {
  logging::Logger logger;
  std::string stream_id;
  std::string role;
  std::string participant_id;

  void Debug(std::string_view msg, std::vector<logging::Attr> attrs = {}) const;
  std::vector<logging::Attr> Attrs() const;
};

class WrappedStreamSocket {
 public:
  // Use NewWrappedStreamSocket; public only for make_shared.
  struct Private {};
  WrappedStreamSocket(Private, std::shared_ptr<bus::v1::NngSocket> socket, std::string stream_id,
                      std::string role, std::string participant_id, logging::Logger logger,
                      std::shared_ptr<core::MessageBus> bus, std::chrono::nanoseconds ping_interval,
                      const ParticipantOptions& options);
  // Closes (as Close) and joins the pinger, the deletion listener and the
  // close task.
  ~WrappedStreamSocket();
  WrappedStreamSocket(const WrappedStreamSocket&) = delete;
  WrappedStreamSocket& operator=(const WrappedStreamSocket&) = delete;

  // One whole message. `timeout` bounds the send (zero or less: none);
  // core::ErrSendTimeout() when it passes, core::ErrSocketClosed() once
  // closed, `ctx`'s error when `ctx` ends first (the message may or may not
  // have gone).
  core::Error Send(const core::Context& ctx, std::string_view data,
                   std::chrono::nanoseconds timeout);
  // One whole message. core::ErrRecvTimeout(), core::ErrSocketClosed() (also
  // when the wrapper closes while the receive waits), saferecv's
  // ErrRecvPanic() wrapped, or `ctx`'s error. A receive that `ctx` ends
  // takes no message off the socket.
  core::Result<std::string> Receive(const core::Context& ctx, std::chrono::nanoseconds timeout);
  // Only the first call acts: stops pinging and watching, closes the
  // socket, sends "delete" to the controller (bounded by its time-out, a
  // failure only reported) and unregisters the handle. Returns the socket's
  // close error; later calls return no error.
  core::Error Close();

  const std::string& stream_id() const { return log_.stream_id; }
  const std::string& role() const { return log_.role; }
  const std::string& participant_id() const { return log_.participant_id; }
  std::chrono::nanoseconds ping_interval() const { return ping_interval_; }
  const StreamLog& log() const { return log_; }

 private:
  friend core::Result<std::shared_ptr<WrappedStreamSocket>> NewWrappedStreamSocket(
      std::shared_ptr<bus::v1::NngSocket>, const std::string&, const std::string&,
      const std::string&, const logging::Logger*, std::shared_ptr<core::MessageBus>,
      std::optional<std::chrono::nanoseconds>, const ParticipantOptions&);

  void StartTasks();
  void RunPinger(std::stop_token stop, core::Clock::MonoTime origin);
  void SendPing();
  void RunDeleteEventListener(std::stop_token stop);
  core::Result<core::BusSocketPtr> SubscribeDeleteEvents();
  // True when a whole ping interval passed; false when stopped first.
  bool WaitBeforeRetry(std::stop_token stop);
  // Runs Close on the close task; the two texts name what prompted it.
  void StartCloseTask(std::string_view reason, std::string_view detail);
  void SendDeleteRequest();

  const std::shared_ptr<bus::v1::NngSocket> socket_;
  const StreamLog log_;
  const std::shared_ptr<core::MessageBus> bus_;
  const std::chrono::nanoseconds ping_interval_;
  const ParticipantOptions options_;
  core::Clock& clock_;

  std::once_flag close_once_;
  core::Mutex mu_;
  bool closed_ KELMORIA_GUARDED_BY(mu_) = false;
  // The deletion subscription, closed by Close so the listener leaves at once.
  core::BusSocketPtr delete_socket_ KELMORIA_GUARDED_BY(mu_);
  std::jthread close_task_ KELMORIA_GUARDED_BY(mu_);
  // Stopping either is its "stop" signal (pingStop, deleteEventStop).
  std::jthread pinger_;
  std::jthread delete_listener_;
};

using WrappedStreamSocketPtr = std::shared_ptr<WrappedStreamSocket>;

// A started wrapper around `socket` (already listening or dialled).
// Errors: "socket, bus, and logger cannot be nil"; "invalid streamID ('%s'),
// role ('%s'), or participantID ('%s')". A ping interval that is absent or
// not positive means 15 s.
core::Result<WrappedStreamSocketPtr> NewWrappedStreamSocket(
    std::shared_ptr<bus::v1::NngSocket> socket, const std::string& stream_id,
    const std::string& role, const std::string& participant_id, const logging::Logger* logger,
    std::shared_ptr<core::MessageBus> bus, std::optional<std::chrono::nanoseconds> ping_interval,
    const ParticipantOptions& options = {});

// Joins `stream_id` as `participant_id` and registers the handle. The
// operator logger becomes the wrapper's; the diagnostic logger carries the
// join's own lines. `ctx` is not used: the join is bounded by the connect
// time-out and the dial attempts. On failure nothing stays open or
// registered. Errors: "operator and diagnostic loggers cannot be nil",
// "controller rejected connect: %s", "connect_participant request failed:
// %w", "invalid connect response from controller (missing role or address
// in metadata)", "failed to listen on pair socket %s: %w", "failed to dial
// pair socket %s: %w", "controller assigned unknown role: %s", "failed to
// create wrapped socket: %w", "failed to register stream handle: %w".
core::Result<WrappedStreamSocketPtr> EstablishAndRegisterHandle(
    const core::Context& ctx, std::shared_ptr<core::MessageBus> bus,
    const logging::Logger* operator_logger, const logging::Logger* diagnostic_logger,
    const std::string& stream_id, std::optional<std::chrono::nanoseconds> ping_interval,
    const std::string& participant_id, const ParticipantOptions& options = {});

// The process-wide registry, keyed stream id + ":" + participant id. It
// never owns a wrapper. Register fails with "cannot register handle with
// empty stream ID, participant ID, or nil handle" and replaces a live entry
// with a WARN line; Unregister removes whatever the key holds (empty ids:
// nothing).
core::Error RegisterStreamHandle(const std::string& stream_id, const std::string& participant_id,
                                 const WrappedStreamSocketPtr& handle);
void UnregisterStreamHandle(const std::string& stream_id, const std::string& participant_id);
// Whether the key holds a live wrapper; for diagnostics and tests.
bool IsStreamHandleRegistered(const std::string& stream_id, const std::string& participant_id);

}  // namespace kelmoria::streamutil

#endif  // KELMORIA_STREAMUTIL_STREAM_SOCKET_H_
