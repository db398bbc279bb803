#include "modules/common/database_ready.h"

#include "bus/saferecv/saferecv.h"
#include "bus/v1/envelope.h"
#include "plugincontrol/names.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules {

std::string DatabaseReadyPrefix() {
  return std::string(plugincontrol::kTopicReadyPrefix) + kDatabasePlugin;
}

bool IsDatabaseReadyTopic(std::string_view topic) {
  constexpr std::string_view kReady = plugincontrol::kTopicReadyPrefix;
  return topic.starts_with(kReady) &&
         pluginidentity::BelongsTo(topic.substr(kReady.size()), kDatabasePlugin);
}

DatabaseReadyListener::DatabaseReadyListener(logging::Logger logger, core::Clock& clock)
    : logger_(std::move(logger)), clock_(clock) {}

core::Error DatabaseReadyListener::Start(const core::Context& ctx, core::MessageBus& bus,
                                         Callback callback, std::string thread_name) {
  auto sub = bus.Subscribe(plugincontrol::kEventExchange, {DatabaseReadyPrefix()});
  if (!sub) return core::Wrap(sub.error(), "failed to subscribe to database ready event");
  if (core::Error err = task_.Open(*sub)) {
    return core::Wrap(err, "failed to configure ready subscription socket");
  }
  task_.Run(
      std::move(thread_name),
      [this, ctx, cb = std::move(callback)](std::stop_token stop, core::BusSocket& sub) {
        while (!stop.stop_requested() && !ctx.Done()) {
          auto frame = saferecv::Recv(sub, clock_);
          if (frame) {
            // The prefix also selects plugins whose names merely begin with
            // "database"; a store that is not serving would then open the sync.
            // A frame without a topic is left to the callback to reject.
            auto parts = bus::v1::SplitFrame(*frame);
            if (parts && !IsDatabaseReadyTopic(parts->topic)) {
              logger_.Debug("ignoring ready event of another plugin",
                            {{"topic", std::string(parts->topic)}});
              continue;
            }
            cb(*frame);
            continue;
          }
          // A closed socket never delivers again: the listener was stopped, its
          // context ended, or the bus is gone.
          if (stop.stop_requested() || ctx.Done() || frame.error().Is(core::ErrSocketClosed()))
            return;
          logger_.Error("error receiving from ready subscription socket",
                        {logging::Err(frame.error())});
          clock_.SleepFor(kReadyErrorPause, stop);
        }
      },
      ctx.StopToken());
  return core::Error();
}

void DatabaseReadyListener::Stop() { task_.Stop(); }

}  // namespace kelmoria::modules
