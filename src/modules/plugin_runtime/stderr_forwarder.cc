/*
 * Copies a plugin's standard error into the log line by line, blocking the calling thread until
 * the stream ends, a read fails or a stop is signalled. One poll waits on the pipe and the stop
 * descriptor together, and LineSplitter keeps an unfinished line between reads. After a stop, a
 * bounded non-blocking drain takes what is still in the pipe. However the loop ends, the last
 * partial line is flushed before the pipe and then stderr_done are closed.
 */
#include "modules/plugin_runtime/stderr_forwarder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "modules/plugin_runtime/instance.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

// What a stop still reads from a pipe that may never end.
constexpr size_t kDrainOnStopBytes = 1 << 20;

class LineSplitter {
 public:
  LineSplitter(const logging::Logger& plugin_log, const logging::Logger& runtime_log, const std::string& id)
      : plugin_log_(plugin_log), runtime_log_(runtime_log), id_(id) {}

  void Feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char c = data[i];
      if (c == '\n') {
        Emit();
        continue;
      }
      // The cap counts the line feed too.
      if (line_.size() + 1 < kStderrLineCap) {
        line_.push_back(c);
      } else {
        // The rest of an overlong line is dropped up to its line feed, so line_ holds at most
        // kStderrLineCap - 1 bytes.
        truncated_ = true;
      }
    }
  }
  // The last line, when the stream ended without a line feed.
  void Flush() {
    if (!line_.empty() || truncated_) Emit();
  }

 private:
  void Emit() {
    while (!line_.empty() && (line_.back() == '\r' || line_.back() == '\n')) line_.pop_back();
    if (truncated_) {
      runtime_log_.Debug("plugin log line exceeded cap; truncated",
                         {{"plugin_id", id_}, {"cap_bytes", static_cast<int64_t>(kStderrLineCap)}});
      line_ += " \u2026[truncated]";
    }
    // Blank lines are skipped, including a lone "\r\n", which is empty once its ending is
    // stripped.
    if (!line_.empty()) plugin_log_.Info(line_);
    line_.clear();
    truncated_ = false;
  }

  // References, not copies: both loggers and the id must outlive the splitter.
  const logging::Logger& plugin_log_;
  const logging::Logger& runtime_log_;
  const std::string& id_;
  std::string line_;
  bool truncated_ = false;
};

}  // namespace

void ForwardPluginStderr(PluginInstance& inst, int fd, const logging::Logger& runtime_logger) {
  runtime_logger.Debug("starting log forwarding for plugin", {{"plugin_id", inst.instance_id}});
  const logging::Logger plugin_log(logging::NewProxyLogger(
      {{"component", inst.plugin_name}, {"plugin", inst.plugin_name}, {"plugin_id", inst.instance_id}}));
  LineSplitter lines(plugin_log, runtime_logger, inst.instance_id);
  char buf[65536];
  bool stopped = false;
  while (fd >= 0) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {inst.stderr_stop.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop is checked before the pipe is read, so a plugin that never stops writing cannot
    // hold it off.
    if (fds[1].revents != 0) {
      stopped = true;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      runtime_logger.Error("error reading logs from plugin",
                           {{"plugin_id", inst.instance_id}, {"error", std::string(std::strerror(errno))}});
      break;
    }
    if (n == 0) break;
    lines.Feed(buf, static_cast<size_t>(n));
  }
  if (stopped && fd >= 0) {
    // What the plugin wrote before it ended is in the pipe already.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The limit is tested before each read: 16 full reads of 65536 bytes reach it exactly, while
    // short reads can pass it by less than one buffer.
    size_t drained = 0;
    while (drained < kDrainOnStopBytes) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      lines.Feed(buf, static_cast<size_t>(n));
      drained += static_cast<size_t>(n);
    }
  }
  lines.Flush();
  if (fd >= 0) ::close(fd);
  runtime_logger.Debug("log forwarding stopped for plugin", {{"plugin_id", inst.instance_id}});
  // Closed last, so that whoever waits on it finds the final line logged and the pipe closed.
  inst.stderr_done.Close();
}

}  // namespace kelmoria::modules::plugin_runtime
