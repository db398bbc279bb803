// ForwarderSlot: where the log interceptor finds its LogForwarder. The
// logging set-up receives the slot before any forwarder exists; the host
// fills it later, and the interceptor reads it for every batch. Thread-safe.
#ifndef KELMORIA_LOGGING_FORWARDER_SLOT_H_
#define KELMORIA_LOGGING_FORWARDER_SLOT_H_

#include <memory>
#include <mutex>

#include "core/log_forwarder.h"

namespace kelmoria::logging {

class ForwarderSlot {
 public:
  ForwarderSlot() = default;
  ForwarderSlot(const ForwarderSlot&) = delete;
  ForwarderSlot& operator=(const ForwarderSlot&) = delete;

  // Replaces the content; null empties the slot.
  void Set(std::shared_ptr<core::LogForwarder> forwarder) {
    std::lock_guard lock(mu_);
    forwarder_ = std::move(forwarder);
  }
  // The current forwarder, or null while the slot is empty.
  std::shared_ptr<core::LogForwarder> Get() const {
    std::lock_guard lock(mu_);
    return forwarder_;
  }

 private:
  mutable std::mutex mu_;  // guards forwarder_; never held during a forward
  std::shared_ptr<core::LogForwarder> forwarder_;
};

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_FORWARDER_SLOT_H_
