/*
 * Passes each record to a wrapped handler and then sends a copy as JSON to a forwarder from a
 * background thread. Handle builds a LogEntry and State::Process files it: in a bounded buffer
 * while forwarding is off, in a bounded queue while it is on. Run, on the sender thread, empties
 * the queue one entry per batch, and after EnableForwarding also sends the buffer in larger
 * batches. Handlers derived through WithAttrs and WithGroup share one Owner, hence one State and
 * one thread. The global functions act on whichever interceptor is installed at the time.
 */
#include "logging/interceptor.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/thread_name.h"
#include "logging/format.h"
#include "logging/level.h"
#include "logging/logger.h"

namespace kelmoria::logging {

namespace {

using Json = nlohmann::ordered_json;

// A counter, not a flag, so that ForwardingSuppression scopes can nest: the inner destructor takes
// 2 to 1 and suppression stays active. It is per thread, so other threads go on forwarding.
thread_local int t_suppression_depth = 0;

Logger& Log() {
  static auto* l = new Logger(NewModuleLogger("agent-core:log-interceptor"));
  return *l;
}

// The JSON form of a context value; false when it has none.
bool ContextJson(const Value& value, Json* out) {
  Value v = value.Resolve();
  switch (v.kind()) {
    case Value::Kind::kNil:
    case Value::Kind::kLazy:
      *out = nullptr;
      return true;
    case Value::Kind::kString:
      *out = v.AsString();
      return true;
    case Value::Kind::kInt64:
      *out = v.AsInt64();
      return true;
    case Value::Kind::kUint64:
      *out = v.AsUint64();
      return true;
    case Value::Kind::kFloat64:
      // JSON has no NaN or infinity. The false travels up through lists and maps, and
      // EncodeLogBatch then fails the whole batch.
      if (!std::isfinite(v.AsFloat64())) return false;
      *out = v.AsFloat64();
      return true;
    case Value::Kind::kBool:
      *out = v.AsBool();
      return true;
    case Value::Kind::kDuration:
      *out = static_cast<int64_t>(v.AsDuration().count());
      return true;
    case Value::Kind::kTime: {
      std::string t;
      AppendRfc3339(t, v.AsTime(), Fraction::kNanos);
      *out = std::move(t);
      return true;
    }
    // The message of an error is not carried.
    case Value::Kind::kError:
      *out = Json::object();
      return true;
    case Value::Kind::kAny:
      *out = v.AsAnyText();
      return true;
    case Value::Kind::kGroup: {
      *out = Json::array();
      // A member keeps only its key: a group holding a=1 becomes [{"Key":"a","Value":{}}].
      for (const auto& member : v.AsGroup()) {
        Json m = Json::object();
        m["Key"] = member.key;
        m["Value"] = Json::object();
        out->push_back(std::move(m));
      }
      return true;
    }
    case Value::Kind::kList: {
      *out = Json::array();
      for (const auto& item : v.AsList()) {
        Json j;
        if (!ContextJson(item, &j)) return false;
        out->push_back(std::move(j));
      }
      return true;
    }
    case Value::Kind::kMap: {
      *out = Json::object();
      for (const auto& [k, item] : v.AsMap()) {
        Json j;
        if (!ContextJson(item, &j)) return false;
        (*out)[k] = std::move(j);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

LogEntry MakeLogEntry(const Record& record) {
  LogEntry e;
  // Rounds down, so that half a second before 1970 gives -1 rather than 0.
  e.timestamp = std::chrono::floor<std::chrono::seconds>(record.time.time_since_epoch()).count();
  e.level = LevelName(record.level);
  e.message = record.message;
  // A later attribute with the same key replaces an earlier one. Resolving here settles lazy
  // values on the logging thread, before the entry waits in the buffer or queue.
  for (const auto& a : record.attrs) e.context[a.key] = a.value.Resolve();
  auto it = e.context.find("plugin");
  // A text "plugin" moves from the context to source: plugin="cpu", rows=3 gives source "cpu" and
  // context {rows: 3}. A value of another kind stays in the context.
  if (it != e.context.end() && it->second.kind() == Value::Kind::kString) {
    e.source = it->second.AsString();
    e.context.erase(it);
  }
  return e;
}

core::Result<std::string> EncodeLogBatch(const std::vector<LogEntry>& entries,
                                         std::string_view source) {
  Json logs = Json::array();
  for (const auto& e : entries) {
    Json j = Json::object();
    j["timestamp"] = e.timestamp;
    j["level"] = e.level;
    j["message"] = e.message;
    j["source"] = e.source;
    if (!e.context.empty()) {
      Json ctx = Json::object();
      for (const auto& [k, v] : e.context) {
        Json value;
        if (!ContextJson(v, &value))
          return core::Unexpected(core::Errorf("log context {} has no JSON form", k));
        ctx[k] = std::move(value);
      }
      j["context"] = std::move(ctx);
    }
    logs.push_back(std::move(j));
  }
  Json batch = Json::object();
  batch["logs"] = std::move(logs);
  batch["source"] = source;
  try {
    // Compact output on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where
    // the default handler would throw and cost the batch.
    return batch.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& ex) {
    return core::Unexpected(core::Errorf("failed to encode log batch: {}", ex.what()));
  }
}

ForwardingSuppression::ForwardingSuppression() { ++t_suppression_depth; }
ForwardingSuppression::~ForwardingSuppression() { --t_suppression_depth; }
bool ForwardingSuppression::Active() { return t_suppression_depth > 0; }

// Everything interceptors derived from one another share. The sender
// thread holds a reference too, so the state outlives the thread.
class LogInterceptor::State {
 public:
  State(std::shared_ptr<ForwarderSlot> slot, bool enable_forwarding, InterceptorOptions opts)
      : slot_(std::move(slot)),
        enable_forwarding_(enable_forwarding),
        opts_(opts),
        clock_(opts.clock ? *opts.clock : core::RealClock()) {}

  bool configured() const { return enable_forwarding_; }
  bool shutdown() const { return shutdown_.load(std::memory_order_acquire); }

  void Process(LogEntry entry) {
    if (!enable_forwarding_ || shutdown()) return;
    // The buffer holds the newest entries: with capacity 3, entries a, b, c, d leave d, c, b.
    // These evictions do not count in dropped_.
    if (!enabled_.load(std::memory_order_acquire)) {
      core::MutexLock lock(buffer_mu_);
      buffer_.push_front(std::move(entry));
      while (buffer_.size() > opts_.buffer_capacity) buffer_.pop_back();
      return;
    }
    // An empty slot drops the entry now, as a record that came before the
    // forwarder was placed is not for it.
    if (!slot_ || !slot_->Get()) return;
    {
      core::MutexLock lock(queue_mu_);
      // Unlike the buffer, a full queue turns away the new entry and keeps the old ones.
      if (stopped_ || queue_.size() >= opts_.queue_capacity) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(entry));
    }
    queue_cv_.NotifyOne();
  }

  // True when the flag was off.
  bool Enable() {
    // Only the change from off to on asks for a flush; a repeated call does nothing. The flag
    // flips first, so that entries arriving while the buffer is being sent go to the queue.
    if (enabled_.exchange(true)) return false;
    {
      core::MutexLock lock(queue_mu_);
      flush_requested_ = true;
    }
    queue_cv_.NotifyOne();
    return true;
  }
  bool Disable() { return enabled_.exchange(false); }
  void SetShutdown(bool on) { shutdown_.store(on, std::memory_order_release); }

  void MarkStopped() {
    // stopped_ is set and the queue emptied under one lock, so no entry can slip in after the
    // clear and wait for a sender that is ending.
    core::MutexLock lock(queue_mu_);
    stopped_ = true;
    queue_.clear();
  }

  size_t BufferedCount() const {
    core::MutexLock lock(buffer_mu_);
    return buffer_.size();
  }
  uint64_t DroppedCount() const {
    core::MutexLock lock(queue_mu_);
    return dropped_;
  }

  void Run(std::stop_token stop) {
    while (true) {
      bool flush = false;
      {
        core::MutexLock lock(queue_mu_);
        // When Wait gives false the thread finishes. The flush request is taken and reset under
        // the same lock, so one made during a flush is kept for the next round.
        if (!queue_cv_.Wait(lock, stop, [&] {
              queue_mu_.AssertHeld();
              return !queue_.empty() || flush_requested_;
            }))
          return;
        flush = flush_requested_;
        flush_requested_ = false;
      }
      SendRealtime(stop);
      if (flush) Flush(stop);
    }
  }

 private:
  void SendRealtime(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      LogEntry entry;
      {
        core::MutexLock lock(queue_mu_);
        if (queue_.empty()) return;
        entry = std::move(queue_.front());
        queue_.pop_front();
      }
      std::vector<LogEntry> batch;
      batch.push_back(std::move(entry));
      SendBatch(batch, "realtime");
    }
  }

  void Flush(const std::stop_token& stop) {
    std::deque<LogEntry> taken;
    {
      core::MutexLock lock(buffer_mu_);
      // Taking the whole buffer at once frees the lock before sending starts. The newest entry is
      // in front, so batches of 2 from d, c, b go out as d, c and then b. A stop discards what is
      // left in taken.
      taken.swap(buffer_);
    }
    // A batch_size of 0 would leave the inner loop taking nothing and the outer one without
    // progress.
    size_t size = std::max<size_t>(opts_.batch_size, 1);
    while (!taken.empty() && !stop.stop_requested()) {
      std::vector<LogEntry> batch;
      while (!taken.empty() && batch.size() < size) {
        batch.push_back(std::move(taken.front()));
        taken.pop_front();
      }
      SendBatch(batch, "buffered");
      // Entries that came while the batch was out are not kept waiting
      // for the whole flush.
      SendRealtime(stop);
      if (!clock_.SleepFor(opts_.batch_pause, stop)) return;
    }
  }

  void SendBatch(const std::vector<LogEntry>& batch, std::string_view source) {
    // Read for each batch because the host may swap or empty the slot between sends; the
    // shared_ptr keeps this forwarder alive for the call.
    std::shared_ptr<core::LogForwarder> forwarder = slot_ ? slot_->Get() : nullptr;
    if (!forwarder) return;
    auto encoded = EncodeLogBatch(batch, source);
    if (!encoded) return;
    // Records logged on this thread during the forward are not forwarded in turn; otherwise each
    // send could cause another.
    ForwardingSuppression suppress;
    try {
      // The result is not looked at: a lost batch is not retried.
      (void)forwarder->ForwardLogBatch(*encoded);
    } catch (...) {
      // A forwarder that throws must not end the sender.
    }
  }

  const std::shared_ptr<ForwarderSlot> slot_;
  const bool enable_forwarding_;
  const InterceptorOptions opts_;
  core::Clock& clock_;

  std::atomic<bool> enabled_{false};   // run-time flag
  std::atomic<bool> shutdown_{false};  // suspended: nothing kept or sent

  // The two locks are never held together.
  mutable core::Mutex buffer_mu_;
  std::deque<LogEntry> buffer_ KELMORIA_GUARDED_BY(buffer_mu_);  // newest first

  mutable core::Mutex queue_mu_;
  core::CondVar queue_cv_;  // an entry was queued or a flush asked for
  std::deque<LogEntry> queue_ KELMORIA_GUARDED_BY(queue_mu_);  // realtime entries for the sender
  bool flush_requested_ KELMORIA_GUARDED_BY(queue_mu_) = false;
  bool stopped_ KELMORIA_GUARDED_BY(queue_mu_) = false;
  uint64_t dropped_ KELMORIA_GUARDED_BY(queue_mu_) = 0;
};

// Owns the sender thread; the last interceptor sharing it stops it.
class LogInterceptor::Owner {
 public:
  Owner(std::shared_ptr<ForwarderSlot> slot, bool enable_forwarding, InterceptorOptions opts)
      : state_(std::make_shared<State>(std::move(slot), enable_forwarding, opts)) {
    if (enable_forwarding) {
      // The thread captures state_, not this, because a detached sender can outlive the Owner.
      sender_ = core::StartNamedThread(
          "log-forward", [state = state_](std::stop_token stop) { state->Run(stop); });
    }
  }
  ~Owner() { Stop(); }

  State& state() { return *state_; }

  void Stop() {
    // Comes before the join, so that no backlog is left for the sender to work through. A later
    // call finds sender_ not joinable and returns; one made during the join waits on stop_mu_.
    state_->MarkStopped();
    core::MutexLock lock(stop_mu_);
    if (!sender_.joinable()) return;
    sender_.request_stop();
    if (sender_.get_id() == std::this_thread::get_id()) {
      // The last reference went away inside a forward on the sender
      // itself, which cannot join itself; it ends at its next stop check
      // and keeps the state alive until then.
      sender_.detach();
      return;
    }
    sender_.join();
  }

 private:
  const std::shared_ptr<State> state_;
  core::Mutex stop_mu_;  // serialises Stop callers
  std::jthread sender_ KELMORIA_GUARDED_BY(stop_mu_);
};

LogInterceptor::LogInterceptor(HandlerPtr wrapped, std::shared_ptr<ForwarderSlot> forwarder,
                               bool enable_forwarding, InterceptorOptions opts)
    : wrapped_(std::move(wrapped)),
      owner_(std::make_shared<Owner>(std::move(forwarder), enable_forwarding, opts)) {}

LogInterceptor::LogInterceptor(HandlerPtr wrapped, std::shared_ptr<Owner> owner)
    : wrapped_(std::move(wrapped)), owner_(std::move(owner)) {}

core::Error LogInterceptor::Handle(const Record& record) {
  // The wrapped handler goes first, and a record it fails on is not forwarded.
  if (core::Error err = wrapped_->Handle(record)) return err;
  State& state = owner_->state();
  // Process repeats the first two tests; making them here spares building an entry that would be
  // dropped.
  if (!state.configured() || state.shutdown() || ForwardingSuppression::Active())
    return core::Error();
  state.Process(MakeLogEntry(record));
  return core::Error();
}

HandlerPtr LogInterceptor::WithAttrs(const std::vector<Attr>& attrs) {
  return HandlerPtr(new LogInterceptor(wrapped_->WithAttrs(attrs), owner_));
}

HandlerPtr LogInterceptor::WithGroup(const std::string& name) {
  return HandlerPtr(new LogInterceptor(wrapped_->WithGroup(name), owner_));
}

void LogInterceptor::EnableForwarding() { owner_->state().Enable(); }

void LogInterceptor::DisableForwarding() {
  if (owner_->state().Disable()) Log().Info("log forwarding disabled, resuming log buffering");
}

void LogInterceptor::Shutdown() { owner_->state().SetShutdown(true); }
void LogInterceptor::ClearShutdown() { owner_->state().SetShutdown(false); }
void LogInterceptor::Stop() { owner_->Stop(); }
size_t LogInterceptor::BufferedCount() const { return owner_->state().BufferedCount(); }
uint64_t LogInterceptor::DroppedCount() const { return owner_->state().DroppedCount(); }

namespace {

struct GlobalSlot {
  core::Mutex mu;
  std::shared_ptr<LogInterceptor> interceptor KELMORIA_GUARDED_BY(mu);
};

GlobalSlot& TheGlobalSlot() {
  static auto* slot = new GlobalSlot();
  return *slot;
}

}  // namespace

std::shared_ptr<LogInterceptor> GlobalLogInterceptor() {
  GlobalSlot& slot = TheGlobalSlot();
  core::MutexLock lock(slot.mu);
  return slot.interceptor;
}

void SetGlobalLogInterceptor(std::shared_ptr<LogInterceptor> interceptor) {
  std::shared_ptr<LogInterceptor> old;
  {
    GlobalSlot& slot = TheGlobalSlot();
    core::MutexLock lock(slot.mu);
    old = std::exchange(slot.interceptor, std::move(interceptor));
  }
  // Stop runs outside the lock because it joins the sender: a forward that called
  // GlobalLogInterceptor would otherwise wait for the lock while Stop waited for the forward.
  if (old) old->Stop();
}

void EnableLogForwarding() {
  if (auto i = GlobalLogInterceptor()) i->EnableForwarding();
}

void DisableLogForwarding() {
  if (auto i = GlobalLogInterceptor()) i->DisableForwarding();
}

void ShutdownLogForwarding() {
  if (auto i = GlobalLogInterceptor()) i->Shutdown();
}

void ResumeLogForwarding() {
  if (auto i = GlobalLogInterceptor()) {
    // Shutdown leaves the run-time flag as it was, so if forwarding was on, only ClearShutdown has
    // an effect and no flush is asked for.
    i->ClearShutdown();
    i->EnableForwarding();
  }
}

}  // namespace kelmoria::logging
