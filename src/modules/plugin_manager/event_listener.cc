/*
 * Receives frames from one bus subscription and calls back for each until the context is done or
 * the socket is closed. Open stores the socket under mu_, Run copies the pointer and loops on it,
 * and Close ends that loop by closing the socket under it.
 */
#include "modules/plugin_manager/event_listener.h"

#include <utility>

#include "bus/saferecv/saferecv.h"

namespace kelmoria::modules::plugin_manager {
namespace {

constexpr std::chrono::seconds kErrorPause{1};

}  // namespace

EventListener::EventListener(ListenerSpec spec, logging::Logger log,
                             std::chrono::nanoseconds receive_deadline, core::Clock& clock)
    : spec_(std::move(spec)),
      log_(std::move(log)),
      receive_deadline_(receive_deadline),
      clock_(clock) {}

EventListener::~EventListener() { Close(); }

bool EventListener::Open(core::MessageBus& bus) {
  auto sub = bus.Subscribe(spec_.exchange, spec_.topics);
  if (!sub) {
    log_.Error(spec_.subscribe_error, {logging::Err(sub.error())});
    return false;
  }
  if (core::Error err = (*sub)->SetRecvDeadline(receive_deadline_)) {
    log_.Error(spec_.configure_error, {logging::Err(err)});
    (*sub)->Close();
    return false;
  }
  if (!spec_.subscribed.empty()) log_.Debug(spec_.subscribed);
  // Stored only once it is subscribed and has its deadline, so a failed Open leaves socket_ as it
  // was.
  core::MutexLock lock(mu_);
  socket_ = std::move(*sub);
  return true;
}

void EventListener::Run(const core::Context& ctx, const std::function<void()>& on_message,
                        const std::function<void()>& on_timeout) {
  core::BusSocketPtr socket;
  {
    // Only the pointer is copied under the lock; receiving with mu_ held would keep Close from
    // reaching the socket.
    core::MutexLock lock(mu_);
    socket = socket_;
  }
  if (!socket) return;
  while (true) {
    if (ctx.Done()) {
      if (!spec_.shutting_down.empty()) log_.Debug(spec_.shutting_down);
      break;
    }
    auto frame = saferecv::Recv(*socket, clock_);
    if (frame) {
      on_message();
      continue;
    }
    // The context is looked at only between receives, so the receive deadline also limits how long
    // a cancelled context goes unnoticed on a quiet socket.
    if (frame.error().Is(core::ErrRecvTimeout())) {
      if (on_timeout) on_timeout();
      continue;
    }
    if (frame.error().Is(core::ErrSocketClosed())) {
      if (!spec_.socket_closed.empty()) log_.Debug(spec_.socket_closed);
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
