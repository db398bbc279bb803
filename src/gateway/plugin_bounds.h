// PluginBounds: how much one plugin instance may make the agent hold at
// once: open subscriptions, open RpcStream calls and the bytes of its
// requests in flight (Publish requests and PLUGIN_REQUEST frames).
//
// Purpose: a plugin is outside input; each call that would hold one of
// these first takes a lease here and keeps it for as long as it holds the
// thing, and a lease that would pass its bound is refused with a text that
// names the bound. The first refusal of a burst (refusals of one bound with
// no admission between them) logs one WARN with the running count of
// refusals, the rest of the burst none.
// Threads: every method may be called from any thread; the lock is this
// owner's alone, and nothing but the counting runs under it (the WARN is
// written after it is released).
// Ownership: one per gateway. A lease shares the counts, so it may outlive
// the gateway; dropping it gives its share back.
#ifndef KELMORIA_GATEWAY_PLUGIN_BOUNDS_H_
#define KELMORIA_GATEWAY_PLUGIN_BOUNDS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"
#include "gateway/options.h"
#include "logging/logger.h"

namespace kelmoria::gateway {

enum class Bound { kOpenSubscriptions, kRequestBytesInFlight, kRpcStreams };
inline constexpr size_t kBoundCount = 3;

// What every refusal matches with Is().
const core::Error& ErrBoundReached();

// The name a bound has in its refusal and its WARN line.
std::string_view BoundName(Bound bound);

class PluginBounds {
 private:
  struct Counts;

 public:
  // One call's share of one bound; moves, and gives the share back when
  // dropped or released. An empty lease holds nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    void Release();
    explicit operator bool() const { return counts_ != nullptr; }

   private:
    friend class PluginBounds;
    Lease(std::shared_ptr<Counts> counts, Bound bound, uint64_t amount)
        : counts_(std::move(counts)), bound_(bound), amount_(amount) {}

    std::shared_ptr<Counts> counts_;
    Bound bound_ = Bound::kOpenSubscriptions;
    uint64_t amount_ = 0;
  };

  // `logger` carries the instance id; limits of 0 read as 1.
  PluginBounds(BoundLimits limits, logging::Logger logger);
  PluginBounds(const PluginBounds&) = delete;
  PluginBounds& operator=(const PluginBounds&) = delete;

  // A share of `amount` of `bound` for a call of the plugin `plugin_name`,
  // or the refusal when the share would pass the limit: "<bound> bound
  // reached: ..." with the limit.
  core::Result<Lease> Acquire(Bound bound, uint64_t amount, std::string_view plugin_name);

  uint64_t InUse(Bound bound) const;
  // Refusals of `bound` over the gateway's life.
  uint64_t Refused(Bound bound) const;
  const BoundLimits& limits() const { return limits_; }

 private:
  struct Counts {
    core::Mutex mu;
    std::array<uint64_t, kBoundCount> in_use KELMORIA_GUARDED_BY(mu){};
    std::array<uint64_t, kBoundCount> refused KELMORIA_GUARDED_BY(mu){};
    // A refusal came after the last admission: the burst has been logged.
    std::array<bool, kBoundCount> in_burst KELMORIA_GUARDED_BY(mu){};
  };

  const BoundLimits limits_;
  const logging::Logger logger_;
  const std::shared_ptr<Counts> counts_;
};

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_PLUGIN_BOUNDS_H_
