#include "modules/common/subscription_task.h"

#include <chrono>
#include <utility>

#include "core/thread_name.h"

namespace kelmoria::modules {

core::Error SubscriptionTask::Open(core::BusSocketPtr sub) {
  if (core::Error err = sub->SetRecvDeadline(std::chrono::nanoseconds::zero())) {
    (void)sub->Close();
    return err;
  }
  sub_ = std::move(sub);
  return core::Error();
}

void SubscriptionTask::Run(std::string thread_name,
                           std::function<void(std::stop_token, core::BusSocket&)> body,
                           std::stop_token also_stop) {
  // The task holds the socket too: a Stop that releases it never leaves the
  // task receiving from a destroyed one.
  task_ = core::StartNamedThread(std::move(thread_name), [sub = sub_, body = std::move(body),
                                                          also_stop](std::stop_token stop) {
    // Runs at once when `also_stop` has stopped already.
    std::stop_callback close(also_stop, [&sub] { (void)sub->Close(); });
    body(stop, *sub);
  });
}

void SubscriptionTask::Stop() {
  if (task_.joinable()) {
    task_.request_stop();
    if (sub_) (void)sub_->Close();
    task_.join();
  }
  if (sub_) {
    (void)sub_->Close();
    sub_.reset();
  }
}

}  // namespace kelmoria::modules
