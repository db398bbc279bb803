// Where the log interceptor sends encoded log batches.
#ifndef KELMORIA_CORE_LOG_FORWARDER_H_
#define KELMORIA_CORE_LOG_FORWARDER_H_

#include <string>

#include "core/error.h"

namespace kelmoria::core {

class LogForwarder {
 public:
  virtual ~LogForwarder() = default;
  // Sends one encoded batch; the host's forwarder waits at most 1 s.
  virtual Error ForwardLogBatch(const std::string& batch) = 0;
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_LOG_FORWARDER_H_
