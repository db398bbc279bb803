#include "modules/common/subscription_task.h"

#include <utility>

#include "core/thread_name.h"

namespace kelmoria::modules {

core::Error SubscriptionTask::Open(core::BusSocketPtr sub, std::chrono::nanoseconds poll) {
  if (core::Error err = sub->SetRecvDeadline(poll)) {
    sub->Close();
    return err;
  }
  sub_ = std::move(sub);
  return core::Error();
}

void SubscriptionTask::Run(std::string thread_name,
                           std::function<void(std::stop_token, core::BusSocket&)> body) {
  // The task holds the socket too: a Stop that releases it never leaves the
  // task receiving from a destroyed one.
  task_ = core::StartNamedThread(
      std::move(thread_name),
      [sub = sub_, body = std::move(body)](std::stop_token stop) { body(stop, *sub); });
}

void SubscriptionTask::Stop() {
  if (task_.joinable()) {
    task_.request_stop();
    if (sub_) sub_->Close();
    task_.join();
  }
  if (sub_) {
    sub_->Close();
    sub_.reset();
  }
}

}  // namespace kelmoria::modules
