/*
 * Turns a log record into one line of text and hands it to a Writer. FormatLine writes the time,
 * the level and the escaped message, then passes the handler's own attributes and after them the
 * record's through LineAttrs, which flattens groups into dotted keys, drops hidden keys and merges
 * repeated ones. WithAttrs and WithGroup do not alter the handler they are called on: a derived
 * handler shares the writer and copies the rest. Only the mute flag can change after construction,
 * and it is atomic.
 */
#include "logging/text_handler.h"

#include <unordered_map>
#include <utility>

#include "logging/format.h"
#include "logging/level.h"

namespace kelmoria::logging {

// The set is allocated on first use and never destroyed, so lines formatted while static objects
// are being torn down can still look up keys.
const std::unordered_set<std::string>& HiddenAttrKeys() {
  // clang-format off
  static const auto* keys = new std::unordered_set<std::string>{
      "assigned_id", "caller", "stack_trace", "request_id", "correlation_id", "trace_id", "span_id",
      "topic", "exchange", "exchange_id", "file_id", "file_exchange_id", "path", "part", "part_number",
      "bridge", "req_id", "session", "session_key", "session_id", "stream_id", "timeout", "participant_id",
      "role", "address", "grpc_url", "arg", "args", "shell", "pid", "sql", "method", "key", "metadata",
      "table_name", "transaction_id", "time", "expires_at", "next_check_at", "pause_until", "restart_count",
      "restart_delay_seconds", "restart_policy", "restart_scheduled", "count", "command_type",
      "full_grpc_method", "command", "command_id", "size", "header_err", "target", "bridge_id", "id",
      "interface",
  };
  // clang-format on
  return *keys;
}

namespace {

// The attributes of one line in first-seen order of their qualified keys;
// a repeated key overwrites the value at its first position.
class LineAttrs {
 public:
  explicit LineAttrs(bool hiding) : hiding_(hiding) {}

  // Walks into groups recursively and stores each leaf under its dotted path. With `groups` "g", a
  // group "i" holding x=1 ends up as g.i.x=1.
  void Collect(const Attr& attr, const std::string& groups) {
    // Resolved first, because a lazy value shows its kind only once computed. It is therefore
    // computed even if its key turns out to be hidden.
    Value v = attr.value.Resolve();
    if (v.kind() == Value::Kind::kGroup) {
      const auto& members = v.AsGroup();
      if (members.empty()) return;
      // A group without a key adds no level to the path; its members are taken as if they stood in
      // its place.
      if (attr.key.empty()) {
        for (const auto& m : members) Collect(m, groups);
        return;
      }
      // The group's key is not looked up among the hidden keys: a group "metadata" holding x=2
      // still gives metadata.x=2, although "metadata" is hidden as a plain key.
      std::string path = groups.empty() ? attr.key : groups + "." + attr.key;
      for (const auto& m : members) Collect(m, path);
      return;
    }
    std::string qualified;
    if (groups.empty()) {
      qualified = attr.key;
    } else if (attr.key.empty()) {
      // An empty key inside a group stands for the group itself, so {"", "v"} in group g gives
      // g=v.
      qualified = groups;
    } else {
      qualified = groups + "." + attr.key;
    }
    // Dropped at any depth and whether or not hiding is on. The second comparison catches an empty
    // key inside a group named "timestamp".
    if (qualified.empty() || attr.key == "timestamp" || qualified == "timestamp") return;
    if (hiding_) {
      const auto& hidden = HiddenAttrKeys();
      // The bare key hides request.request_id. The qualified key differs in length only when there
      // is a group path, so the second lookup is skipped without one; it catches an empty key
      // inside a group with a hidden name.
      if (hidden.count(attr.key) ||
          (qualified.size() != attr.key.size() && hidden.count(qualified)))
        return;
    }
    Put(std::move(qualified), std::move(v));
  }

  void AppendTo(std::string& line) const {
    for (const auto& [key, value] : entries_) {
      line += ' ';
      AppendEscaped(line, key);
      line += '=';
      switch (value.kind()) {
        // Only strings can get quotes. An error with the text "bad thing" is written with its
        // blank and no quotes.
        case Value::Kind::kString: {
          const std::string& s = value.AsString();
          if (NeedsQuoting(s)) {
            AppendQuoted(line, s);
          } else {
            line += s;
          }
          break;
        }
        // The kinds whose text form can hold outside text (an error's
        // message, a list's texts): written bare, so escaped.
        case Value::Kind::kError:
        case Value::Kind::kAny:
        case Value::Kind::kGroup:
        case Value::Kind::kList:
        case Value::Kind::kMap: {
          std::string text;
          AppendValueText(text, value);
          AppendEscaped(line, text);
          break;
        }
        // Numbers, booleans, times and the like have text that can hold no line break, so it is
        // appended without escaping.
        default:
          AppendValueText(line, value);
      }
    }
  }

 private:
  // A linear scan beats hashing for the handful of attributes most lines
  // carry; the index map takes over for long lines.
  static constexpr size_t kScanLimit = 16;

  // Up to 15 entries are found by scanning while index_ stays empty. The insertion that makes 16
  // first indexes the 15 present and the new key, and later calls go through index_. Entries are
  // never removed or moved, so the stored positions stay valid.
  void Put(std::string key, Value v) {
    if (entries_.size() < kScanLimit && index_.empty()) {
      for (auto& e : entries_) {
        if (e.first == key) {
          e.second = std::move(v);
          return;
        }
      }
      if (entries_.size() + 1 == kScanLimit) {
        for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
        // Done before `key` is moved from and before the entry is added, so size() is the position
        // it is about to get.
        index_.emplace(key, entries_.size());
      }
      entries_.emplace_back(std::move(key), std::move(v));
      return;
    }
    // Copies the key, which is still needed for entries_. For a known key emplace leaves the
    // stored position as it is, and only the value is replaced.
    auto [it, inserted] = index_.emplace(key, entries_.size());
    if (!inserted) {
      entries_[it->second].second = std::move(v);
      return;
    }
    entries_.emplace_back(std::move(key), std::move(v));
  }

  const bool hiding_;
  std::vector<std::pair<std::string, Value>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

SimpleTextHandler::SimpleTextHandler(std::shared_ptr<Writer> writer, HandlerOptions opts,
                                     bool mute_all_attributes, int64_t debug_show_all)
    : SimpleTextHandler(std::move(writer), opts, {}, {}, mute_all_attributes, debug_show_all) {}

SimpleTextHandler::SimpleTextHandler(std::shared_ptr<Writer> writer, HandlerOptions opts,
                                     std::vector<ScopedAttr> attrs, std::string groups, bool mute,
                                     int64_t debug_show_all)
    : writer_(std::move(writer)),
      opts_(opts),
      attrs_(std::move(attrs)),
      groups_(std::move(groups)),
      mute_(mute),
      debug_show_all_(debug_show_all) {}

std::string SimpleTextHandler::FormatLine(const Record& record) const {
  std::string line;
  line.reserve(128 + record.message.size());
  AppendRfc3339(line, record.time, Fraction::kNone);
  line += " [";
  line += LevelString(record.level);
  line += "] ";
  AppendEscaped(line, record.message);
  // An exact match: a level in between, such as -6, does not count and its lines keep hiding.
  bool debug_level = record.level == kLevelDebug || record.level == kLevelTrace;
  // The flag is read once per line, so a change from another thread cannot hide only part of a
  // line's attributes.
  bool hiding = GetMuteAllAttributes() && !(debug_level && debug_show_all_ == 1);
  LineAttrs attrs(hiding);
  // Handler attributes come first, each under the group path it was added with. A record attribute
  // with the same qualified key then replaces the value but keeps the earlier place.
  for (const auto& scoped : attrs_) attrs.Collect(scoped.attr, scoped.groups);
  for (const auto& attr : record.attrs) attrs.Collect(attr, groups_);
  attrs.AppendTo(line);
  line += '\n';
  return line;
}

core::Error SimpleTextHandler::Handle(const Record& record) {
  // Without a writer the record is dropped and success is returned.
  if (!writer_) return core::Error();
  return writer_->Write(FormatLine(record));
}

HandlerPtr SimpleTextHandler::WithAttrs(const std::vector<Attr>& attrs) {
  std::vector<ScopedAttr> all = attrs_;
  all.reserve(all.size() + attrs.size());
  // Storing the path with each attribute keeps a later WithGroup from moving it: a=1, then group
  // g, then a record with a=2 gives a=1 g.a=2.
  for (const auto& a : attrs) all.push_back(ScopedAttr{a, groups_});
  // Uses new because make_shared cannot reach the private constructor.
  return HandlerPtr(new SimpleTextHandler(writer_, opts_, std::move(all), groups_,
                                          GetMuteAllAttributes(), debug_show_all_));
}

HandlerPtr SimpleTextHandler::WithGroup(const std::string& name) {
  // An empty name opens no group, so this same handler is returned; for that it must already be
  // owned by a shared_ptr.
  if (name.empty()) return shared_from_this();
  std::string groups = groups_.empty() ? name : groups_ + "." + name;
  return HandlerPtr(new SimpleTextHandler(writer_, opts_, attrs_, std::move(groups),
                                          GetMuteAllAttributes(), debug_show_all_));
}

std::shared_ptr<SimpleTextHandler> NewSimpleTextHandler(std::shared_ptr<Writer> writer,
                                                        HandlerOptions opts) {
  return std::make_shared<SimpleTextHandler>(std::move(writer), opts, false, 1);
}

std::shared_ptr<SimpleTextHandler> NewSimpleTextHandlerWithConfig(std::shared_ptr<Writer> writer,
                                                                  HandlerOptions opts,
                                                                  const Config& config) {
  return std::make_shared<SimpleTextHandler>(std::move(writer), opts, config.mute_attrs == 1,
                                             config.debug_show_all);
}

}  // namespace kelmoria::logging
