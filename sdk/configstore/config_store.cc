/*
 * Turns typed store operations into JSON calls on a caller supplied from outside, and turns the
 * replies back into entries, declarations and errors. Requests are assembled by a small body
 * builder and sent through one shared call step, which also checks that the reply is a JSON
 * object. Mutating operations then go through a common success check, while read operations look
 * at the reply's error text first and only then at its data. Each layer wraps the failure below
 * it, so the final message runs from the store method down to the cause. The Base64 routines that
 * carry byte fields stand at the end of this chain.
 */
#include "sdk/configstore/config_store.h"

#include <array>
#include <chrono>
#include <utility>

#include "jsontext/json.h"

namespace kelmoria::sdk {
namespace {

using configsync::Declaration;
using configsync::Entry;
using jsontext::JsonValue;
using jsontext::QuoteJson;

// The position of a character is its 6-bit value. Encoding indexes this array and decoding inverts
// it into a table, so both directions stay in step as long as they share it.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One request body: members in the order they are added.
class Body {
 public:
  // Each adder returns the same object, so calls can be chained on a temporary Body. The chain has
  // to end in Done() within that expression, since Done() returns a string of its own while the
  // temporary goes away.
  Body& Str(std::string_view key, std::string_view value) { return Member(key, QuoteJson(value)); }
  Body& Bytes(std::string_view key, std::string_view value) {
    return Member(key, QuoteJson(Base64Encode(value)));
  }
  // Written as decimal digits straight from the integer, so 18446744073709551615 goes out in full
  // instead of being rounded through a double.
  Body& Uint(std::string_view key, uint64_t value) { return Member(key, std::to_string(value)); }
  // The text goes in without quoting or checking, so the argument must already be one complete
  // JSON value; anything else would spoil the whole body.
  Body& Raw(std::string_view key, std::string json) { return Member(key, std::move(json)); }
  std::string Done() const { return text_ + "}"; }

 private:
  Body& Member(std::string_view key, const std::string& json) {
    // The text starts as a lone "{" of size 1, so the first member gets no comma and each later
    // one does: {"config_type":"t" grows into {"config_type":"t","version":8 before Done() closes
    // it.
    text_ += text_.size() > 1 ? "," : "";
    text_ += QuoteJson(key);
    text_ += ':';
    text_ += json;
    return *this;
  }
  std::string text_ = "{";
};

std::string_view KindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return "boolean";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
  }
  // Reached only by a kind outside the enumerators above; having no default case lets the compiler
  // warn when an enumerator is added but not named here.
  return "value";
}

// The kind found and the quoted key go into the text, as in: cannot read string "success" as a
// boolean. The tests compare this wording exactly.
core::Error TypeError(std::string_view key, const JsonValue& v, std::string_view want) {
  return core::Errorf("cannot read {} {:?} as {}", KindName(v.kind()), std::string(key), want);
}

// Readers of one member of a reply object. A missing member or null keeps
// the zero value; a member of the wrong kind is an error.
core::Error ReadString(const JsonValue& obj, std::string_view key, std::string& out) {
  const JsonValue* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->kind() != JsonValue::Kind::kString) return TypeError(key, *v, "text");
  out = v->AsString();
  return {};
}

core::Error ReadBool(const JsonValue& obj, std::string_view key, bool& out) {
  const JsonValue* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->kind() != JsonValue::Kind::kBool) return TypeError(key, *v, "a boolean");
  out = v->AsBool();
  return {};
}

core::Error ReadUint(const JsonValue& obj, std::string_view key, uint64_t& out) {
  const JsonValue* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return {};
  // No separate kind check is needed, because a failed conversion covers both cases: 1.5 is a
  // number, yet it is refused here and reported as a number that is not an unsigned integer.
  auto n = v->AsUint64();
  if (!n) return TypeError(key, *v, "an unsigned integer");
  out = *n;
  return {};
}

core::Error ReadTime(const JsonValue& obj, std::string_view key, configsync::Time& out) {
  const JsonValue* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return {};
  // The conversion has to succeed as a whole integer, so fractional seconds are an error and are
  // not cut down to the second.
  auto n = v->AsInt64();
  if (!n) return TypeError(key, *v, "whole Unix seconds");
  out = configsync::Time(std::chrono::seconds(*n));
  return {};
}

core::Error ReadBytes(const JsonValue& obj, std::string_view key, std::string& out) {
  const JsonValue* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->kind() != JsonValue::Kind::kString) return TypeError(key, *v, "Base64 text");
  auto bytes = Base64Decode(v->AsString());
  // Naming the field here matters because the decoder knows only byte positions. The callers put
  // "decode ... response" in front, so the final text leads from the method to the field to the
  // bad input.
  if (!bytes) return core::Wrapf(bytes.error(), "field {:?}", std::string(key));
  out = std::move(*bytes);
  return {};
}

// Reads `obj` member by member, stopping at the first failure.
class Reader {
 public:
  // Keeps a reference, not a copy, so the object must outlive the Reader. The callers meet this by
  // finishing the whole chain in a single expression.
  explicit Reader(const JsonValue& obj) : obj_(obj) {}
  Reader& Str(std::string_view key, std::string& out) { return Step(ReadString(obj_, key, out)); }
  Reader& Bool(std::string_view key, bool& out) { return Step(ReadBool(obj_, key, out)); }
  Reader& Uint(std::string_view key, uint64_t& out) { return Step(ReadUint(obj_, key, out)); }
  Reader& Time(std::string_view key, configsync::Time& out) {
    return Step(ReadTime(obj_, key, out));
  }
  Reader& Bytes(std::string_view key, std::string& out) { return Step(ReadBytes(obj_, key, out)); }
  core::Error error() const { return err_; }

 private:
  // The read has already run as the argument of this call, so members after a failed one are still
  // read and may still fill their targets. Only the first error is kept, which makes the reported
  // member the earliest in chain order; the targets count only when error() is empty.
  Reader& Step(core::Error err) {
    if (!err_ && err) err_ = std::move(err);
    return *this;
  }
  const JsonValue& obj_;
  core::Error err_;
};

core::Error RequireObject(const JsonValue& v, std::string_view what) {
  if (v.kind() == JsonValue::Kind::kObject) return {};
  return core::Errorf("cannot read {} as {}", KindName(v.kind()), what);
}

core::Result<Entry> ReadEntry(const JsonValue& v) {
  Entry e;
  // Checked before any member lookup, so a list element such as 5 or null fails with its kind in
  // the message instead of being treated as an object with no members.
  if (auto err = RequireObject(v, "a config entry")) return core::Unexpected(err);
  auto err = Reader(v)
                 .Str("config_type", e.ConfigType)
                 .Bytes("stored_config", e.StoredConfig)
                 .Uint("stored_version", e.StoredVersion)
                 .Str("stored_hash", e.StoredHash)
                 .Time("stored_at", e.StoredAt)
                 .Bytes("applied_config", e.AppliedConfig)
                 .Uint("applied_version", e.AppliedVersion)
                 .Str("applied_hash", e.AppliedHash)
                 .Time("applied_at", e.AppliedAt)
                 .Uint("rejected_version", e.RejectedVersion)
                 .Time("updated_at", e.UpdatedAt)
                 .error();
  if (err) return core::Unexpected(err);
  return e;
}

core::Result<Declaration> ReadDeclaration(const JsonValue& v) {
  Declaration d;
  if (auto err = RequireObject(v, "a config declaration")) return core::Unexpected(err);
  auto err = Reader(v)
                 .Str("config_type", d.ConfigType)
                 .Str("version", d.Version)
                 .Str("owner_plugin", d.OwnerPlugin)
                 .Time("declared_at", d.DeclaredAt)
                 .error();
  if (err) return core::Unexpected(err);
  // The schema is stored as JSON text, not as a parsed value. A missing or null schema leaves the
  // text empty, which matches Declare sending null for an empty one.
  if (const JsonValue* schema = v.Find("schema"); schema != nullptr && !schema->is_null()) {
    // Whitespace goes but numbers keep their spelling, so {"type" : "object","n":1.50} becomes
    // {"type":"object","n":1.50}.
    d.Schema = jsontext::WriteCompact(*schema);
  }
  return d;
}

// One store operation: the body sent with `method`, the reply parsed as a
// JSON object (null reads as the empty object).
core::Result<JsonValue> Call(const ConfigStoreCaller& caller, const std::string& method,
                             const std::string& body) {
  // Three failures can be told apart by their text: the caller's own error is marked "RPC", while
  // unparsable text and a reply of the wrong kind are both marked "decode ... response".
  auto reply = caller(method, body);
  if (!reply) return core::Unexpected(core::Wrapf(reply.error(), "{} RPC", method));
  auto parsed = jsontext::ParseJson(*reply);
  if (!parsed) return core::Unexpected(core::Wrapf(parsed.error(), "decode {} response", method));
  // Lets the later steps work on members alone. With no members present, a mutation counts as
  // failed, Get finds nothing and the lists come out empty.
  if (parsed->is_null()) return JsonValue::Object({});
  if (auto err = RequireObject(*parsed, "a response object")) {
    return core::Unexpected(core::Wrapf(err, "decode {} response", method));
  }
  return std::move(*parsed);
}

// A mutating operation: done only when the reply says "success": true.
core::Error Mutate(const ConfigStoreCaller& caller, const std::string& method,
                   const std::string& body) {
  auto reply = Call(caller, method, body);
  if (!reply) return reply.error();
  // Starts as false so that silence is never taken for success: the reply {} gives
  // "set_rejected_config failed: " with nothing after the colon.
  bool success = false;
  std::string error;
  if (auto err = Reader(*reply).Bool("success", success).Str("error", error).error()) {
    return core::Wrapf(err, "decode {} response", method);
  }
  // Only the flag decides. An "error" text next to a true flag is read but does not make the
  // operation fail.
  if (!success) return core::Errorf("{} failed: {}", method, error);
  return {};
}

// The reply's "error" text of a read operation, or a decode failure.
core::Result<std::string> ReplyError(const JsonValue& reply, const std::string& method) {
  std::string error;
  if (auto err = ReadString(reply, "error", error)) {
    return core::Unexpected(core::Wrapf(err, "decode {} response", method));
  }
  return error;
}

// The list under `key`, each element read by `read`.
template <typename T, typename ReadFn>
core::Result<std::vector<T>> ReadList(const JsonValue& reply, std::string_view key,
                                      const std::string& method, ReadFn read) {
  // A missing or null list is an empty result, not an error.
  std::vector<T> out;
  const JsonValue* list = reply.Find(key);
  if (list == nullptr || list->is_null()) return out;
  if (list->kind() != JsonValue::Kind::kArray) {
    return core::Unexpected(
        core::Wrapf(TypeError(key, *list, "a list"), "decode {} response", method));
  }
  for (const auto& item : list->items()) {
    auto v = read(item);
    // One unreadable element fails the whole list, so a caller never gets a shortened list that
    // looks complete.
    if (!v) return core::Unexpected(core::Wrapf(v.error(), "decode {} response", method));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three, four characters each: 4 input bytes give (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // It leaves 0, 1 or 2 bytes for the tail.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t are needed where char is signed: a byte such as 0xFF would otherwise
    // extend its sign over the bits of its neighbours.
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The tail is shifted as if zero bytes followed it, then "=" replaces the characters that
    // carry no data. "f" is 0x660000, whose first two sextets are 25 and 32, giving "Zg=="; "fo"
    // fills three sextets and gives "Zm8=".
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

core::Result<std::string> Base64Decode(std::string_view text) {
  // Built once, on the first call; the language makes that initialization safe when several tasks
  // arrive together.
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    // Zero is the valid value of 'A', so characters outside the alphabet need a mark of their own.
    // "=" stays at -1 too, which is how misplaced padding is refused below.
    t.fill(-1);
    for (int i = 0; i < 64; ++i)
      t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // Besides refusing unpadded text, this keeps text[i + 3] in range in the loop. Empty text passes
  // and decodes to an empty string.
  if (text.size() % 4 != 0)
    return core::Unexpected(core::Error("illegal base64 data: length is not a multiple of 4"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int v;
      // Padding counts only in the last group, at its third or fourth place, and at the third only
      // when the fourth is "=" as well. In "Zm=8" the third character fails this test, falls
      // through to the table and is refused at byte 2.
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++pad;
        v = 0;
      } else if (pad > 0 || (v = table[static_cast<uint8_t>(c)]) < 0) {
        return core::Unexpected(core::Errorf("illegal base64 data at input byte {}", i + j));
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    // A group always holds at least one byte, and each "=" takes one off the end. "Zm8=" packs to
    // 0x666F00 with one pad, so 'f' and 'o' come out and the last byte is dropped.
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// The caller moves into the store, so whatever it refers to must stay valid for as long as the
// store is used.
std::shared_ptr<ConfigStore> NewConfigStoreWithCaller(ConfigStoreCaller caller) {
  return std::make_shared<ConfigStore>(std::move(caller));
}

// Has three outcomes to keep apart: an error, an empty optional for an unknown type, and an entry.
core::Result<std::optional<Entry>> ConfigStore::Get(const std::string& config_type) {
  auto reply = Call(caller_, kMethodGetConfig, Body().Str("config_type", config_type).Done());
  if (!reply) return core::Unexpected(reply.error());
  auto error = ReplyError(*reply, kMethodGetConfig);
  if (!error) return core::Unexpected(error.error());
  // Comes before "found" is looked at, so a reply with an error text fails even if it also carries
  // an entry.
  if (!error->empty())
    return core::Unexpected(core::Errorf("get_config for {}: {}", config_type, *error));
  bool found = false;
  if (auto err = ReadBool(*reply, "found", found)) {
    return core::Unexpected(core::Wrapf(err, "decode {} response", kMethodGetConfig));
  }
  const JsonValue* entry = reply->Find("entry");
  // Both signs are required: a true flag without an entry, or an entry with a false flag, reads as
  // not known.
  if (!found || entry == nullptr || entry->is_null()) return std::optional<Entry>();
  auto e = ReadEntry(*entry);
  if (!e) return core::Unexpected(core::Wrapf(e.error(), "decode {} response", kMethodGetConfig));
  return std::optional<Entry>(std::move(*e));
}

core::Result<std::vector<Entry>> ConfigStore::List() {
  auto reply = Call(caller_, kMethodListConfigs, "{}");
  if (!reply) return core::Unexpected(reply.error());
  auto error = ReplyError(*reply, kMethodListConfigs);
  if (!error) return core::Unexpected(error.error());
  if (!error->empty()) return core::Unexpected(core::Errorf("list_configs: {}", *error));
  return ReadList<Entry>(*reply, "entries", kMethodListConfigs, ReadEntry);
}

// The hash and version go out as given; nothing here computes the hash from the document or
// compares the two.
core::Error ConfigStore::SetStored(const std::string& config_type, std::string_view document,
                                   uint64_t version, const std::string& hash) {
  return Mutate(caller_, kMethodSetStoredConfig,
                Body()
                    .Str("config_type", config_type)
                    .Bytes("config", document)
                    .Uint("version", version)
                    .Str("hash", hash)
                    .Done());
}

// Carries two version numbers that are independent on the wire: the one being recorded as applied
// and the stored one that was consumed. Mind their order in calls, since both have the same type
// and a swap compiles.
core::Error ConfigStore::SetApplied(const std::string& config_type, std::string_view actual,
                                    uint64_t version, const std::string& hash,
                                    uint64_t consumed_stored_version) {
  return Mutate(caller_, kMethodSetAppliedConfig,
                Body()
                    .Str("config_type", config_type)
                    .Bytes("actual", actual)
                    .Uint("version", version)
                    .Str("hash", hash)
                    .Uint("consumed_stored_version", consumed_stored_version)
                    .Done());
}

core::Error ConfigStore::SetRejected(const std::string& config_type, uint64_t version) {
  return Mutate(caller_, kMethodSetRejectedConfig,
                Body().Str("config_type", config_type).Uint("version", version).Done());
}

core::Error ConfigStore::ClearStored(const std::string& config_type, uint64_t version) {
  return Mutate(caller_, kMethodClearStoredConfig,
                Body().Str("config_type", config_type).Uint("version", version).Done());
}

core::Error ConfigStore::Delete(const std::string& config_type) {
  return Mutate(caller_, kMethodDeleteConfig, Body().Str("config_type", config_type).Done());
}

core::Error ConfigStore::Declare(const Declaration& declaration) {
  // An empty schema is sent as an explicit null, so the member is present in every request.
  std::string schema = "null";
  if (!declaration.Schema.empty()) {
    // Compacting also serves as the validity check. It has to come before Mutate, because the
    // result is embedded unquoted and a broken schema would break the request around it.
    auto compact = jsontext::CompactJson(declaration.Schema);
    if (!compact)
      return core::Wrapf(compact.error(), "marshal {} request", kMethodDeclareConfigType);
    schema = std::move(*compact);
  }
  // The declaration's OwnerPlugin and DeclaredAt are not sent, so setting them has no effect here.
  return Mutate(caller_, kMethodDeclareConfigType,
                Body()
                    .Str("config_type", declaration.ConfigType)
                    .Raw("schema", std::move(schema))
                    .Str("version", declaration.Version)
                    .Done());
}

core::Result<std::vector<Declaration>> ConfigStore::ListDeclarations() {
  auto reply = Call(caller_, kMethodListConfigDeclarations, "{}");
  if (!reply) return core::Unexpected(reply.error());
  auto error = ReplyError(*reply, kMethodListConfigDeclarations);
  if (!error) return core::Unexpected(error.error());
  if (!error->empty())
    return core::Unexpected(core::Errorf("list_config_declarations: {}", *error));
  return ReadList<Declaration>(*reply, "declarations", kMethodListConfigDeclarations,
                               ReadDeclaration);
}

core::Result<std::string> ConfigStore::DeclarationsHash() {
  auto reply = Call(caller_, kMethodConfigDeclarationsHash, "{}");
  if (!reply) return core::Unexpected(reply.error());
  std::string hash;
  auto error = ReplyError(*reply, kMethodConfigDeclarationsHash);
  if (!error) return core::Unexpected(error.error());
  if (!error->empty())
    return core::Unexpected(core::Errorf("config_declarations_hash: {}", *error));
  // A reply without "hash" succeeds with an empty string, so callers should be ready for one.
  if (auto err = ReadString(*reply, "hash", hash)) {
    return core::Unexpected(core::Wrapf(err, "decode {} response", kMethodConfigDeclarationsHash));
  }
  return hash;
}

core::Error ConfigStore::DeleteByOwner(const std::string& owner_plugin) {
  return Mutate(caller_, kMethodDeleteConfigsByOwner,
                Body().Str("owner_plugin", owner_plugin).Done());
}

}  // namespace kelmoria::sdk
