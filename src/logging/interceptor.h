// LogInterceptor: the outermost handler of the configured chain. Each
// record goes down the chain first; then, when forwarding is configured,
// it becomes a LogEntry that is either buffered (newest first, bounded) or
// sent at once as a "realtime" batch through the LogForwarder in the slot.
// EnableForwarding flushes the buffer in "buffered" batches, paced apart.
//
// Batches are encoded and sent by one sender thread that the interceptor
// owns, fed by a bounded queue (entries beyond it are dropped). Records
// logged on the sender thread while it forwards, and on any thread inside
// a ForwardingSuppression scope, go down the chain but are never
// forwarded, so the code that carries a batch cannot feed on itself.
// Interceptors derived by WithAttrs/WithGroup share the buffer, the flags
// and the sender of their origin. Thread-safe; no lock is held while a
// record is logged or a batch is encoded or sent.
#ifndef KELMORIA_LOGGING_INTERCEPTOR_H_
#define KELMORIA_LOGGING_INTERCEPTOR_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "logging/forwarder_slot.h"
#include "logging/record.h"

namespace kelmoria::logging {

// One forwarded log line.
struct LogEntry {
  int64_t timestamp = 0;  // whole seconds since the epoch
  std::string level;      // "DEBUG", "INFO", "WARN", "ERROR", "DEBUG-4", ...
  std::string message;
  std::string source;                    // the record's text `plugin`, else empty
  std::map<std::string, Value> context;  // the other attributes; later keys win
};

LogEntry MakeLogEntry(const Record& record);

// {"logs":[...],"source":<source>}. Fails when a context value has no JSON
// form (a NaN or infinite number): the whole batch is then dropped.
core::Result<std::string> EncodeLogBatch(const std::vector<LogEntry>& entries,
                                         std::string_view source);

struct InterceptorOptions {
  size_t buffer_capacity = 500;  // buffered entries kept, newest first
  size_t batch_size = 100;       // entries per "buffered" batch
  std::chrono::nanoseconds batch_pause =
      std::chrono::milliseconds(20);  // after each "buffered" batch
  size_t queue_capacity = 1000;       // "realtime" entries waiting for the sender
  core::Clock* clock = nullptr;       // paces the flush; the real clock when null
};

class LogInterceptor : public Handler {
 public:
  // `forwarder` may be null or empty; `enable_forwarding` off means the
  // interceptor only passes records down the chain.
  LogInterceptor(HandlerPtr wrapped, std::shared_ptr<ForwarderSlot> forwarder,
                 bool enable_forwarding, InterceptorOptions opts = {});

  bool Enabled(Level level) const override { return wrapped_->Enabled(level); }
  // The chain's error is returned and the record is then not forwarded.
  core::Error Handle(const Record& record) override;
  HandlerPtr WithAttrs(const std::vector<Attr>& attrs) override;
  HandlerPtr WithGroup(const std::string& name) override;

  // Run-time flag on; the first call after it was off starts one flush.
  void EnableForwarding();
  // Run-time flag off; logs "log forwarding disabled, resuming log
  // buffering" only when it was on.
  void DisableForwarding();
  // Nothing more is buffered or sent until ClearShutdown.
  void Shutdown();
  void ClearShutdown();

  // Ends and joins the sender thread; entries still queued are dropped and
  // nothing is sent afterwards. Records still go down the chain.
  void Stop();

  size_t BufferedCount() const;
  // Realtime entries dropped because the sender's queue was full.
  uint64_t DroppedCount() const;

 private:
  class State;
  class Owner;
  LogInterceptor(HandlerPtr wrapped, std::shared_ptr<Owner> owner);

  const HandlerPtr wrapped_;
  const std::shared_ptr<Owner> owner_;
};

// While one lives, records logged on its thread are not forwarded. The
// code that carries a forwarded batch on other threads (the bus serving
// "agent.v1.logs") wraps that work in one.
class ForwardingSuppression {
 public:
  ForwardingSuppression();
  ~ForwardingSuppression();
  ForwardingSuppression(const ForwardingSuppression&) = delete;
  ForwardingSuppression& operator=(const ForwardingSuppression&) = delete;
  static bool Active();
};

// The interceptor of the configured chain; null until logging is
// configured. Setting a new one stops the previous one's sender.
std::shared_ptr<LogInterceptor> GlobalLogInterceptor();
void SetGlobalLogInterceptor(std::shared_ptr<LogInterceptor> interceptor);

// Switches of the global interceptor; no-ops while logging is not configured.
void EnableLogForwarding();
void DisableLogForwarding();
void ShutdownLogForwarding();
// ClearShutdown, then EnableForwarding.
void ResumeLogForwarding();

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_INTERCEPTOR_H_
