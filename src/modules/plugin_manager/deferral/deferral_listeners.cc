#include "modules/plugin_manager/deferral/deferral_listeners.h"

#include "core/thread_name.h"
#include "plugincontrol/names.h"

namespace kelmoria::modules::plugin_manager {
DeferralListenerOptions::DeferralListenerOptions()
    : log(logging::NewModuleLogger("agent-core:plugin-manager")) {}

DeferralListeners::DeferralListeners(DeferralListenerOptions options)
    : o_(std::move(options)), force_apply_(o_.bus, *o_.engine, *o_.reconcile_mu, o_.log) {}

core::BusSocketPtr DeferralListeners::Open(const std::string& exchange, const std::string& topic,
                                           const Listener& texts,
                                           std::chrono::nanoseconds receive_deadline) {
  auto socket = o_.bus->Subscribe(exchange, {topic});
  if (!socket) {
    o_.log.Error(texts.subscribe_failed, {{"error", socket.error()}});
    return nullptr;
  }
  if (core::Error err = (*socket)->SetRecvDeadline(receive_deadline)) {
    o_.log.Error(texts.configure_failed, {{"error", err}});
    (*socket)->Close();
    return nullptr;
  }
  return *socket;
}

void DeferralListeners::Start() {
  if (!o_.bus || started_) return;
  started_ = true;
  {
    core::MutexLock lock(sweep_mu_);
    last_sweep_ = clock().SteadyNow();
  }
  static const Listener kIdle{"failed to subscribe to workload idle events",
                              "failed to configure workload idle socket",
                              "error receiving workload idle event"};
  static const Listener kForce{"failed to subscribe to plugin force-apply commands",
                               "failed to configure plugin force-apply socket",
                               "plugin force-apply receive failed"};
  const auto quiet_wait =
      o_.quiet_wait > std::chrono::nanoseconds::zero() ? o_.quiet_wait : o_.sweep_interval;
  if (auto idle = Open(plugincontrol::kEventExchange, plugincontrol::kTopicWorkloadIdlePrefix,
                       kIdle, quiet_wait)) {
    sockets_.push_back(idle);
    tasks_.emplace_back([this, idle](std::stop_token stop) {
      core::SetCurrentThreadName("pm-defer-idle");
      Run(
          stop, idle, kIdle, [this](const std::string&) { SweepNow(); },
          [this] {
            if (!o_.engine->HasDeferrals()) return;
            bool due;
            {
              core::MutexLock lock(sweep_mu_);
              due = clock().SteadyNow() - last_sweep_ >= o_.sweep_interval;
            }
            if (due) SweepNow();
          });
    });
  }
  if (auto force =
          Open(kForceApplyExchange, kForceApplyTopic, kForce, std::chrono::nanoseconds::zero())) {
    force_ = std::make_unique<bus::v1::Listener>();
    core::Error err =
        force_->Start(force,
                      {.on_frame = [this](std::string frame) { force_apply_.HandleFrame(frame); },
                       .on_error =
                           [this](const core::Error& err) {
                             o_.log.Error(kForce.receive_failed, {{"error", err}});
                           }},
                      {.task_name = "pm-defer-force", .clock = &clock()});
    if (err) o_.log.Error(kForce.configure_failed, {{"error", err}});
  }
}

void DeferralListeners::Stop() {
  if (force_) force_->Stop();
  for (auto& t : tasks_) t.request_stop();
  for (auto& s : sockets_) s->Close();
  tasks_.clear();  // joins
  sockets_.clear();
}

void DeferralListeners::SweepNow() {
  {
    core::MutexLock reconcile(*o_.reconcile_mu);
    o_.engine->SweepDeferrals(o_.roster ? o_.roster() : std::vector<std::string>{});
  }
  core::MutexLock lock(sweep_mu_);
  last_sweep_ = clock().SteadyNow();
}

void DeferralListeners::Run(std::stop_token stop, core::BusSocketPtr socket, const Listener& texts,
                            const std::function<void(const std::string&)>& on_message,
                            const std::function<void()>& on_timeout) {
  while (!stop.stop_requested()) {
    auto frame = socket->Recv();
    if (stop.stop_requested()) break;
    if (frame) {
      on_message(*frame);
      continue;
    }
    if (frame.error().Is(core::ErrRecvTimeout())) {
      on_timeout();
      continue;
    }
    if (frame.error().Is(core::ErrSocketClosed())) break;
    o_.log.Error(texts.receive_failed, {{"error", frame.error()}});
  }
  socket->Close();
}

}  // namespace kelmoria::modules::plugin_manager
