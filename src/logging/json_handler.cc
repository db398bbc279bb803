/*
 * Renders a record as one line of JSON text by appending to a string, without building a document
 * first. Members are produced with a leading comma, and whoever places them after an opening brace
 * drops it. WithAttrs renders its attributes once into a copied handler; FormatLine then puts the
 * record's own members after that prefix and closes the groups still open. A group named by
 * WithGroup stays pending until a member arrives for it, which is how empty groups stay out of the
 * line.
 */
#include "logging/json_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "logging/format.h"
#include "logging/level.h"

namespace kelmoria::logging {

namespace {

// Appends text that starts with a comma, dropping the comma when it
// would be the first member of its object.
void AppendSeparated(std::string& out, bool& first, std::string_view text) {
  // Leaves `first` alone, so the next text that is not empty still loses its comma.
  if (text.empty()) return;
  if (first) text.remove_prefix(1);
  out += text;
  first = false;
}

// The keys a line's own members take at its top level; an attribute
// there of such a name is written as "fields.<name>", so that a reader
// finds one of each.
constexpr std::string_view kReservedKeys[] = {"time", "level", "msg", "source"};

// "source" has to stay last in the array: without add_source the span is cut to the first three
// names.
std::span<const std::string_view> ReservedKeys(bool add_source) {
  return std::span<const std::string_view>(kReservedKeys).first(add_source ? 4 : 3);
}

// Declared ahead because AppendMember and AppendMembers call each other for nested groups.
void AppendMembers(std::string& out, const std::vector<Attr>& attrs,
                   std::span<const std::string_view> reserved = {});

// Opens each group as `"name":{`, so what follows lands inside the last.
void OpenGroups(std::string& out, bool& first, const std::vector<std::string>& groups, int& open) {
  // With `first` false, the groups "req" and "inner" append `,"req":{"inner":{` and raise `open`
  // by 2.
  for (const auto& g : groups) {
    std::string opening = ",";
    AppendJsonString(opening, g);
    opening += ":{";
    AppendSeparated(out, first, opening);
    // AppendSeparated has just cleared it, but a new brace is open and its first member takes no
    // comma.
    first = true;
    ++open;
  }
}

void AppendKey(std::string& out, const std::string& key,
               std::span<const std::string_view> reserved) {
  out += ',';
  if (std::find(reserved.begin(), reserved.end(), key) != reserved.end()) {
    AppendJsonString(out, "fields." + key);
  } else {
    AppendJsonString(out, key);
  }
}

// One attribute as `,"key":value`; nothing for an empty key or an empty
// group. `reserved`: the keys taken where the member lands.
void AppendMember(std::string& out, const Attr& attr, std::span<const std::string_view> reserved) {
  // Resolved before the kind is read, so a value that resolves to a group is laid out as one.
  Value v = attr.value.Resolve();
  if (v.kind() == Value::Kind::kGroup) {
    // Built apart from `out`, so a group whose members all turn out empty leaves neither key nor
    // braces.
    std::string inner;
    // A group without a key lays its members out where it stands.
    AppendMembers(inner, v.AsGroup(),
                  attr.key.empty() ? reserved : std::span<const std::string_view>());
    if (inner.empty()) return;
    if (attr.key.empty()) {
      out += inner;
      return;
    }
    AppendKey(out, attr.key, reserved);
    out += ":{";
    // Starts at index 1 to skip the leading comma: `,"a":1` becomes `{"a":1}`.
    out.append(inner, 1);
    out += '}';
    return;
  }
  if (attr.key.empty()) return;
  AppendKey(out, attr.key, reserved);
  out += ':';
  AppendJsonValue(out, v);
}

// The result is either empty or starts with a comma; callers cut off the first character on the
// strength of that.
void AppendMembers(std::string& out, const std::vector<Attr>& attrs,
                   std::span<const std::string_view> reserved) {
  for (const auto& a : attrs) AppendMember(out, a, reserved);
}

}  // namespace

// An indent of -1 keeps the text on one line, and `false` leaves non-ASCII characters unescaped.
// The default error handler would throw on invalid UTF-8. Control characters are escaped, so a
// line break in `s` cannot end the log line.
void AppendJsonString(std::string& out, std::string_view s) {
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendJsonValue(std::string& out, const Value& value) {
  Value v = value.Resolve();
  switch (v.kind()) {
    case Value::Kind::kNil:
    // A value still lazy after Resolve has nothing to show and becomes null.
    case Value::Kind::kLazy:
      out += "null";
      break;
    case Value::Kind::kString:
      AppendJsonString(out, v.AsString());
      break;
    case Value::Kind::kInt64:
      fmt::format_to(std::back_inserter(out), "{}", v.AsInt64());
      break;
    case Value::Kind::kUint64:
      fmt::format_to(std::back_inserter(out), "{}", v.AsUint64());
      break;
    case Value::Kind::kFloat64:
      // JSON has no NaN or infinities: those go as their names in text.
      if (std::isfinite(v.AsFloat64())) {
        // Goes in unquoted, so FormatFloat's text for a finite number must itself be a valid JSON
        // number.
        out += FormatFloat(v.AsFloat64());
      } else {
        AppendJsonString(out, FormatFloat(v.AsFloat64()));
      }
      break;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kDuration:
      fmt::format_to(std::back_inserter(out), "{}", v.AsDuration().count());
      break;
    case Value::Kind::kTime: {
      std::string t;
      AppendRfc3339(t, v.AsTime(), Fraction::kNanos);
      AppendJsonString(out, t);
      break;
    }
    case Value::Kind::kError:
      AppendJsonString(out, v.AsError().Message());
      break;
    case Value::Kind::kAny:
      AppendJsonString(out, v.AsAnyText());
      break;
    case Value::Kind::kGroup: {
      // Unlike in AppendMember, an empty group is written as `{}` here, because a list item or map
      // value must have some value.
      std::string inner;
      AppendMembers(inner, v.AsGroup());
      out += '{';
      // Appending from position 1 of an empty string would throw std::out_of_range.
      if (!inner.empty()) out.append(inner, 1);
      out += '}';
      break;
    }
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out += ',';
        first = false;
        AppendJsonValue(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, k);
        out += ':';
        AppendJsonValue(out, item);
      }
      out += '}';
      break;
    }
  }
}

JsonHandler::JsonHandler(std::shared_ptr<Writer> writer, HandlerOptions opts)
    : writer_(std::move(writer)), opts_(opts) {}

// Changes nothing in the handler, so threads can format at the same time; the state that moves
// while groups open is copied into locals.
std::string JsonHandler::FormatLine(const Record& record) const {
  std::string line;
  line.reserve(192 + record.message.size());
  line += "{\"time\":\"";
  AppendRfc3339(line, record.time, Fraction::kMillis);
  line += "\",\"level\":";
  AppendJsonString(line, LevelName(record.level));
  if (opts_.add_source) {
    line += ",\"source\":{\"function\":";
    AppendJsonString(line, record.source.function_name());
    line += ",\"file\":";
    AppendJsonString(line, record.source.file_name());
    // In the format string `{}` is the line number and `}}` is one literal brace, which closes
    // "source".
    fmt::format_to(std::back_inserter(line), ",\"line\":{}}}", record.source.line());
  }
  line += ",\"msg\":";
  AppendJsonString(line, record.message);
  // Needs no separator: "msg" always comes before it, and `pre_` is empty or starts with a comma.
  line += pre_;
  std::string members;
  AppendMembers(
      members, record.attrs,
      AtTopLevel() ? ReservedKeys(opts_.add_source) : std::span<const std::string_view>());
  int open = open_groups_;
  // Without members the pending groups are never opened. A prefix of `,"req":{"id":2` with "inner"
  // pending then gets one brace for "req" and one for the line.
  if (!members.empty()) {
    bool first = pre_first_;
    OpenGroups(line, first, pending_groups_, open);
    AppendSeparated(line, first, members);
  }
  line.append(static_cast<size_t>(open), '}');
  line += "}\n";
  return line;
}

core::Error JsonHandler::Handle(const Record& record) {
  // Without a writer the record is dropped and reported as a success.
  if (!writer_) return core::Error();
  return writer_->Write(FormatLine(record));
}

// Lazy values are resolved here, once, and not again for each record.
HandlerPtr JsonHandler::WithAttrs(const std::vector<Attr>& attrs) {
  auto h = std::make_shared<JsonHandler>(*this);
  std::string members;
  AppendMembers(
      members, attrs,
      AtTopLevel() ? ReservedKeys(opts_.add_source) : std::span<const std::string_view>());
  // The pending groups stay pending, so a call that adds no members cannot leave an empty group
  // behind.
  if (members.empty()) return h;
  OpenGroups(h->pre_, h->pre_first_, h->pending_groups_, h->open_groups_);
  // Their opening text is now in `pre_`; left in the list, they would be opened a second time by
  // the next record.
  h->pending_groups_.clear();
  AppendSeparated(h->pre_, h->pre_first_, members);
  return h;
}

HandlerPtr JsonHandler::WithGroup(const std::string& name) {
  // shared_from_this needs a handler that a shared_ptr owns.
  if (name.empty()) return shared_from_this();
  auto h = std::make_shared<JsonHandler>(*this);
  h->pending_groups_.push_back(name);
  return h;
}

}  // namespace kelmoria::logging
