/*
 * Reads settings from the configuration service over the message bus and turns their text into
 * values. GetYaml runs the blocking bus request on a separate task, so a caller whose context ends
 * can leave at once while the request finishes by itself. The task registry keeps such abandoned
 * threads and joins them during later reads. The remaining functions check arguments, parse
 * integers and supply fallbacks.
 */
#include "configutil/configutil.h"

#include <charconv>
#include <cstdint>
#include <list>
#include <thread>

#include "core/channel.h"
#include "core/mutex.h"
#include "core/signal.h"
#include "core/thread_name.h"
#include "core/wait.h"

namespace kelmoria::configutil {

namespace {

// Request tasks whose caller stopped waiting finish on their own (bounded by
// the request time-out); finished ones are joined by later reads.
class RequestTasks {
 public:
  static RequestTasks& Get() {
    // Never destroyed on purpose: destroying a std::thread that is still joinable terminates the
    // process, and an abandoned request may still be running at exit.
    static auto* t = new RequestTasks();
    return *t;
  }
  // Starts `fn` on a task of its own; the id is for Join.
  uint64_t Run(std::function<void()> fn) {
    core::MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // The flag is the last thing a task sets, so this join hardly waits. Tasks still running are
      // left for a later call.
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared with the thread because Join may erase the Task before the thread has stored the
    // flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            core::SetCurrentThreadName("cfgu-request");
                            fn();
                            done->store(true);
                          }),
                          done, next_id_});
    return next_id_++;
  }

  // Joins task `id` (its function has returned or is about to), so the last
  // read of a process leaves no finished thread unjoined at exit.
  void Join(uint64_t id) {
    std::thread thread;
    {
      core::MutexLock lock(mu_);
      // The id may be gone already if another caller's Run has joined the finished task; then
      // there is nothing left to do.
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->id == id) {
          thread = std::move(it->thread);
          tasks_.erase(it);
          break;
        }
      }
    }
    // Joined outside the lock so other readers can start requests meanwhile.
    if (thread.joinable()) thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    uint64_t id;
  };
  core::Mutex mu_;
  std::list<Task> tasks_ KELMORIA_GUARDED_BY(mu_);
  uint64_t next_id_ KELMORIA_GUARDED_BY(mu_) = 1;
};

}  // namespace

core::Error CheckArgs(const std::string& key, const void* out) {
  if (key.empty()) {
    return core::Error(fmt::format("{}: config key cannot be empty", core::ErrInvalidInput()),
                       core::ErrInvalidInput());
  }
  if (!out) {
    return core::Error(
        fmt::format("{}: output variable must be a non-nil pointer", core::ErrInvalidInput()),
        core::ErrInvalidInput());
  }
  return core::Error();
}

core::Result<std::string> GetYaml(const core::Context& ctx, std::shared_ptr<core::MessageBus> bus,
                                  const std::string& key) {
  auto fail = [&](const core::Error& err) {
    return core::Unexpected(core::Wrapf(err, "config get request failed for key '{}'", key));
  };
  if (core::Error err = ctx.Err()) return fail(err);
  std::chrono::nanoseconds timeout = kRequestTimeout;
  // The request gets the smaller of the standard time-out and the caller's remaining time, so it
  // does not run on long after the caller's deadline.
  if (auto left = ctx.Remaining()) {
    if (*left <= std::chrono::nanoseconds::zero()) return fail(core::ErrDeadlineExceeded());
    timeout = std::min(timeout, *left);
  }
  // Room for one result lets the task deliver and finish even when nobody is waiting any more.
  core::Channel<core::RpcResult> result(1);
  core::Signal arrived;
  // Everything is captured by value because this function may return while the task still runs.
  const uint64_t task = RequestTasks::Get().Run([bus, key, timeout, result, arrived] {
    result.TrySend(
        bus->Request(kServiceExchange, "get", "configutil", {{"X-Config-Key", key}}, "", timeout));
    // Closed after the result is sent, so a caller woken by it always finds the result in the
    // channel.
    arrived.Close();
  });
  // Index 0 is the arrival. On any other index the task is left unjoined for a later Run to
  // collect.
  if (core::WaitAny({arrived.Token(), ctx.StopToken()}) != 0) {
    return fail(ctx.Err() ? ctx.Err() : core::ErrCanceled());
  }
  // The task only closes `arrived` and returns: joining it takes no time.
  RequestTasks::Get().Join(task);
  core::RpcResult reply = *result.TryRecv();
  if (reply.error) return fail(reply.error);
  auto ct = reply.metadata.find("content-type");
  // A reply without a content type counts as an empty one and is refused below.
  std::string got = ct == reply.metadata.end() ? "" : ct->second;
  if (got != "application/yaml") {
    return core::Unexpected(core::Error(
        fmt::format("{}: unexpected content type in response for key '{}': expected '{}', got '{}'",
                    core::ErrInternal(), key, "application/yaml", got),
        core::ErrInternal()));
  }
  return reply.payload;
}

core::Error SettingsReader::NoBus(const std::string& key) {
  return core::Errorf("config get request failed for key '{}': no message bus", key);
}

std::optional<int64_t> ParseIntegerSetting(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // from_chars takes a '-' but no '+'.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a decimal number: "12abc" stops early and "9223372036854775808"
  // overflows, so both give nullopt, while " +42 " gives 42.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

SettingsReader::Text SettingsReader::GetOr(const std::string& key, std::string fallback) const {
  std::string value;
  // The error is returned along with the fallback, so the caller can use the value and still
  // report why it was needed.
  if (core::Error err = Get(key, &value)) return {std::move(fallback), err};
  return {std::move(value), core::Error()};
}

}  // namespace kelmoria::configutil
