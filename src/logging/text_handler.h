// SimpleTextHandler: the agent's own text line format,
//   2025-03-01T10:15:30+01:00 [INFO] plugin started component=agent-core:plugin-manager
//   plugin=database
// one line per record, handed to its Writer in a single write: line breaks
// and other characters that are not printable, in the message, in keys and
// in values, are written as escapes, so nothing logged can start a line of
// its own. While hiding is on, the keys of HiddenAttrKeys() are left out of
// lines.
// Thread-safe: the handler holds no lock; each Handle builds its own line.
#ifndef KELMORIA_LOGGING_TEXT_HANDLER_H_
#define KELMORIA_LOGGING_TEXT_HANDLER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "logging/config.h"
#include "logging/record.h"
#include "logging/writer.h"

namespace kelmoria::logging {

// Options of an output. The text format uses only `level`.
struct HandlerOptions {
  Level level = kLevelInfo;
  bool add_source = false;  // JSON records carry the call site
};

// The 55 keys left out of text lines while hiding is on; `plugin_id`,
// `plugin_name`, `error` and `err` are never among them. Built once.
const std::unordered_set<std::string>& HiddenAttrKeys();

class SimpleTextHandler : public Handler {
 public:
  // `debug_show_all` 1: DEBUG and TRACE lines show hidden keys even while
  // hiding is on; any other value has no effect.
  SimpleTextHandler(std::shared_ptr<Writer> writer, HandlerOptions opts, bool mute_all_attributes,
                    int64_t debug_show_all);

  bool Enabled(Level level) const override { return level >= opts_.level; }
  // Writes the line and returns the writer's error; does not test the level.
  core::Error Handle(const Record& record) override;
  HandlerPtr WithAttrs(const std::vector<Attr>& attrs) override;
  HandlerPtr WithGroup(const std::string& name) override;

  // Affects records handled afterwards by this handler only; handlers
  // derived earlier keep the value they copied.
  void SetMuteAllAttributes(bool on) { mute_.store(on, std::memory_order_relaxed); }
  bool GetMuteAllAttributes() const { return mute_.load(std::memory_order_relaxed); }

  // The line Handle would write, for tests and benchmarks.
  std::string FormatLine(const Record& record) const;

 private:
  struct ScopedAttr {
    Attr attr;
    std::string groups;  // group path in force when added, joined with "."
  };

  const std::shared_ptr<Writer> writer_;
  const HandlerOptions opts_;
  const std::vector<ScopedAttr> attrs_;  // from WithAttrs, in order
  const std::string groups_;             // current group path, joined with "."
  std::atomic<bool> mute_;
  const int64_t debug_show_all_;

  SimpleTextHandler(std::shared_ptr<Writer> writer, HandlerOptions opts,
                    std::vector<ScopedAttr> attrs, std::string groups, bool mute,
                    int64_t debug_show_all);
};

// Hiding off, debugShowAll 1.
std::shared_ptr<SimpleTextHandler> NewSimpleTextHandler(std::shared_ptr<Writer> writer,
                                                        HandlerOptions opts = {});
// Hiding on exactly when config.mute_attrs is 1; debugShowAll from the settings.
std::shared_ptr<SimpleTextHandler> NewSimpleTextHandlerWithConfig(std::shared_ptr<Writer> writer,
                                                                  HandlerOptions opts,
                                                                  const Config& config);

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_TEXT_HANDLER_H_
