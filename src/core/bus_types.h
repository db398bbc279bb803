// The value types that cross the bus and the RPC routing contracts.
#ifndef KELMORIA_CORE_BUS_TYPES_H_
#define KELMORIA_CORE_BUS_TYPES_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace kelmoria::core {

// Message metadata: text to text, iterated in key order.
using Metadata = std::map<std::string, std::string>;

// Reserved metadata keys of the core.
inline constexpr char kMetaRpcMethod[] = "__rpc_method";
inline constexpr char kMetaRpcError[] = "__rpc_error";
inline constexpr char kMetaRpcErrorSource[] = "__rpc_error_source";
// The shared sentinel a failed request's error matches (core::SentinelName),
// so that the requester's error matches it too.
inline constexpr char kMetaRpcErrorKind[] = "__rpc_error_kind";
inline constexpr char kMetaSource[] = "__source";
// Set by the host's log forwarder on the requests that carry log batches,
// so the side that serves them does not forward its own records of the work.
inline constexpr char kMetaLogBatch[] = "__log_batch";

// One request as a handler sees it.
struct RpcRequest {
  std::string exchange;
  std::string method;
  std::string source;
  Metadata metadata;
  std::string payload;
};

// A handler's or a requester's outcome: the reply payload and metadata,
// and an error. Metadata may be set alongside an error (a handler can name
// its own "__rpc_error_source").
struct RpcResult {
  std::string payload;
  Metadata metadata;
  Error error;

  static RpcResult Ok(std::string payload, Metadata metadata = {}) {
    return RpcResult{std::move(payload), std::move(metadata), Error()};
  }
  static RpcResult Fail(Error err, Metadata metadata = {}) {
    return RpcResult{std::string(), std::move(metadata), std::move(err)};
  }
};

// The handler of one request. Called on a task of its own; must be safe to
// call concurrently.
using RpcHandlerFunc = std::function<RpcResult(const RpcRequest& request)>;

// Exchange name -> method -> handler.
using RpcHandlerTable = std::map<std::string, std::map<std::string, RpcHandlerFunc>>;

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_BUS_TYPES_H_
