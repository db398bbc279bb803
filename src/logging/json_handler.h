// JsonHandler: one JSON object per record on one line, members in order
// "time", "level", "source" (with add_source), "msg", then the attributes
// in order; groups nest as objects, errors are their message text,
// durations whole nanoseconds. An attribute at the top level named like one
// of the line's own members ("time", "level", "msg", and "source" with
// add_source) is written as "fields.<name>", so no key appears twice.
// Invalid UTF-8 is replaced, never refused.
// Thread-safe: each Handle builds its own line and writes it once.
#ifndef KELMORIA_LOGGING_JSON_HANDLER_H_
#define KELMORIA_LOGGING_JSON_HANDLER_H_

#include <memory>
#include <string>
#include <vector>

#include "logging/record.h"
#include "logging/text_handler.h"
#include "logging/writer.h"

namespace kelmoria::logging {

class JsonHandler : public Handler {
 public:
  JsonHandler(std::shared_ptr<Writer> writer, HandlerOptions opts);

  bool Enabled(Level level) const override { return level >= opts_.level; }
  core::Error Handle(const Record& record) override;
  HandlerPtr WithAttrs(const std::vector<Attr>& attrs) override;
  HandlerPtr WithGroup(const std::string& name) override;

  std::string FormatLine(const Record& record) const;

 private:
  // Members added now land beside "time", "level" and "msg", in no group.
  bool AtTopLevel() const { return open_groups_ == 0 && pending_groups_.empty(); }

  const std::shared_ptr<Writer> writer_;
  const HandlerOptions opts_;
  // Members already rendered by WithAttrs, each with a leading comma,
  // including the groups they opened (still open: `open_groups_`).
  std::string pre_;
  int open_groups_ = 0;
  bool pre_first_ = false;  // the innermost open group has no member yet
  // Groups named by WithGroup that hold no member yet; they are written
  // only when a record brings members for them.
  std::vector<std::string> pending_groups_;
};

// Appends `v` as a JSON value (lists as arrays, maps and groups as objects).
void AppendJsonValue(std::string& out, const Value& v);
// Appends `s` as a JSON string, invalid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_JSON_HANDLER_H_
