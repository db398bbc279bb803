#include "modules/common/database_ready.h"

#include "bus/v1/envelope.h"
#include "plugincontrol/event_sender.h"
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
  Stop();
  listener_ = std::make_unique<bus::v1::Listener>();
  core::Error err = listener_->Start(
      *sub,
      {.on_frame =
           [this, ctx, cb = std::move(callback)](std::string frame) {
             // A frame that came just before the context's end is not acted on.
             if (ctx.Done()) return;
             // The prefix also selects plugins whose names merely begin with
             // "database"; a store that is not serving would then open the sync.
             // A frame without a topic is left to the callback to reject.
             auto parts = bus::v1::SplitFrame(frame);
             if (parts && !IsDatabaseReadyTopic(parts->topic)) {
               logger_.Debug("ignoring ready event of another plugin",
                             {{"topic", std::string(parts->topic)}});
               return;
             }
             // Any plugin may publish this topic; only the database's own
             // gateway stamps the instance it names. An envelope that does
             // not decode is left to the callback to reject.
             if (parts) {
               auto envelope = bus::v1::DecodeEnvelope(parts->envelope);
               if (envelope &&
                   !plugincontrol::BelieveAnnouncement(logger_, parts->topic, envelope->source))
                 return;
             }
             cb(frame);
           },
       .on_error =
           [this](const core::Error& err) {
             logger_.Error("error receiving from ready subscription socket", {logging::Err(err)});
           }},
      {.task_name = std::move(thread_name),
       .clock = &clock_,
       .error_pause = kReadyErrorPause,
       .also_stop = ctx.StopToken()});
  if (err) return core::Wrap(err, "failed to configure ready subscription socket");
  return core::Error();
}

void DatabaseReadyListener::Stop() {
  if (listener_) listener_->Stop();
}

}  // namespace kelmoria::modules
