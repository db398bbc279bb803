// Subscriptions: one gateway's bus subscriptions and the forwarding of
// their messages into the queue of the plugin's Receive stream.
//
// Purpose: a subscription costs no thread. Its socket is read by nng
// completions, one receive under way per subscription and the next one
// started only once its frame was handled; one task per gateway (the
// pump) decodes each frame and puts it into the receive queue, waiting for
// room at most the enqueue deadline counted from the frame's arrival, so a
// full queue holds no message longer than that. Nothing is read before a
// Receive stream is attached. A socket of another make (a test's stand-in)
// is read by a task of its own.
// Threads: every method may be called from any thread; nng's completions
// take the lock only to hand over what they received. The lock is this
// owner's alone, and no socket is closed, no receive started and no aio
// freed under it (each waits for the completions, which take it); only the
// bounds' own lock and a task start are taken inside it.
// Ownership: owned by the gateway, whose task group, bounds and drop
// counters must outlive it; the task group is joined before it goes.
#ifndef KELMORIA_GATEWAY_SUBSCRIPTIONS_H_
#define KELMORIA_GATEWAY_SUBSCRIPTIONS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bus_socket.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "gateway/plugin_bounds.h"
#include "logging/logger.h"

namespace plugin::v1 {
class BusMessage;
}  // namespace plugin::v1

namespace kelmoria::gateway {

class Subscriptions {
 public:
  using Message = std::shared_ptr<const ::plugin::v1::BusMessage>;
  using Queue = core::Channel<Message>;

  // Messages the forwarding did not deliver, by cause; they only grow.
  struct Counters {
    std::atomic<uint64_t> full{0};
    std::atomic<uint64_t> cancelled{0};
    std::atomic<uint64_t> nilchan{0};
    std::atomic<uint64_t> malformed{0};
  };
  struct Options {
    // Tags the names of the tasks.
    std::string plugin_id;
    // The longest a frame waits for room in the receive queue.
    std::chrono::nanoseconds enqueue_deadline{std::chrono::seconds(12)};
    // The pause of one subscription after a receive error.
    std::chrono::nanoseconds error_pause{std::chrono::milliseconds(200)};
  };

  Subscriptions(Options options, logging::Logger logger, PluginBounds& bounds, Counters& counters,
                core::TaskGroup& tasks);
  ~Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // The share of the open-subscriptions bound a subscription of `topic` on
  // `exchange` needs: an empty lease when one exists (its replacement keeps
  // that one's), else a lease, or the bound's refusal.
  core::Result<PluginBounds::Lease> Reserve(const std::string& exchange, const std::string& topic,
                                            std::string_view plugin_name);

  // Records the subscription read from `socket` with `lease` from Reserve,
  // replacing (and closing) one of the same exchange and topic; sets
  // `*replaced` then. Errors, with `socket` closed: the bound's refusal
  // (the subscription to replace went meanwhile), no task to forward with.
  // Once stopped, closes `socket` and records nothing.
  core::Error Add(const std::string& exchange, const std::string& topic, core::BusSocketPtr socket,
                  PluginBounds::Lease lease, std::string_view plugin_name, bool* replaced);

  struct Removal {
    bool found = false;
    core::Error close_error;  // other than the closed-socket error
  };
  // Ends the subscription of exactly `topic` on `exchange` and closes its
  // socket.
  Removal Remove(const std::string& exchange, const std::string& topic);

  // One "exchange='%s' topic='%s'" per subscription.
  std::vector<std::string> Topics() const;
  size_t Count() const;

  // From now on frames go into `queue`: a Receive stream opened.
  void Attach(Queue queue);
  // The Receive stream's teardown: forwarding stops and every subscription
  // ends, each logged (debug) with `plugin_name`.
  void EndAll(std::string_view plugin_name);
  // The gateway stops: every subscription ends, nothing is recorded any more.
  void Stop();

 private:
  struct Sub;
  enum class State {
    kIdle,       // no receive under way; the pump holds nothing of it
    kReceiving,  // a receive is under way
    kHandling,   // its last result waits for, or is with, the pump
  };
  struct Tracked {
    std::shared_ptr<Sub> sub;
    State state = State::kIdle;
    bool started = false;  // it received at least once
  };
  struct Live {
    std::shared_ptr<Sub> sub;
    PluginBounds::Lease lease;
  };
  struct Event {
    enum class Kind { kFrame, kClosed, kError, kFault };
    Kind kind = Kind::kClosed;
    Sub* sub = nullptr;
    std::string frame;
    core::Error error;
    std::chrono::steady_clock::time_point arrived;
  };
  // What the pump does with a subscription after one result.
  enum class Next { kReceive, kPause, kIdle };
  using Key = std::pair<std::string, std::string>;

  static void OnReceived(void* arg);
  // A result of a receive, from a completion or a reader task.
  void Deliver(Event event);
  // Marks a recorded subscription receiving; true when the caller must
  // then start its nng receive (StartReceive, outside the lock).
  bool MarkReceivingLocked(Tracked& tracked) KELMORIA_REQUIRES(mu_);
  // Never under the lock: the start waits for a close in progress, which
  // waits for the completions, which take the lock.
  void StartReceive(Sub* sub);
  // Ends `sub` (not its socket: the caller closes it after the lock) and
  // hands it to the pump to free once nothing of it is under way.
  void EndLocked(const std::shared_ptr<Sub>& sub) KELMORIA_REQUIRES(mu_);
  // Ends every live subscription and detaches the queue; the ended ones.
  std::vector<std::shared_ptr<Sub>> EndAllLocked() KELMORIA_REQUIRES(mu_);
  void RunPump(std::stop_token stop);
  Next Handle(const std::shared_ptr<Sub>& sub, Event event);
  // What follows a handled result; true when a receive must be started.
  bool AfterHandlingLocked(const std::shared_ptr<Sub>& sub, Next next) KELMORIA_REQUIRES(mu_);
  // Frees the aios of subscriptions that have no receive under way.
  void Free(const std::vector<std::shared_ptr<Sub>>& subs);
  void ReadForeign(const std::shared_ptr<Sub>& sub, std::stop_token stop);

  const Options options_;
  const logging::Logger logger_;
  PluginBounds& bounds_;
  Counters& counters_;
  core::TaskGroup& tasks_;

  mutable core::Mutex mu_;
  core::CondVar work_;     // the pump has something to do
  core::CondVar foreign_;  // a reader task has a receive to make
  std::map<Key, Live> live_ KELMORIA_GUARDED_BY(mu_);
  // Every subscription whose receive may still be under way or whose
  // result the pump may still hold, live or ended.
  std::map<Sub*, Tracked> all_ KELMORIA_GUARDED_BY(mu_);
  std::deque<Event> inbox_ KELMORIA_GUARDED_BY(mu_);
  // Ended subscriptions with nothing under way, for the pump to free.
  std::vector<std::shared_ptr<Sub>> reap_ KELMORIA_GUARDED_BY(mu_);
  // Paused after a receive error, until when.
  std::multimap<std::chrono::steady_clock::time_point, Sub*> paused_ KELMORIA_GUARDED_BY(mu_);
  std::optional<Queue> queue_ KELMORIA_GUARDED_BY(mu_);
  bool pump_started_ KELMORIA_GUARDED_BY(mu_) = false;
  bool stopped_ KELMORIA_GUARDED_BY(mu_) = false;
};

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_SUBSCRIPTIONS_H_
