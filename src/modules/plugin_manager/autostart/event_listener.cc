#include "modules/plugin_manager/autostart/event_listener.h"

#include <chrono>
#include <stop_token>
#include <utility>

#include "bus/saferecv/saferecv.h"

namespace kelmoria::modules::plugin_manager {
namespace {

constexpr std::chrono::seconds kErrorPause{1};

}  // namespace

EventListener::EventListener(ListenerSpec spec, logging::Logger log, core::Clock& clock)
    : spec_(std::move(spec)), log_(std::move(log)), clock_(clock) {}

EventListener::~EventListener() { Close(); }

bool EventListener::Open(core::MessageBus& bus) {
  auto sub = bus.Subscribe(spec_.exchange, spec_.topics);
  if (!sub) {
    log_.Error(spec_.subscribe_error, {logging::Err(sub.error())});
    return false;
  }
  if (core::Error err = (*sub)->SetRecvDeadline(std::chrono::nanoseconds::zero())) {
    log_.Error(spec_.configure_error, {logging::Err(err)});
    (*sub)->Close();
    return false;
  }
  if (!spec_.subscribed.empty()) log_.Debug(spec_.subscribed);
  core::MutexLock lock(mu_);
  socket_ = std::move(*sub);
  return true;
}

void EventListener::Run(const core::Context& ctx, const std::function<void()>& on_message) {
  core::BusSocketPtr socket;
  {
    core::MutexLock lock(mu_);
    socket = socket_;
  }
  if (!socket) return;
  // Runs at once when the context has ended already.
  std::stop_callback on_end(ctx.StopToken(), [this] { Close(); });
  auto shutting_down = [&] {
    if (!spec_.shutting_down.empty()) log_.Debug(spec_.shutting_down);
  };
  while (true) {
    if (ctx.Done()) {
      shutting_down();
      break;
    }
    auto frame = saferecv::Recv(*socket, clock_);
    if (frame) {
      on_message();
      continue;
    }
    if (frame.error().Is(core::ErrSocketClosed())) {
      // The context's end closes the socket too.
      if (ctx.Done()) {
        shutting_down();
      } else if (!spec_.socket_closed.empty()) {
        log_.Debug(spec_.socket_closed);
      }
      break;
    }
    log_.Error(spec_.receive_error, {logging::Err(frame.error())});
    // A socket that keeps failing must not turn the loop into a spin.
    clock_.SleepFor(kErrorPause, ctx.StopToken());
  }
  Close();
}

void EventListener::Close() {
  core::BusSocketPtr socket;
  {
    core::MutexLock lock(mu_);
    socket = socket_;
  }
  // The socket stays, closed, so a Run that starts after this ends at its
  // first receive.
  if (socket) socket->Close();
}

}  // namespace kelmoria::modules::plugin_manager
