// Decoding a JSON document into a record by the ordinary JSON-to-record
// rules every configuration handler follows: the document is an object (a
// JSON null changes nothing); its members are applied in document order,
// so a repeated key ends with its last value; a key names the field with
// exactly that name, failing that the first field whose name differs only
// in ASCII letter case, and a key that names no field is ignored; a null
// member leaves a scalar field as it was and empties a list; a value of the
// wrong JSON type, or a number that is not a whole number in range for an
// integer field, is an error naming the field.
//
//   RuntimeConfig c;
//   auto err = RecordDecoder().Int64("heartbeat_interval_seconds", &c.heartbeat)
//                             .StringList("autostart", &c.autostart)
//                             .Decode(document);
//
// A decoder is used by one task; the pointed-to fields must outlive Decode.
#ifndef KELMORIA_SDK_CONFIGSYNC_RECORD_H_
#define KELMORIA_SDK_CONFIGSYNC_RECORD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "jsontext/json.h"

namespace kelmoria::configsync {

class RecordDecoder {
 public:
  // A field of any shape: `assign` gets each non-null value for it, `reset`
  // (may be empty) runs for a null.
  RecordDecoder& Field(std::string name,
                       std::function<core::Error(const jsontext::JsonValue&)> assign,
                       std::function<void()> reset = nullptr);

  RecordDecoder& String(std::string name, std::string* out);
  RecordDecoder& Bool(std::string name, bool* out);
  RecordDecoder& Int64(std::string name, int64_t* out);
  RecordDecoder& Uint64(std::string name, uint64_t* out);
  // Elements must be text; a null element becomes an empty text.
  RecordDecoder& StringList(std::string name, std::vector<std::string>* out);

  core::Error Decode(std::string_view document) const;
  core::Error Decode(const jsontext::JsonValue& document) const;

 private:
  struct FieldDef {
    std::string name;
    std::function<core::Error(const jsontext::JsonValue&)> assign;
    std::function<void()> reset;
  };
  const FieldDef* Match(std::string_view key) const;

  std::vector<FieldDef> fields_;
};

}  // namespace kelmoria::configsync

#endif  // KELMORIA_SDK_CONFIGSYNC_RECORD_H_
