// Test equipment: a bus whose "plugin.v1.event" subscriptions can be handed
// frames that no publisher on the real bus can produce (a frame without a
// topic separator, a broken envelope). Everything else goes to the real bus.
#ifndef KELMORIA_BUS_TESTING_INJECTING_BUS_H_
#define KELMORIA_BUS_TESTING_INJECTING_BUS_H_

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bus_socket.h"
#include "core/message_bus.h"

namespace kelmoria::bus::testing {

// A subscription socket that hands out frames put into it before those of
// the real socket: the only way to deliver a frame that no publisher on
// the bus can produce.
class InjectingSocket : public core::BusSocket {
 public:
  explicit InjectingSocket(core::BusSocketPtr real) : real_(std::move(real)) {}
  void Inject(std::string frame) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
  }
  core::Result<std::string> Recv() override {
    {
      std::lock_guard lock(mu_);
      if (!frames_.empty()) {
        std::string f = std::move(frames_.front());
        frames_.pop_front();
        return f;
      }
    }
    return real_->Recv();
  }
  core::Error Send(std::string_view m) override { return real_->Send(m); }
  core::Error SetRecvDeadline(std::chrono::nanoseconds d) override {
    return real_->SetRecvDeadline(d);
  }
  core::Error SetSendDeadline(std::chrono::nanoseconds d) override {
    return real_->SetSendDeadline(d);
  }
  core::Error Close() override { return real_->Close(); }

 private:
  core::BusSocketPtr real_;
  std::mutex mu_;
  std::deque<std::string> frames_;
};

// The real bus, with the "plugin.v1.event" subscriptions made injectable.
class InjectingBus : public core::MessageBus {
 public:
  explicit InjectingBus(std::shared_ptr<core::MessageBus> real) : real_(std::move(real)) {}
  // Delivered to the most recent "plugin.v1.event" subscription.
  void Inject(std::string frame) {
    std::lock_guard lock(mu_);
    last_events_->Inject(std::move(frame));
  }

  core::Error AddSubscription(core::BusSocket& s, const std::vector<std::string>& t) override {
    return real_->AddSubscription(s, t);
  }
  core::Error Close() override { return real_->Close(); }
  core::Result<core::BusSocketPtr> ConnectPair(const std::string& e) override {
    return real_->ConnectPair(e);
  }
  core::Result<std::string> GetExchangeAddress(const std::string& e) override {
    return real_->GetExchangeAddress(e);
  }
  core::RpcResult HandleBusRequest(const core::RpcRequest& r) override {
    return real_->HandleBusRequest(r);
  }
  core::Error Publish(const std::string& e, const std::string& t, const std::string& s,
                      const core::Metadata& m, std::string_view p) override {
    return real_->Publish(e, t, s, m, p);
  }
  core::Error RemoveSubscription(core::BusSocket& s, const std::vector<std::string>& t) override {
    return real_->RemoveSubscription(s, t);
  }
  core::RpcResult Request(const std::string& e, const std::string& m, const std::string& s,
                          core::Metadata md, std::string_view p,
                          std::chrono::nanoseconds t) override {
    return real_->Request(e, m, s, std::move(md), p, t);
  }
  core::Error Serve(const std::string& e, core::RpcHandlerFunc h) override {
    return real_->Serve(e, std::move(h));
  }
  core::Result<core::BusSocketPtr> Subscribe(const std::string& e,
                                             const std::vector<std::string>& t) override {
    auto sub = real_->Subscribe(e, t);
    if (!sub || e != "plugin.v1.event") return sub;
    auto wrapped = std::make_shared<InjectingSocket>(*sub);
    std::lock_guard lock(mu_);
    last_events_ = wrapped;
    return wrapped;
  }

 private:
  std::shared_ptr<core::MessageBus> real_;
  std::mutex mu_;
  std::shared_ptr<InjectingSocket> last_events_;
};

}  // namespace kelmoria::bus::testing

#endif  // KELMORIA_BUS_TESTING_INJECTING_BUS_H_
