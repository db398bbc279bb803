// The in-process message bus every module, the gateway and the host use.
// Exchanges are created on first use and keep one pattern (publish/
// subscribe, request/reply or pair). Safe for concurrent use from any task.
#ifndef KELMORIA_CORE_MESSAGE_BUS_H_
#define KELMORIA_CORE_MESSAGE_BUS_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/bus_socket.h"
#include "core/bus_types.h"
#include "core/error.h"

namespace kelmoria::core {

class MessageBus {
 public:
  virtual ~MessageBus() = default;

  // Adds prefix filters to a socket that Subscribe returned.
  virtual Error AddSubscription(BusSocket& subscription,
                                const std::vector<std::string>& topics) = 0;
  // Closes the bus once: every socket, serving loop and handler task ends.
  virtual Error Close() = 0;
  // A pair socket connected to the pair exchange, created on first use.
  virtual Result<BusSocketPtr> ConnectPair(const std::string& exchange) = 0;
  // The in-process address of an existing exchange.
  virtual Result<std::string> GetExchangeAddress(const std::string& exchange) = 0;
  // Always fails: routing requests to handlers is the RpcManager's job.
  virtual RpcResult HandleBusRequest(const RpcRequest& request) = 0;
  // One message on a publish/subscribe exchange; no delivery guarantee.
  virtual Error Publish(const std::string& exchange, const std::string& topic,
                        const std::string& source, const Metadata& metadata,
                        std::string_view payload) = 0;
  // Removes prefix filters from a subscription socket.
  virtual Error RemoveSubscription(BusSocket& subscription,
                                   const std::vector<std::string>& topics) = 0;
  // One request; waits at most `timeout` (zero or less: the bus default).
  // The result carries the reply metadata also when the handler failed.
  virtual RpcResult Request(const std::string& exchange, const std::string& method,
                            const std::string& source, Metadata metadata, std::string_view payload,
                            std::chrono::nanoseconds timeout) = 0;
  // Makes `handler` answer the exchange's requests until the bus closes; a
  // second Serve replaces the handler.
  virtual Error Serve(const std::string& exchange, RpcHandlerFunc handler) = 0;
  // A new subscription socket with one byte-prefix filter per topic (none:
  // everything). The caller owns it: receives on it and closes it.
  virtual Result<BusSocketPtr> Subscribe(const std::string& exchange,
                                         const std::vector<std::string>& topics) = 0;
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_MESSAGE_BUS_H_
