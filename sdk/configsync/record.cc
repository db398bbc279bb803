/*
 * Keeps a table of named fields, each with an assigner and an optional reset, and runs a JSON
 * object's members against it. The typed registrars wrap Field with a lambda that checks the value
 * before writing through the caller's pointer, so Decode itself knows nothing of types. Text is
 * parsed first and then takes the same path as an already parsed value. Decoding stops at the
 * first error and undoes nothing: fields set by earlier members keep their new values.
 */
#include "sdk/configsync/record.h"

#include <utility>

#include "core/ascii.h"

namespace kelmoria::configsync {
namespace {

std::string_view KindName(jsontext::JsonValue::Kind kind) {
  switch (kind) {
    case jsontext::JsonValue::Kind::kNull:
      return "null";
    case jsontext::JsonValue::Kind::kBool:
      return "bool";
    case jsontext::JsonValue::Kind::kNumber:
      return "number";
    case jsontext::JsonValue::Kind::kString:
      return "string";
    case jsontext::JsonValue::Kind::kArray:
      return "array";
    case jsontext::JsonValue::Kind::kObject:
      return "object";
  }
  return "value";
}

// "cannot decode <what> <kind> into field <name> of type <type>".
core::Error Mismatch(const jsontext::JsonValue& v, std::string_view type) {
  std::string what(KindName(v.kind()));
  // Only numbers quote their source text: 1.5 reads "number 1.5", while a string reads just
  // "string" and its content stays out of the message.
  if (v.kind() == jsontext::JsonValue::Kind::kNumber) what += " " + v.literal();
  return core::Errorf("cannot decode {} into a value of type {}", what, type);
}

}  // namespace

RecordDecoder& RecordDecoder::Field(std::string name,
                                    std::function<core::Error(const jsontext::JsonValue&)> assign,
                                    std::function<void()> reset) {
  // Duplicate names are accepted, but Match returns the earliest, so a later field of the same
  // name is never reached.
  fields_.push_back({std::move(name), std::move(assign), std::move(reset)});
  return *this;
}

RecordDecoder& RecordDecoder::String(std::string name, std::string* out) {
  return Field(std::move(name), [out](const jsontext::JsonValue& v) {
    if (v.kind() != jsontext::JsonValue::Kind::kString) return Mismatch(v, "string");
    *out = v.AsString();
    return core::Error();
  });
}

RecordDecoder& RecordDecoder::Bool(std::string name, bool* out) {
  return Field(std::move(name), [out](const jsontext::JsonValue& v) {
    if (v.kind() != jsontext::JsonValue::Kind::kBool) return Mismatch(v, "bool");
    *out = v.AsBool();
    return core::Error();
  });
}

RecordDecoder& RecordDecoder::Int64(std::string name, int64_t* out) {
  return Field(std::move(name), [out](const jsontext::JsonValue& v) {
    // An empty result covers a wrong kind as well as a bad number: "30", 1.5 and
    // 9223372036854775808 all end in Mismatch.
    auto n = v.AsInt64();
    if (!n) return Mismatch(v, "int64");
    *out = *n;
    return core::Error();
  });
}

RecordDecoder& RecordDecoder::Uint64(std::string name, uint64_t* out) {
  return Field(std::move(name), [out](const jsontext::JsonValue& v) {
    auto n = v.AsUint64();
    if (!n) return Mismatch(v, "uint64");
    *out = *n;
    return core::Error();
  });
}

RecordDecoder& RecordDecoder::StringList(std::string name, std::vector<std::string>* out) {
  return Field(
      std::move(name),
      [out](const jsontext::JsonValue& v) {
        if (v.kind() != jsontext::JsonValue::Kind::kArray) return Mismatch(v, "[]string");
        // Collected apart and moved in only once the last element passes, so a bad element leaves
        // the caller's list untouched.
        std::vector<std::string> items;
        for (const auto& item : v.items()) {
          if (item.is_null()) {
            items.emplace_back();
          } else if (item.kind() == jsontext::JsonValue::Kind::kString) {
            items.push_back(item.AsString());
          } else {
            return Mismatch(item, "string");
          }
        }
        *out = std::move(items);
        return core::Error();
      },
      [out] { out->clear(); });
}

// The result points into fields_, so it must not be kept across a later Field call, which may
// reallocate the vector.
const RecordDecoder::FieldDef* RecordDecoder::Match(std::string_view key) const {
  // The exact pass covers the whole table first; in a single pass, key "id" would stop at an
  // earlier field "Id".
  for (const auto& f : fields_) {
    if (f.name == key) return &f;
  }
  for (const auto& f : fields_) {
    if (core::EqualFoldAscii(f.name, key)) return &f;
  }
  return nullptr;
}

core::Error RecordDecoder::Decode(std::string_view document) const {
  auto parsed = jsontext::ParseJson(document);
  if (!parsed) return parsed.error();
  return Decode(*parsed);
}

core::Error RecordDecoder::Decode(const jsontext::JsonValue& document) const {
  if (document.is_null()) return {};
  if (document.kind() != jsontext::JsonValue::Kind::kObject) return Mismatch(document, "object");
  for (const auto& [key, value] : document.members()) {
    const FieldDef* field = Match(key);
    if (field == nullptr) continue;
    if (value.is_null()) {
      // The scalar registrars pass no reset, and calling an empty std::function throws.
      if (field->reset) field->reset();
      continue;
    }
    // Reports the registered name, not the document's spelling: a bad "HEARTBEAT" is reported as
    // field "heartbeat".
    if (auto err = field->assign(value)) return core::Wrapf(err, "field {:?}", field->name);
  }
  return {};
}

}  // namespace kelmoria::configsync
