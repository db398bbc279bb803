// ForwarderSlot: where the log interceptor finds its LogForwarder. The
// logging set-up receives the slot before any forwarder exists; the host
// fills it later, and the interceptor reads it for every batch. Thread-safe.
#ifndef KELMORIA_LOGGING_FORWARDER_SLOT_H_
#define KELMORIA_LOGGING_FORWARDER_SLOT_H_

#include <memory>

#include "core/log_forwarder.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace kelmoria::logging {

class ForwarderSlot {
 public:
  ForwarderSlot() = default;
  ForwarderSlot(const ForwarderSlot&) = delete;
  ForwarderSlot& operator=(const ForwarderSlot&) = delete;

  // Replaces the content; null empties the slot.
  void Set(std::shared_ptr<core::LogForwarder> forwarder) {
    core::MutexLock lock(mu_);
    forwarder_ = std::move(forwarder);
  }
  // The current forwarder, or null while the slot is empty.
  std::shared_ptr<core::LogForwarder> Get() const {
    core::MutexLock lock(mu_);
    return forwarder_;
  }

 private:
  mutable core::Mutex mu_;  // never held during a forward
  std::shared_ptr<core::LogForwarder> forwarder_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_FORWARDER_SLOT_H_
