// Test support: a plugin RPC stream driven by the test. It records every
// call handed to it, can hold sends until released (a plugin that stopped
// reading), fail them, or answer them through a callback. By default it only
// blocks in Send; StartsSends() makes it start sends as the gateway's stream
// does, finishing them at once or, while held, on the thread that releases.
#ifndef KELMORIA_RPC_TESTING_SCRIPTED_STREAM_TEST_UTIL_H_
#define KELMORIA_RPC_TESTING_SCRIPTED_STREAM_TEST_UTIL_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/plugin_stream.h"
#include "core/signal.h"
#include "plugin/plugin.pb.h"

namespace kelmoria::rpc::testing {

class ScriptedStream : public core::PluginRpcStream {
 public:
  // Set before the first send.
  void Hold() { held_ = true; }
  void FailWith(core::Error err) { error_ = std::move(err); }
  void OnSend(std::function<void(const plugin::v1::RpcCall&)> fn) { on_send_ = std::move(fn); }
  void StartsSends() { starts_sends_ = true; }

  // Lets every held send, and every later one, go through.
  void Release() {
    std::vector<std::pair<plugin::v1::RpcCall, SendDone>> parked;
    {
      std::lock_guard lock(mu_);
      released_ = true;
      parked.swap(parked_);
    }
    release_.Close();
    for (auto& [call, done] : parked) done(Leave(call));
  }

  core::Error Send(const plugin::v1::RpcCall& call) override {
    Enter(call);
    if (held_) release_.Wait();
    return Leave(call);
  }

  bool StartSend(const plugin::v1::RpcCall& call, SendDone done) override {
    if (!starts_sends_) return false;
    Enter(call);
    if (held_) {
      std::lock_guard lock(mu_);
      if (!released_) {
        parked_.emplace_back(call, std::move(done));
        return true;
      }
    }
    done(Leave(call));
    return true;
  }

  // The next call the stream was handed, waiting at most `timeout`.
  std::optional<plugin::v1::RpcCall> NextCall(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return calls_.RecvFor(timeout);
  }
  size_t PendingCalls() const { return calls_.Size(); }
  int MaxInFlight() const { return max_in_flight_.load(); }

 private:
  void Enter(const plugin::v1::RpcCall& call) {
    int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    calls_.TrySend(call);
  }
  core::Error Leave(const plugin::v1::RpcCall& call) {
    // Gives a concurrent sender, were there one, the chance to overlap.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    --in_flight_;
    if (on_send_) on_send_(call);
    return error_;
  }

  std::atomic<bool> starts_sends_{false};
  std::mutex mu_;  // guards released_ and parked_
  bool released_ = false;
  // Started sends that wait for Release.
  std::vector<std::pair<plugin::v1::RpcCall, SendDone>> parked_;
  std::atomic<bool> held_{false};
  core::Signal release_;
  core::Error error_;
  std::function<void(const plugin::v1::RpcCall&)> on_send_;
  core::Channel<plugin::v1::RpcCall> calls_{1024};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

}  // namespace kelmoria::rpc::testing

#endif  // KELMORIA_RPC_TESTING_SCRIPTED_STREAM_TEST_UTIL_H_
