#include "modules/plugin_manager/autostart/event_listener.h"

#include <chrono>
#include <stop_token>
#include <utility>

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
    (void)(*sub)->Close();
    return false;
  }
  if (!spec_.subscribed.empty()) log_.Debug(spec_.subscribed);
  core::MutexLock lock(mu_);
  socket_ = std::move(*sub);
  return true;
}

void EventListener::Run(const core::Context& ctx, std::function<void()> on_message,
                        std::string task_name) {
  core::BusSocketPtr socket;
  bus::v1::Listener* listener;
  bool closed;
  {
    core::MutexLock lock(mu_);
    if (listener_ || !socket_) return;
    socket = std::move(socket_);
    ctx_ = ctx;
    closed = closed_;
    listener_ = std::make_unique<bus::v1::Listener>();
    listener = listener_.get();
  }
  if (closed) {
    // Closed before it ran: it ends as a receive on the closed socket would.
    SayEnded(ctx);
    return;
  }
  core::Error err = listener->Start(
      socket,
      {.on_frame =
           [ctx, on_message = std::move(on_message)](std::string) {
             // A message that came just before the context's end is not acted on.
             if (!ctx.Done()) on_message();
           },
       .on_error =
           [this](const core::Error& err) { log_.Error(spec_.receive_error, {logging::Err(err)}); },
       // The context's end closes the socket too.
       .on_closed = [this, ctx] { SayEnded(ctx); }},
      {.task_name = std::move(task_name),
       .clock = &clock_,
       .error_pause = kErrorPause,
       .also_stop = ctx.StopToken()});
  if (err) log_.Error(spec_.configure_error, {logging::Err(err)});
}

void EventListener::SayEnded(const core::Context& ctx) {
  {
    core::MutexLock lock(mu_);
    if (ended_said_) return;
    ended_said_ = true;
  }
  const std::string& line = ctx.Done() ? spec_.shutting_down : spec_.socket_closed;
  if (!line.empty()) log_.Debug(line);
}

void EventListener::Close() {
  core::BusSocketPtr socket;
  bus::v1::Listener* listener;
  core::Context ctx;
  {
    core::MutexLock lock(mu_);
    closed_ = true;
    socket = socket_;
    listener = listener_.get();
    ctx = ctx_;
  }
  // A Run that starts after this ends at once.
  if (socket) (void)socket->Close();
  if (listener == nullptr) return;
  // Waits for an action under way; the listener itself lives as long as
  // this object, so a second Close finds it still.
  listener->Stop();
  SayEnded(ctx);
}

}  // namespace kelmoria::modules::plugin_manager
