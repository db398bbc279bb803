/*
 * Counts what one plugin holds under each bound and refuses whatever would pass a limit. Acquire
 * checks and adds the amount under the mutex of the shared Counts and returns a Lease for it;
 * Release on that Lease takes the same amount off again. Each Lease that holds something shares
 * ownership of the Counts, so it can still be released after the PluginBounds is gone. Refusals
 * carry ErrBoundReached as their cause, and only the first in a row is logged.
 */
#include "gateway/plugin_bounds.h"

#include <fmt/format.h>

#include <utility>

namespace kelmoria::gateway {
namespace {

// The enumerator's value is the slot in in_use, refused and in_burst alike, so a new bound needs
// room in all three.
size_t Index(Bound bound) { return static_cast<size_t>(bound); }

uint64_t LimitOf(const BoundLimits& limits, Bound bound) {
  switch (bound) {
    case Bound::kOpenSubscriptions:
      return limits.open_subscriptions;
    case Bound::kRequestBytesInFlight:
      return limits.request_bytes_in_flight;
    case Bound::kRpcStreams:
      return limits.rpc_streams;
  }
  // Reached only by a value outside the cases above; a limit of 0 then refuses every amount but 0.
  return 0;
}

// A limit of 0 would refuse every subscription or stream, so the smallest limit in force is 1.
BoundLimits AtLeastOne(BoundLimits l) {
  if (l.open_subscriptions == 0) l.open_subscriptions = 1;
  if (l.request_bytes_in_flight == 0) l.request_bytes_in_flight = 1;
  if (l.rpc_streams == 0) l.rpc_streams = 1;
  return l;
}

std::string RefusalText(Bound bound, uint64_t amount, uint64_t limit) {
  switch (bound) {
    case Bound::kOpenSubscriptions:
      return fmt::format("{} bound reached: at most {} subscriptions per plugin", BoundName(bound),
                         limit);
    case Bound::kRequestBytesInFlight:
      return fmt::format("{} bound reached: {} more bytes would pass {} bytes per plugin",
                         BoundName(bound), amount, limit);
    case Bound::kRpcStreams:
      return fmt::format("{} bound reached: at most {} RpcStream calls per plugin",
                         BoundName(bound), limit);
  }
  return std::string(BoundName(bound));
}

}  // namespace

const core::Error& ErrBoundReached() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const core::Error* err = new core::Error("per-plugin bound reached");
  return *err;
}

std::string_view BoundName(Bound bound) {
  switch (bound) {
    case Bound::kOpenSubscriptions:
      return "open subscriptions";
    case Bound::kRequestBytesInFlight:
      return "request bytes in flight";
    case Bound::kRpcStreams:
      return "open rpc streams";
  }
  return "unknown";
}

PluginBounds::Lease::Lease(Lease&& other) noexcept
    : counts_(std::move(other.counts_)), bound_(other.bound_), amount_(other.amount_) {
  // The move has already emptied other's pointer, so a Release on it does nothing and the amount
  // is given back once.
  other.amount_ = 0;
}

PluginBounds::Lease& PluginBounds::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back what this lease held before taking over the other's claim; otherwise that amount
    // would stay counted for good.
    Release();
    counts_ = std::move(other.counts_);
    bound_ = other.bound_;
    amount_ = other.amount_;
    other.amount_ = 0;
  }
  return *this;
}

void PluginBounds::Lease::Release() {
  if (counts_ == nullptr) return;
  {
    core::MutexLock lock(counts_->mu);
    counts_->in_use[Index(bound_)] -= amount_;
  }
  // Dropped only after the lock's scope has ended: this may be the last reference, and the mutex
  // lives inside Counts.
  counts_.reset();
  amount_ = 0;
}

PluginBounds::PluginBounds(BoundLimits limits, logging::Logger logger)
    : limits_(AtLeastOne(limits)),
      logger_(std::move(logger)),
      counts_(std::make_shared<Counts>()) {}

core::Result<PluginBounds::Lease> PluginBounds::Acquire(Bound bound, uint64_t amount,
                                                        std::string_view plugin_name) {
  const size_t i = Index(bound);
  const uint64_t limit = LimitOf(limits_, bound);
  uint64_t refused_total = 0;
  bool first_of_burst = false;
  {
    core::MutexLock lock(counts_->mu);
    // Testing the amount first keeps limit - amount from wrapping below zero. With a limit of 4
    // and 3 in use, one more passes (3 <= 3); the next finds 4 <= 3 false and is refused.
    if (amount <= limit && counts_->in_use[i] <= limit - amount) {
      counts_->in_use[i] += amount;
      // A grant ends the run of refusals, so the next refusal is logged again.
      counts_->in_burst[i] = false;
      return Lease(counts_, bound, amount);
    }
    refused_total = ++counts_->refused[i];
    first_of_burst = !counts_->in_burst[i];
    counts_->in_burst[i] = true;
  }
  // Logs after the lock is released, from values copied under it, so that other calls don't wait
  // on the logger.
  if (first_of_burst) {
    logger_.Warn("plugin call refused: per-plugin bound reached",
                 {{"reason", "the plugin holds as much of this resource as one plugin may"},
                  {"action",
                   "calls over the bound are refused until the plugin releases some; inspect the "
                   "plugin for a leak or a loop"},
                  {"plugin_name", std::string(plugin_name)},
                  {"bound", std::string(BoundName(bound))},
                  {"limit", limit},
                  {"refused_total", refused_total}});
  }
  return core::Unexpected(core::Error(RefusalText(bound, amount, limit), ErrBoundReached()));
}

uint64_t PluginBounds::InUse(Bound bound) const {
  core::MutexLock lock(counts_->mu);
  return counts_->in_use[Index(bound)];
}

uint64_t PluginBounds::Refused(Bound bound) const {
  core::MutexLock lock(counts_->mu);
  return counts_->refused[Index(bound)];
}

}  // namespace kelmoria::gateway
