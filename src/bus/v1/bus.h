// Bus: the agent's one in-process message bus, on nng sockets over the
// inproc transport.
//
// Named exchanges are created by their first use and keep that use's
// pattern (publish/subscribe, request/reply or pair) until Close. Each
// exchange is one listening socket at "inproc://" + name; the other side
// dials it with sockets of its own. Each request/reply exchange has one
// serving loop that runs every request on a task of its own, at most 100 at
// once (at the limit it stops reading requests until one ends), and one
// long-lived request socket that every Request to it shares, each request
// on an nng context of its own. The loop's receive is an nng operation that
// completes on nng's own threads, and a task with no next request leaves
// after a few seconds, so a quiet exchange holds no thread.
//
// Thread safety: every method may be called from any thread at once. The
// bus's lock is taken after the RpcManager's (Serve is called under it).
// Ownership: sockets returned by Subscribe and ConnectPair belong to the
// caller, who closes them; the bus keeps no reference to them. Close ends
// the exchanges at once without waiting for running handlers; the
// destructor closes too and then waits for the serving loops and for every
// handler still running, so a handler must not block forever.
#ifndef KELMORIA_BUS_V1_BUS_H_
#define KELMORIA_BUS_V1_BUS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_config_interface.h"
#include "core/bus_socket.h"
#include "core/bus_types.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/mutex.h"

namespace kelmoria::bus::v1 {

// The pattern an exchange is fixed to; the values appear in error texts.
enum class ExchangePattern { kPubSub, kReqRep, kPair };
std::string_view PatternName(ExchangePattern p);  // "pubsub", "reqrep", "pair"

class Bus final : public core::MessageBus {
 public:
  // Requests served at once per exchange.
  static constexpr int kMaxInFlight = 100;
  // Frames queued on the publishing side for each subscription socket.
  static constexpr int kPublishQueue = 512;
  // Messages queued each way on a pair socket handed to a caller.
  static constexpr int kPairQueue = 128;
  // Used when the configured RPC default timeout is not positive.
  static constexpr std::chrono::seconds kFallbackTimeout{10};

  struct Options {
    // Envelope timestamps and the serving loop's pause after an error.
    core::Clock* clock = &core::RealClock();
    // Exchange addresses are this prefix + the name. Only tests and
    // benchmarks change it, so buses alive at once in one process do not
    // collide on process-wide inproc names.
    std::string address_prefix = "inproc://";
    // The receive deadline set on each reply socket itself. Request
    // contexts do not inherit it; it bounds nothing the bus does.
    std::chrono::nanoseconds rep_socket_recv_deadline = std::chrono::seconds(10);
    // How long Subscribe waits for the publishing side to attach the new
    // subscription before returning anyway.
    std::chrono::nanoseconds subscribe_attach_wait = std::chrono::seconds(1);
  };

  // The default request time-out is `config`'s RPC default timeout, read
  // once here (not positive: 10 s, with a warning). No config: "agent
  // config cannot be nil for NewBus".
  static core::Result<std::shared_ptr<Bus>> NewBus(const core::AgentConfigInterface* config);
  static core::Result<std::shared_ptr<Bus>> NewBus(const core::AgentConfigInterface* config,
                                                   Options options);

  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // core::MessageBus. Error texts are those of the interface's contract.
  core::Error Publish(const std::string& exchange, const std::string& topic,
                      const std::string& source, const core::Metadata& metadata,
                      std::string_view payload) override;
  // Returns once the new socket is attached on the publishing side (or
  // after subscribe_attach_wait), so a frame published right after the
  // return reaches it. The socket is an NngSocket (bus/v1/socket.h).
  core::Result<core::BusSocketPtr> Subscribe(const std::string& exchange,
                                             const std::vector<std::string>& topics) override;
  // `subscription` must be a socket this package made; any other socket
  // is treated as no socket ("subscription socket cannot be nil").
  core::Error AddSubscription(core::BusSocket& subscription,
                              const std::vector<std::string>& prefixes) override;
  core::Error RemoveSubscription(core::BusSocket& subscription,
                                 const std::vector<std::string>& prefixes) override;
  core::Result<core::BusSocketPtr> ConnectPair(const std::string& exchange) override;
  core::Result<std::string> GetExchangeAddress(const std::string& exchange) override;
  // Never sends a request twice: nng's automatic resend is switched off.
  // A request still waiting when the bus closes ends at once with
  // "failed to receive response from '<exchange>': object closed".
  core::RpcResult Request(const std::string& exchange, const std::string& method,
                          const std::string& source, core::Metadata metadata,
                          std::string_view payload, std::chrono::nanoseconds timeout) override;
  core::Error Serve(const std::string& exchange, core::RpcHandlerFunc handler) override;
  core::RpcResult HandleBusRequest(const core::RpcRequest& request) override;
  core::Error Close() override;

  struct Stats {
    uint64_t publish_total = 0;   // frames handed to a publishing socket
    uint64_t publish_errors = 0;  // of those, sends that failed
  };
  Stats PublishStats() const;
  std::chrono::nanoseconds DefaultTimeout() const { return default_timeout_; }

 private:
  struct Exchange;
  struct AttachState;
  class ServingLoop;
  using ExchangePtr = std::shared_ptr<const Exchange>;
  using HandlerPtr = std::shared_ptr<const core::RpcHandlerFunc>;

  Bus(std::chrono::nanoseconds default_timeout, Options options);

  core::Result<ExchangePtr> GetOrCreateSocket(const std::string& name, ExchangePattern required);
  core::Result<ExchangePtr> LookupExistingSocket(const std::string& name,
                                                 ExchangePattern required) const;
  // Makes and listens the exchange's socket.
  core::Result<std::shared_ptr<Exchange>> CreateAndListenSocket(const std::string& name,
                                                                ExchangePattern pattern)
      KELMORIA_REQUIRES(mu_);
  HandlerPtr LookupHandler(const std::string& exchange) const;

  const std::chrono::nanoseconds default_timeout_;
  const Options options_;
  core::Clock& clock_;

  // The bus's life; cancelled by Close.
  core::Context stop_ctx_;
  core::CancelFunc stop_cancel_;
  std::once_flag stop_once_;

  // Guards exchanges_, rep_handlers_, retired_loops_ and attach_states_.
  // Held as a reader for look-ups, as a writer to create an exchange, to
  // set a handler and in Close. Under it the bus calls only nng socket
  // operations, the serving loops' start and cancel, and its logger.
  mutable core::SharedMutex mu_;
  // Name -> socket, address and pattern, recorded and forgotten together.
  std::map<std::string, ExchangePtr> exchanges_ KELMORIA_GUARDED_BY(mu_);
  // Name -> the one handler of a served request/reply exchange.
  std::map<std::string, HandlerPtr> rep_handlers_ KELMORIA_GUARDED_BY(mu_);
  // Serving loops of closed exchanges, joined by the destructor.
  std::vector<std::shared_ptr<ServingLoop>> retired_loops_ KELMORIA_GUARDED_BY(mu_);
  // Pipe-attach counters handed to nng callbacks; kept for the bus's life
  // so no callback can outlive its target.
  std::vector<std::shared_ptr<AttachState>> attach_states_ KELMORIA_GUARDED_BY(mu_);

  std::atomic<uint64_t> publish_total_{0};
  std::atomic<uint64_t> publish_errors_{0};
};

}  // namespace kelmoria::bus::v1

#endif  // KELMORIA_BUS_V1_BUS_H_
