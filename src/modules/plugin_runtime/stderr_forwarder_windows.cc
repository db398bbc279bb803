#include <windows.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/thread_name.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/stderr_forwarder.h"
#include "platform/pipe_io.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

// One instance's forwarding, on its own task: the read blocks in the pipe
// until bytes come, the plugin's side closes (its exit closes its ends) or
// a stop cancels it.
class Forwarding {
 public:
  Forwarding(std::shared_ptr<PluginInstance> inst, platform::PipeEnd end,
             const logging::Logger& logger, CrashCapture::Options capture)
      : inst_(std::move(inst)),
        end_(end),
        logger_(logger),
        sink_(*inst_, logger, std::move(capture)) {}
  ~Forwarding() { platform::ClosePipe(end_); }

  void Run(std::stop_token group_stop) {
    logger_.Debug("starting log forwarding for plugin", {{"plugin_id", inst_->instance_id}});
    // The reader does not own the end: after a stop the rest is read from
    // it directly.
    auto reader = platform::PipeReader::Open(end_, /*owns_end=*/false);
    if (!reader) {
      sink_.Finish(reader.error());
      End();
      return;
    }
    const auto stop = [this, r = reader->get()] {
      stopping_ = true;
      r->Stop();
    };
    std::stop_callback on_stop(inst_->stderr_stop.Token(), stop);
    std::stop_callback on_group_stop(group_stop, stop);
    std::vector<char> chunk(kStderrReadBuffer);
    core::Error err;
    for (;;) {
      auto n = (*reader)->Read(chunk);
      if (!n) {
        if (!n.error().Is(platform::ErrPipeStopped())) err = n.error();
        break;
      }
      if (*n == 0) break;
      sink_.Take(std::string_view(chunk.data(), *n));
    }
    if (stopping_) Drain(chunk);
    sink_.Finish(err);
    End();
  }

  // Forwarding that never ran: the error logged, the pipe closed.
  void Abandon(const core::Error& err) {
    sink_.Finish(err);
    End();
  }

 private:
  // What is in the pipe already, without waiting for more: a plugin's last
  // words before its exit (or something it started, which may hold the
  // pipe open for good) are not lost.
  void Drain(std::vector<char>& chunk) {
    for (size_t drained = 0; drained < kStderrDrainOnStopBytes;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(end_, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
        return;
      }
      auto n = platform::ReadPipe(end_, chunk.data(), std::min<size_t>(available, chunk.size()));
      if (!n || *n == 0) return;
      drained += *n;
      sink_.Take(std::string_view(chunk.data(), *n));
    }
  }

  // The pipe closed and the instance told.
  void End() {
    platform::ClosePipe(end_);
    end_ = platform::kNoPipeEnd;
    logger_.Debug("log forwarding stopped for plugin", {{"plugin_id", inst_->instance_id}});
    inst_->stderr_done.Close();
  }

  const std::shared_ptr<PluginInstance> inst_;
  platform::PipeEnd end_;
  const logging::Logger& logger_;
  StderrSink sink_;
  std::atomic<bool> stopping_{false};
};

}  // namespace

void StderrForwarder::Start(ChildWatcher& /*watcher*/, core::TaskGroup& tasks,
                            std::shared_ptr<PluginInstance> inst, platform::PipeEnd end,
                            const logging::Logger& runtime_logger, CrashCapture::Options capture) {
  const std::string name = core::ThreadName("rt-stderr", core::InstanceTag(inst->instance_id));
  auto f = std::make_shared<Forwarding>(std::move(inst), end, runtime_logger, std::move(capture));
  if (core::Error err = tasks.Spawn(name, [f](std::stop_token stop) { f->Run(stop); })) {
    // Forwarding ends at once, as for a pipe that cannot be read.
    f->Abandon(err);
  }
}

}  // namespace kelmoria::modules::plugin_runtime
