/*
 * Turns raw chunks of a plugin's standard error into log records. StderrLines joins the pieces of
 * a line across chunks and cuts it at the cap; StderrSink offers each non-empty line to the crash
 * capture, then parses and logs what that does not consume. Finish comes after the last Take, to
 * emit an unfinished line.
 */
#include "modules/plugin_runtime/stderr_reader.h"

#include <exception>

#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/plugin_log_line.h"

namespace kelmoria::modules::plugin_runtime {

void StderrLines::Feed(std::string_view bytes, const Emit& emit) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const size_t seg = nl == std::string_view::npos ? bytes.size() : nl + 1;
    // The cap counts raw bytes, the line feed included.
    const size_t room = kStderrLineCap - std::min(kStderrLineCap, line_.size());
    // With room for 10 bytes and a segment of 25, 10 are kept, the line is marked truncated and
    // all 25 are removed from the input.
    const size_t take = std::min(room, seg);
    line_.append(bytes.substr(0, take));
    if (take < seg) truncated_ = true;
    pending_ = true;
    bytes.remove_prefix(seg);
    if (nl != std::string_view::npos) EmitLine(emit);
  }
}

void StderrLines::Finish(const Emit& emit) {
  // Input that ended with a line feed leaves nothing pending, so no extra empty line is emitted.
  if (pending_) EmitLine(emit);
}

void StderrLines::EmitLine(const Emit& emit) {
  while (!line_.empty() && (line_.back() == '\n' || line_.back() == '\r')) line_.pop_back();
  // The state is reset before emit is called, so a callback that throws does not leave the old
  // line to be joined to the next.
  std::string line = std::move(line_);
  const bool truncated = truncated_;
  line_.clear();
  truncated_ = false;
  pending_ = false;
  emit(line, truncated);
}

StderrSink::StderrSink(const PluginInstance& inst, const logging::Logger& runtime_logger,
                       CrashCapture::Options capture)
    : inst_(inst), logger_(runtime_logger), capture_(std::move(capture), runtime_logger) {}

// An exception stays inside this call, but the bytes after the failing line in the same chunk are
// not fed.
void StderrSink::Take(std::string_view bytes) {
  try {
    lines_.Feed(bytes, [this](std::string& line, bool truncated) { Forward(line, truncated); });
  } catch (const std::exception& e) {
    logger_.Error("plugin logging error",
                  {{"plugin_id", inst_.instance_id}, {"error", std::string(e.what())}});
  }
}

void StderrSink::Forward(std::string& line, bool truncated) {
  if (truncated) {
    logger_.Debug(
        "plugin log line exceeded cap; truncated",
        {{"plugin_id", inst_.instance_id}, {"cap_bytes", static_cast<int64_t>(kStderrLineCap)}});
    line += kTruncatedSuffix;
  }
  if (line.empty() || capture_.Consume(line)) return;
  PluginLogRecord rec = ParsePluginLogLine(line, inst_.plugin_name, inst_.instance_id);
  logging::DefaultLogger().Log(rec.level, rec.message, std::move(rec.attrs));
}

void StderrSink::Finish(const core::Error& err) {
  if (err) {
    logger_.Error("error reading logs from plugin",
                  {{"plugin_id", inst_.instance_id}, logging::Err(err)});
  }
  try {
    lines_.Finish([this](std::string& line, bool truncated) { Forward(line, truncated); });
  } catch (const std::exception& e) {
    logger_.Error("plugin logging error",
                  {{"plugin_id", inst_.instance_id}, {"error", std::string(e.what())}});
  }
  // Runs even if the last line threw, and after it, since that line may still belong to the
  // capture.
  capture_.Finish();
}

}  // namespace kelmoria::modules::plugin_runtime
