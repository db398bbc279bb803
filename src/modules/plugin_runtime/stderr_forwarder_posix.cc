/*
 * Reads a plugin's standard error from callbacks on a shared ChildWatcher. Watch registers one
 * callback for the pipe and one for the stop event, and each holds a shared_ptr that keeps the
 * Forwarding alive after Start returns. Both read through ReadOnce, which passes the bytes to the
 * sink, and once registered, forwarding ends through Finish. The state has no lock, so the
 * callbacks must not run at the same time.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/stderr_forwarder.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

// Reads per wake-up: a plugin that writes without pause cannot hold the
// watcher, which serves every other instance too, for longer.
constexpr int kReadsPerWake = 4;

// One instance's forwarding; lives as long as the watcher holds it.
class Forwarding {
 public:
  // The sink is built from *inst_ because the parameter has been moved from by then; this needs
  // inst_ to stay declared before sink_.
  Forwarding(ChildWatcher& watcher, std::shared_ptr<PluginInstance> inst, int fd,
             const logging::Logger& logger, CrashCapture::Options capture)
      : watcher_(watcher),
        inst_(std::move(inst)),
        fd_(fd),
        logger_(logger),
        sink_(*inst_, logger, std::move(capture)) {}
  ~Forwarding() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The pipe is made non-blocking before it is registered: ReadOnce needs EAGAIN to recognise an
  // empty pipe, and a blocking read would stall the watcher.
  void Watch(const std::shared_ptr<Forwarding>& self) {
    logger_.Debug("starting log forwarding for plugin", {{"plugin_id", inst_->instance_id}});
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    auto pipe = watcher_.Add(fd_, [self](ChildWatcher::Id) { self->Readable(); });
    // If the first registration failed, its error is carried into stop, so one check below covers
    // both.
    auto stop =
        pipe ? watcher_.Add(inst_->stderr_stop.fd(), [self](ChildWatcher::Id) { self->Stopped(); })
             : core::Result<ChildWatcher::Id>(core::Unexpected(pipe.error()));
    if (!stop) {
      logger_.Error("error reading logs from plugin",
                    {{"plugin_id", inst_->instance_id}, logging::Err(stop.error())});
      // Unregistered before End closes the descriptor, as in Finish; otherwise the watcher could
      // be left with a number the system may reuse.
      if (pipe) watcher_.Remove(*pipe);
      End();
      return;
    }
    pipe_id_ = *pipe;
    stop_id_ = *stop;
  }

 private:
  void Readable() {
    for (int i = 0; i < kReadsPerWake && !ended_; ++i) {
      if (!ReadOnce()) return;
    }
  }

  // Drains the pipe until ReadOnce returns false. An empty pipe gives false without finishing,
  // hence the call below; the end of the stream, a read error or the limit has already set ended_.
  void Stopped() {
    stopping_ = true;
    while (!ended_ && ReadOnce()) {
    }
    if (!ended_) Finish(core::Error());
  }

  // One read; false when nothing more is readable now or the stream ended.
  bool ReadOnce() {
    // Only bytes read after the stop count. At 1048575 one more read is still made, so the total
    // can pass the limit by less than one buffer.
    if (stopping_ && drained_ >= kStderrDrainOnStopBytes) {
      Finish(core::Error());
      return false;
    }
    char chunk[kStderrReadBuffer];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      // True here means try again, not that bytes were taken.
      if (errno == EINTR) return true;
      if (errno == EAGAIN) return false;
      Finish(core::Errorf("read: {}", std::strerror(errno)));
      return false;
    }
    if (n == 0) {
      Finish(core::Error());
      return false;
    }
    if (stopping_) drained_ += static_cast<size_t>(n);
    sink_.Take(std::string_view(chunk, static_cast<size_t>(n)));
    return true;
  }

  void Finish(const core::Error& err) {
    sink_.Finish(err);
    watcher_.Remove(pipe_id_);
    watcher_.Remove(stop_id_);
    End();
  }

  // The pipe closed and the instance told; the watcher's references (the
  // last ones) go when this call returns.
  void End() {
    ended_ = true;
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    logger_.Debug("log forwarding stopped for plugin", {{"plugin_id", inst_->instance_id}});
    inst_->stderr_done.Close();
  }

  ChildWatcher& watcher_;
  const std::shared_ptr<PluginInstance> inst_;
  int fd_;
  const logging::Logger& logger_;
  StderrSink sink_;
  ChildWatcher::Id pipe_id_ = 0;
  ChildWatcher::Id stop_id_ = 0;
  bool stopping_ = false;
  bool ended_ = false;
  size_t drained_ = 0;
};

}  // namespace

void StderrForwarder::Start(ChildWatcher& watcher, core::TaskGroup& /*tasks*/,
                            std::shared_ptr<PluginInstance> inst, platform::PipeEnd end,
                            const logging::Logger& runtime_logger, CrashCapture::Options capture) {
  auto f = std::make_shared<Forwarding>(watcher, std::move(inst), end, runtime_logger,
                                        std::move(capture));
  f->Watch(f);
}

}  // namespace kelmoria::modules::plugin_runtime
