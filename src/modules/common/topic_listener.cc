#include "modules/common/topic_listener.h"

#include "bus/saferecv/saferecv.h"
#include "core/thread_name.h"

namespace kelmoria::modules {

bool DecodeFrame(const std::string& frame, BusEvent* out) {
  auto parsed = bus::v1::ParseFrame(frame);
  if (!parsed) return false;
  *out = std::move(*parsed);
  return true;
}

core::Error TopicListener::Start(core::MessageBus& bus, const std::string& exchange,
                                 const std::vector<std::string>& topics, Callback callback) {
  auto sub = bus.Subscribe(exchange, topics);
  if (!sub) return sub.error();
  if (core::Error err = task_.Open(*sub)) return err;
  task_.Run(core::ThreadName("sub", exchange),
            [cb = std::move(callback)](std::stop_token st, core::BusSocket& sub) {
              while (!st.stop_requested()) {
                auto frame = saferecv::Recv(sub);
                if (!frame) {
                  if (frame.error().Is(core::ErrSocketClosed())) return;
                  continue;  // a caught fault; saferecv paused already
                }
                BusEvent ev;
                if (DecodeFrame(*frame, &ev)) cb(ev);
              }
            });
  return core::Error();
}

void TopicListener::Stop() { task_.Stop(); }

}  // namespace kelmoria::modules
