// RepeatGate: lets one report of a kind through per interval and counts the
// ones it holds back, so a request that fails the same way again and again
// (every request to a plugin that is down) makes one line per burst, and
// the next line says how many were left out. Keys are the caller's; at most
// kMaxKeys are remembered, beyond that a report goes through uncounted.
// Thread-safe.
#ifndef KELMORIA_RPC_REPEAT_GATE_H_
#define KELMORIA_RPC_REPEAT_GATE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/mutex.h"

namespace kelmoria::rpc {

class RepeatGate {
 public:
  static constexpr size_t kMaxKeys = 1024;

  // `clock` must outlive the gate.
  RepeatGate(core::Clock& clock, std::chrono::nanoseconds interval);

  // The number of reports of `key` held back since the last one let
  // through, when this one is due (the first, or `interval` after the last
  // one let through); nullopt when it is held back.
  std::optional<uint64_t> Admit(const std::string& key);

 private:
  struct Entry {
    core::Clock::MonoTime last;
    uint64_t held = 0;
  };

  core::Clock& clock_;
  const std::chrono::nanoseconds interval_;
  core::Mutex mu_;
  std::map<std::string, Entry> entries_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::rpc

#endif  // KELMORIA_RPC_REPEAT_GATE_H_
