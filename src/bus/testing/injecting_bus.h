// Test equipment: a bus whose "plugin.v1.event" subscriptions can be handed
// frames that no publisher on the real bus can produce (a frame without a
// topic separator, a broken envelope). Everything else goes to the real bus.
#ifndef KELMORIA_BUS_TESTING_INJECTING_BUS_H_
#define KELMORIA_BUS_TESTING_INJECTING_BUS_H_

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/testing/forwarding_bus.h"
#include "core/bus_socket.h"
#include "core/message_bus.h"

namespace kelmoria::bus::testing {

// A subscription socket that hands out frames put into it before those of
// the real socket: the only way to deliver a frame that no publisher on
// the bus can produce.
class InjectingSocket : public ForwardingSocket {
 public:
  // Fails as the real socket's deadline does.
  static core::Result<std::shared_ptr<InjectingSocket>> Wrap(core::BusSocketPtr real) {
    std::shared_ptr<InjectingSocket> s(new InjectingSocket(std::move(real)));
    if (core::Error err = s->ForwardingSocket::SetRecvDeadline(kPoll)) {
      return core::Unexpected(err);
    }
    return s;
  }
  void Inject(std::string frame) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
  }
  // The caller's deadline is kept here: the real socket waits kPoll at a
  // time, so a frame injected while a receive waits (listeners receive
  // with no deadline) is handed out soon.
  core::Error SetRecvDeadline(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    wanted_ = d;
    return core::Error();
  }
  core::Result<std::string> Recv() override {
    std::chrono::nanoseconds wanted;
    {
      std::lock_guard lock(mu_);
      wanted = wanted_;
    }
    const auto until = std::chrono::steady_clock::now() + wanted;
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (!frames_.empty()) {
          std::string f = std::move(frames_.front());
          frames_.pop_front();
          return f;
        }
      }
      auto got = real().Recv();
      if (got || !got.error().Is(core::ErrRecvTimeout())) return got;
      if (wanted > std::chrono::nanoseconds::zero() && std::chrono::steady_clock::now() >= until)
        return got;
    }
  }

 private:
  explicit InjectingSocket(core::BusSocketPtr real) : ForwardingSocket(std::move(real)) {}

  static constexpr std::chrono::milliseconds kPoll{20};
  std::mutex mu_;
  std::deque<std::string> frames_;
  std::chrono::nanoseconds wanted_{0};  // zero or less: none
};

// The real bus, with the "plugin.v1.event" subscriptions made injectable.
class InjectingBus : public ForwardingBus {
 public:
  using ForwardingBus::ForwardingBus;
  // Delivered to the most recent "plugin.v1.event" subscription.
  void Inject(std::string frame) {
    std::lock_guard lock(mu_);
    last_events_->Inject(std::move(frame));
  }

  core::Result<core::BusSocketPtr> Subscribe(const std::string& e,
                                             const std::vector<std::string>& t) override {
    auto sub = real().Subscribe(e, t);
    if (!sub || e != "plugin.v1.event") return sub;
    auto wrapped = InjectingSocket::Wrap(*sub);
    if (!wrapped) return core::Unexpected(wrapped.error());
    std::lock_guard lock(mu_);
    last_events_ = *wrapped;
    return *wrapped;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<InjectingSocket> last_events_;
};

}  // namespace kelmoria::bus::testing

#endif  // KELMORIA_BUS_TESTING_INJECTING_BUS_H_
