/*
 * Answers configuration requests by method name against in-memory maps, and does the same for a
 * plain key-value store. ConfigDb::Handle parses the JSON body, takes the lock, then reads or
 * changes entries_ and declarations_. A change ends in Save, which writes both maps as one JSON
 * document, and Load rebuilds them from it at construction. The JSON helpers form matching writer
 * and reader pairs, so a field added to one side needs its counterpart on the other. KvDb follows
 * the same shape with one flat map of strings.
 */
#include "testing/configdb/config_db.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "jsontext/json.h"
#include "pluginidentity/pluginidentity.h"
#include "sdk/configstore/config_store.h"
#include "sdk/configsync/hash.h"

namespace kelmoria::testing {
namespace {

using configsync::Declaration;
using configsync::Entry;
using configsync::Time;
using jsontext::JsonValue;
using jsontext::QuoteJson;

int64_t Seconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Drops the fraction of a second, so a time held in memory equals the one read back from the file,
// which stores whole seconds.
Time Now() {
  return Time(std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()));
}

std::string Str(const JsonValue& obj, const char* key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr && v->kind() == JsonValue::Kind::kString ? v->AsString() : "";
}

// A missing key, or a value AsUint64 cannot convert, reads the same as an explicit 0.
uint64_t Uint(const JsonValue& obj, const char* key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr ? v->AsUint64().value_or(0) : 0;
}

int64_t Int(const JsonValue& obj, const char* key) {
  const JsonValue* v = obj.Find(key);
  return v != nullptr ? v->AsInt64().value_or(0) : 0;
}

// The counterpart of the Base64Encode calls in EntryJson. A missing key and undecodable text both
// give an empty string.
std::string Bytes(const JsonValue& obj, const char* key) {
  return sdk::Base64Decode(Str(obj, key)).value_or("");
}

// Empty configs and hashes are left out, while versions and times are written even when 0. Configs
// travel as Base64 because they are raw bytes that need not be valid JSON text.
std::string EntryJson(const Entry& e) {
  std::string out = "{\"config_type\":" + QuoteJson(e.ConfigType);
  if (!e.StoredConfig.empty())
    out += ",\"stored_config\":" + QuoteJson(sdk::Base64Encode(e.StoredConfig));
  out += ",\"stored_version\":" + std::to_string(e.StoredVersion);
  if (!e.StoredHash.empty()) out += ",\"stored_hash\":" + QuoteJson(e.StoredHash);
  out += ",\"stored_at\":" + std::to_string(Seconds(e.StoredAt));
  if (!e.AppliedConfig.empty())
    out += ",\"applied_config\":" + QuoteJson(sdk::Base64Encode(e.AppliedConfig));
  out += ",\"applied_version\":" + std::to_string(e.AppliedVersion);
  if (!e.AppliedHash.empty()) out += ",\"applied_hash\":" + QuoteJson(e.AppliedHash);
  out += ",\"applied_at\":" + std::to_string(Seconds(e.AppliedAt));
  out += ",\"rejected_version\":" + std::to_string(e.RejectedVersion);
  out += ",\"updated_at\":" + std::to_string(Seconds(e.UpdatedAt)) + "}";
  return out;
}

// Undoes EntryJson: what was left out as empty comes back empty, because Str and Bytes answer ""
// for a missing key.
Entry EntryFrom(const JsonValue& v) {
  Entry e;
  e.ConfigType = Str(v, "config_type");
  e.StoredConfig = Bytes(v, "stored_config");
  e.StoredVersion = Uint(v, "stored_version");
  e.StoredHash = Str(v, "stored_hash");
  e.StoredAt = Time(std::chrono::seconds(Int(v, "stored_at")));
  e.AppliedConfig = Bytes(v, "applied_config");
  e.AppliedVersion = Uint(v, "applied_version");
  e.AppliedHash = Str(v, "applied_hash");
  e.AppliedAt = Time(std::chrono::seconds(Int(v, "applied_at")));
  e.RejectedVersion = Uint(v, "rejected_version");
  e.UpdatedAt = Time(std::chrono::seconds(Int(v, "updated_at")));
  return e;
}

// Schema already holds JSON text, so it is spliced in unquoted; quoting it would make it come back
// as a string value instead of the original structure. An empty Schema becomes null, which
// DeclarationFrom turns back into empty.
std::string DeclarationJson(const Declaration& d) {
  std::string out = "{\"config_type\":" + QuoteJson(d.ConfigType) +
                    ",\"schema\":" + (d.Schema.empty() ? std::string("null") : d.Schema) +
                    ",\"version\":" + QuoteJson(d.Version);
  if (!d.OwnerPlugin.empty()) out += ",\"owner_plugin\":" + QuoteJson(d.OwnerPlugin);
  if (Seconds(d.DeclaredAt) != 0)
    out += ",\"declared_at\":" + std::to_string(Seconds(d.DeclaredAt));
  return out + "}";
}

Declaration DeclarationFrom(const JsonValue& v) {
  Declaration d;
  d.ConfigType = Str(v, "config_type");
  if (const JsonValue* schema = v.Find("schema"); schema != nullptr && !schema->is_null()) {
    d.Schema = jsontext::WriteCompact(*schema);
  }
  d.Version = Str(v, "version");
  d.OwnerPlugin = Str(v, "owner_plugin");
  d.DeclaredAt = Time(std::chrono::seconds(Int(v, "declared_at")));
  return d;
}

std::string OwnerOf(const std::string& source) {
  auto parsed = pluginidentity::Parse(source);
  return parsed ? parsed->first : source;
}

constexpr char kOk[] = R"({"success":true})";

// Replaces `file` through a rename, so a reader never sees half a file.
core::Error WriteFileAtomically(const std::filesystem::path& file, const std::string& text) {
  // The temporary file sits beside the target ("db.json" gives "db.json.tmp"), which keeps the
  // rename within one directory.
  std::filesystem::path tmp = file.string() + ".tmp";
  {
    // The enclosing block ends the stream's life before the rename, so text still buffered is
    // flushed to the temporary file first.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) return core::Errorf("write {}", tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) return core::Errorf("rename {}: {}", tmp.string(), ec.message());
  return {};
}

// Reports no error itself: a file that cannot be opened yields an empty string, and judging the
// text is left to the caller's parser.
std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// Load runs without the mutex, since no other thread can use the object during construction. A
// path with no file behind it starts an empty store, and the first change creates the file.
ConfigDb::ConfigDb(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (file_ && std::filesystem::exists(*file_)) {
    // A fixture that cannot be read would make every later answer wrong.
    if (core::Error err = Load()) {
      std::fprintf(stderr, "config db %s: %s\n", file_->string().c_str(), err.Message().c_str());
      std::abort();
    }
  }
}

core::Result<std::string> ConfigDb::Handle(const std::string& method, const std::string& source,
                                           const std::string& body) {
  auto parsed = jsontext::ParseJson(body);
  if (!parsed || parsed->kind() != JsonValue::Kind::kObject) {
    return core::Unexpected(core::Errorf("invalid {} request body", method));
  }
  const JsonValue& req = *parsed;
  const std::string type = Str(req, "config_type");
  std::lock_guard lock(mu_);
  // Counted after the body check, so a malformed body leaves the count alone, while an unknown
  // method with a well-formed body is counted.
  ++requests_[method];
  // Finds or creates the entry for the request's type and stamps it. The reference points into
  // entries_, so it may be used only while the lock is held.
  auto touch = [&]() -> Entry& {
    Entry& e = entries_[type];
    e.ConfigType = type;
    e.UpdatedAt = Now();
    return e;
  };
  // Call this after the maps are changed, because Save writes them as they stand at that moment.
  auto saved = [&]() -> core::Result<std::string> {
    if (auto err = Save()) return core::Unexpected(err);
    return std::string(kOk);
  };

  if (method == sdk::kMethodGetConfig) {
    // Uses find rather than touch, so asking about an unknown type does not create an entry for
    // it.
    auto it = entries_.find(type);
    if (it == entries_.end()) return std::string(R"({"found":false})");
    return "{\"entry\":" + EntryJson(it->second) + ",\"found\":true}";
  }
  if (method == sdk::kMethodListConfigs) {
    std::string out = "{\"entries\":[";
    bool first = true;
    for (const auto& [name, e] : entries_) {
      out += (first ? "" : ",") + EntryJson(e);
      first = false;
    }
    return out + "]}";
  }
  if (method == sdk::kMethodSetStoredConfig) {
    Entry& e = touch();
    e.StoredConfig = Bytes(req, "config");
    e.StoredVersion = Uint(req, "version");
    e.StoredHash = Str(req, "hash");
    e.StoredAt = e.UpdatedAt;
    return saved();
  }
  if (method == sdk::kMethodSetAppliedConfig) {
    Entry& e = touch();
    e.AppliedConfig = Bytes(req, "actual");
    e.AppliedVersion = Uint(req, "version");
    e.AppliedHash = Str(req, "hash");
    e.AppliedAt = e.UpdatedAt;
    // A consumed version of 0 means nothing was consumed. With version 7 stored, consuming 7
    // empties the slot; if 8 was stored in the meantime, consuming 7 leaves the newer config in
    // place. StoredAt keeps its value either way.
    uint64_t consumed = Uint(req, "consumed_stored_version");
    if (consumed != 0 && consumed == e.StoredVersion) {
      e.StoredConfig.clear();
      e.StoredVersion = 0;
      e.StoredHash.clear();
    }
    return saved();
  }
  if (method == sdk::kMethodSetRejectedConfig) {
    touch().RejectedVersion = Uint(req, "version");
    return saved();
  }
  if (method == sdk::kMethodClearStoredConfig) {
    // The entry is created or its UpdatedAt refreshed even when the versions differ; only the
    // stored slot depends on the match.
    Entry& e = touch();
    if (e.StoredVersion == Uint(req, "version")) {
      e.StoredConfig.clear();
      e.StoredVersion = 0;
      e.StoredHash.clear();
    }
    return saved();
  }
  if (method == sdk::kMethodDeleteConfig) {
    entries_.erase(type);
    return saved();
  }
  if (method == sdk::kMethodDeclareConfigType) {
    Declaration d;
    d.ConfigType = type;
    if (const JsonValue* schema = req.Find("schema"); schema != nullptr && !schema->is_null()) {
      d.Schema = jsontext::WriteCompact(*schema);
    }
    d.Version = Str(req, "version");
    d.OwnerPlugin = OwnerOf(source);
    d.DeclaredAt = Now();
    // Replaces the whole earlier declaration, so the latest declarer becomes the owner.
    declarations_[type] = std::move(d);
    return saved();
  }
  if (method == sdk::kMethodListConfigDeclarations) {
    std::string out = "{\"declarations\":[";
    bool first = true;
    for (const auto& [name, d] : declarations_) {
      out += (first ? "" : ",") + DeclarationJson(d);
      first = false;
    }
    return out + "]}";
  }
  if (method == sdk::kMethodConfigDeclarationsHash) {
    // The map iterates in key order, so the order in which types were declared does not affect the
    // hash. Schema and DeclaredAt are not hashed: declaring a type again with the same version and
    // owner gives the same result.
    std::string all;
    for (const auto& [name, d] : declarations_)
      all += name + "\n" + d.Version + "\n" + d.OwnerPlugin + "\n";
    return "{\"hash\":" + QuoteJson(configsync::Sha256Hex(all)) + "}";
  }
  if (method == sdk::kMethodDeleteConfigsByOwner) {
    const std::string owner = Str(req, "owner_plugin");
    // Ownership is recorded only on declarations, so an entry whose type was never declared stays.
    // The entry must go before the declaration, because erasing the declaration invalidates the
    // iterator that supplies its key.
    for (auto it = declarations_.begin(); it != declarations_.end();) {
      if (it->second.OwnerPlugin == owner) {
        entries_.erase(it->first);
        it = declarations_.erase(it);
      } else {
        ++it;
      }
    }
    return saved();
  }
  return core::Unexpected(core::Errorf("unknown method {}", method));
}

// Returns a copy, so the caller holds nothing that a later request could change once the lock is
// released.
std::optional<Entry> ConfigDb::EntryOf(const std::string& config_type) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(config_type);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t ConfigDb::Requests(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(method);
  return it == requests_.end() ? 0 : it->second;
}

// Expects the caller to hold mu_ and does not lock it, because std::mutex cannot be locked twice
// by one thread. Request counts are not written, so they start again from zero after a reload.
core::Error ConfigDb::Save() const {
  if (!file_) return {};
  std::string out = "{\"entries\":[";
  bool first = true;
  for (const auto& [name, e] : entries_) {
    out += (first ? "" : ",") + EntryJson(e);
    first = false;
  }
  out += "],\"declarations\":[";
  first = true;
  for (const auto& [name, d] : declarations_) {
    out += (first ? "" : ",") + DeclarationJson(d);
    first = false;
  }
  out += "]}";
  return WriteFileAtomically(*file_, out);
}

// A list absent from the document leaves its map empty, and when a type occurs twice the later
// item wins.
core::Error ConfigDb::Load() {
  auto doc = jsontext::ParseJson(ReadFile(*file_));
  if (!doc) return doc.error();
  if (const JsonValue* list = doc->Find("entries"); list != nullptr) {
    for (const auto& item : list->items()) {
      Entry e = EntryFrom(item);
      entries_[e.ConfigType] = e;
    }
  }
  if (const JsonValue* list = doc->Find("declarations"); list != nullptr) {
    for (const auto& item : list->items()) {
      Declaration d = DeclarationFrom(item);
      declarations_[d.ConfigType] = d;
    }
  }
  return {};
}

KvDb::KvDb(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (!file_ || !std::filesystem::exists(*file_)) return;
  auto doc = jsontext::ParseJson(ReadFile(*file_));
  if (!doc) return;
  // The file's member names are the complete slots, newline included, so they go into the map
  // unchanged. Values that are not strings are skipped.
  for (const auto& [key, value] : doc->members()) {
    if (value.kind() == JsonValue::Kind::kString) values_[key] = value.AsString();
  }
}

core::Result<std::string> KvDb::Handle(const std::string& method,
                                       const std::map<std::string, std::string>& metadata) {
  auto get = [&](const char* key) {
    auto it = metadata.find(key);
    return it == metadata.end() ? std::string() : it->second;
  };
  // The newline keeps the two parts apart: namespace "ab" with key "c" and namespace "a" with key
  // "bc" would otherwise share one slot. A missing part counts as empty.
  const std::string slot = get("namespace") + "\n" + get("key");
  std::lock_guard lock(mu_);
  if (method == "get") {
    auto it = values_.find(slot);
    return it == values_.end() ? std::string() : it->second;
  }
  if (method != "set") return core::Unexpected(core::Errorf("unknown method {}", method));
  values_[slot] = get("value");
  if (!file_) return std::string();
  std::string out = "{";
  // The text starts as "{", so a size above 1 means a member has been written and a comma is due.
  for (const auto& [key, value] : values_)
    out += (out.size() > 1 ? "," : "") + QuoteJson(key) + ":" + QuoteJson(value);
  if (auto err = WriteFileAtomically(*file_, out + "}")) return core::Unexpected(err);
  return std::string();
}

}  // namespace kelmoria::testing
