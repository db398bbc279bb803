#include "modules/plugin_runtime/stderr_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/plugin_log_line.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

// What a stop still reads from a pipe that may never end.
constexpr size_t kDrainOnStopBytes = 1 << 20;

}  // namespace

CappedLineReader::CappedLineReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

CappedLineReader::~CappedLineReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Appends what one read gives to buf_; false at the end (or the stop's
// drain reaching its end) or on an error.
bool CappedLineReader::Fill() {
  if (ended_ || fd_ < 0) return false;
  char chunk[kStderrReadBuffer];
  for (;;) {
    if (!stopping_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        error_ = core::Errorf("poll: {}", std::strerror(errno));
        ended_ = true;
        return false;
      }
      if (stop_fd_ >= 0 && fds[1].revents != 0 && (fds[0].revents & POLLIN) == 0) {
        stopping_ = true;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
      }
    }
    if (stopping_ && drained_ >= kDrainOnStopBytes) {
      ended_ = true;
      return false;
    }
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && !stopping_) continue;
      if (errno != EAGAIN) error_ = core::Errorf("read: {}", std::strerror(errno));
      ended_ = true;
      return false;
    }
    if (n == 0) {
      ended_ = true;
      return false;
    }
    if (stopping_) drained_ += static_cast<size_t>(n);
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

CappedLineReader::Status CappedLineReader::Next(std::string* line, bool* truncated) {
  line->clear();
  *truncated = false;
  bool any = false;
  for (;;) {
    if (pos_ >= buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (!Fill()) {
        if (any) break;  // the last line had no line feed
        return error_ ? Status::kError : Status::kEnd;
      }
    }
    any = true;
    const size_t nl = buf_.find('\n', pos_);
    const size_t end = nl == std::string::npos ? buf_.size() : nl + 1;
    // The cap counts raw bytes, the line feed included.
    const size_t room = kStderrLineCap - std::min(kStderrLineCap, line->size());
    const size_t take = std::min(room, end - pos_);
    line->append(buf_, pos_, take);
    if (take < end - pos_) *truncated = true;
    pos_ = end;
    if (nl != std::string::npos) break;
  }
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return Status::kLine;
}

void ForwardPluginStderr(PluginInstance& inst, int fd, const logging::Logger& runtime_logger,
                         CrashCapture::Options capture_options) {
  runtime_logger.Debug("starting log forwarding for plugin", {{"plugin_id", inst.instance_id}});
  CrashCapture capture(std::move(capture_options), runtime_logger);
  {
    CappedLineReader reader(fd, inst.stderr_stop.fd());
    try {
      std::string line;
      bool truncated = false;
      for (;;) {
        CappedLineReader::Status st = reader.Next(&line, &truncated);
        if (st == CappedLineReader::Status::kEnd) break;
        if (st == CappedLineReader::Status::kError) {
          runtime_logger.Error("error reading logs from plugin",
                               {{"plugin_id", inst.instance_id}, logging::Err(reader.error())});
          break;
        }
        if (truncated) {
          runtime_logger.Debug("plugin log line exceeded cap; truncated",
                               {{"plugin_id", inst.instance_id},
                                {"cap_bytes", static_cast<int64_t>(kStderrLineCap)}});
          line += kTruncatedSuffix;
        }
        if (line.empty() || capture.Consume(line)) continue;
        PluginLogRecord rec = ParsePluginLogLine(line, inst.plugin_name, inst.instance_id);
        logging::DefaultLogger().Log(rec.level, rec.message, std::move(rec.attrs));
      }
      capture.Finish();
    } catch (const std::exception& e) {
      capture.Finish();
      runtime_logger.Error("plugin logging error",
                           {{"plugin_id", inst.instance_id}, {"error", std::string(e.what())}});
    }
  }  // the reader closes the pipe
  runtime_logger.Debug("log forwarding stopped for plugin", {{"plugin_id", inst.instance_id}});
  inst.stderr_done.Close();
}

}  // namespace kelmoria::modules::plugin_runtime
