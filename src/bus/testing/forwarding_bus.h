// Test equipment: a bus and a bus socket that hand every call on to real
// ones. A test derives from them and overrides only the calls it watches or
// changes, so that everything else behaves as on the real bus.
#ifndef KELMORIA_BUS_TESTING_FORWARDING_BUS_H_
#define KELMORIA_BUS_TESTING_FORWARDING_BUS_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bus_socket.h"
#include "core/message_bus.h"

namespace kelmoria::bus::testing {

// Holds no state but the pointer to the real socket: each call goes straight through with its
// arguments and result unchanged. A subclass can keep a call from the real socket by overriding
// it, as InjectingSocket does with SetRecvDeadline.
class ForwardingSocket : public core::BusSocket {
 public:
  // `real` must not be null: the calls dereference it without a check.
  explicit ForwardingSocket(core::BusSocketPtr real) : real_(std::move(real)) {}

  core::Result<std::string> Recv() override { return real_->Recv(); }
  core::Error Send(std::string_view m) override { return real_->Send(m); }
  core::Error SetRecvDeadline(std::chrono::nanoseconds d) override {
    return real_->SetRecvDeadline(d);
  }
  core::Error SetSendDeadline(std::chrono::nanoseconds d) override {
    return real_->SetSendDeadline(d);
  }
  core::Error Close() override { return real_->Close(); }

 protected:
  // Lets an override reach the real socket without going through its own overrides again.
  core::BusSocket& real() const { return *real_; }

 private:
  const core::BusSocketPtr real_;
};

// Shares ownership of the real bus, which therefore outlives this wrapper's calls. Calls the real
// bus makes on itself do not come back through the overrides here.
class ForwardingBus : public core::MessageBus {
 public:
  explicit ForwardingBus(std::shared_ptr<core::MessageBus> real) : real_(std::move(real)) {}

  // The socket is passed on as given, not unwrapped; the v1 bus accepts only its own NngSocket
  // here and returns an error for another type.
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
  // A timeout of zero or less is passed on as it is, so the real bus picks its default.
  core::RpcResult Request(const std::string& e, const std::string& m, const std::string& s,
                          core::Metadata md, std::string_view p,
                          std::chrono::nanoseconds t) override {
    return real_->Request(e, m, s, std::move(md), p, t);
  }
  core::Error Serve(const std::string& e, core::RpcHandlerFunc h) override {
    return real_->Serve(e, std::move(h));
  }
  // Returns the real bus's own socket; a subclass that wants to watch it has to wrap it here, as
  // InjectingBus does.
  core::Result<core::BusSocketPtr> Subscribe(const std::string& e,
                                             const std::vector<std::string>& t) override {
    return real_->Subscribe(e, t);
  }

 protected:
  core::MessageBus& real() const { return *real_; }

 private:
  const std::shared_ptr<core::MessageBus> real_;
};

}  // namespace kelmoria::bus::testing

#endif  // KELMORIA_BUS_TESTING_FORWARDING_BUS_H_
