/*
 * Builds layered settings from built-in defaults, a flat main file and a sectioned override file,
 * then answers key lookups against them. A load puts a fresh Store into the shared state, adds the
 * main file's lines to the file layer as flat entries, merges the override tree beside them and
 * last records paths in the set layer. Lookups walk the nested set and defaults layers exactly,
 * but search the file layer by longest prefix. The public functions take the lock and lower-case
 * the key before they call Store, whose own lookups do neither.
 */
#include "config/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "config/defaults.h"
#include "config/file_util.h"
#include "config/main_file.h"
#include "config/store_internal.h"
#include "config/text.h"
#include "config/toml_file.h"

namespace kelmoria::config {

namespace internal {

namespace {

// The exact path through nested maps.
const Value* Walk(const Value::Map& map, std::string_view key) {
  // Each round uses up one part: for "a.b" it enters the map at "a", then returns the entry "b". A
  // null at the end or a non-map on the way counts as absent, which lets Store::Get go on to the
  // next layer.
  const Value::Map* cur = &map;
  while (true) {
    const size_t dot = key.find('.');
    auto it = cur->find(key.substr(0, dot));
    if (it == cur->end()) return nullptr;
    if (dot == std::string_view::npos) return it->second.is_null() ? nullptr : &it->second;
    cur = it->second.IfMap();
    if (cur == nullptr) return nullptr;
    key.remove_prefix(dot + 1);
  }
}

// The longest leading part of the key that names an entry first, so that
// a flat "agent.plugin_dir" entry is found before "agent" -> "plugin_dir".
const Value* Search(const Value::Map& map, std::string_view key) {
  // For "a.b.c" the tries are "a.b.c", then "a.b" with "c" searched below it, then "a" with "b.c"
  // below it. A prefix whose map lacks the rest does not end the search; the next shorter one is
  // tried.
  size_t end = key.size();
  while (true) {
    auto it = map.find(key.substr(0, end));
    if (it != map.end() && !it->second.is_null()) {
      if (end == key.size()) return &it->second;
      if (const Value::Map* sub = it->second.IfMap()) {
        if (const Value* found = Search(*sub, key.substr(end + 1))) return found;
      }
    }
    // A key such as ".a" brings `end` to 0. Without this stop, end - 1 would wrap around, rfind
    // would find the same dot again and the loop would not end.
    if (end == 0) return nullptr;
    const size_t dot = key.rfind('.', end - 1);
    if (dot == std::string_view::npos) return nullptr;
    end = dot;
  }
}

// `node` with `value` placed at `key` below it; a part that is no map is
// replaced by one.
Value WithPath(const Value* node, std::string_view key, Value value) {
  Value::Map map;
  // The map is copied, not edited, because a Value returned by an earlier Get may share it.
  if (node != nullptr && node->IfMap() != nullptr) map = *node->IfMap();
  const size_t dot = key.find('.');
  const std::string part(key.substr(0, dot));
  if (dot == std::string_view::npos) {
    map.insert_or_assign(part, std::move(value));
  } else {
    auto it = map.find(part);
    Value child =
        WithPath(it == map.end() ? nullptr : &it->second, key.substr(dot + 1), std::move(value));
    map.insert_or_assign(part, std::move(child));
  }
  return Value(std::move(map));
}

// Only the top map is edited in place; WithPath rebuilds the levels below. Setting "a.b" in {a:
// {b: 1, c: 2}} makes a new map for "a" that still holds c.
void SetPath(Value::Map* map, std::string_view key, Value value) {
  const size_t dot = key.find('.');
  const std::string part(key.substr(0, dot));
  if (dot == std::string_view::npos) {
    map->insert_or_assign(part, std::move(value));
    return;
  }
  auto it = map->find(part);
  Value child =
      WithPath(it == map->end() ? nullptr : &it->second, key.substr(dot + 1), std::move(value));
  map->insert_or_assign(part, std::move(child));
}

// Merging {a: {y: 3}} into {a: {x: 1, y: 2}} gives {a: {x: 1, y: 3}}. The nested map is merged as
// a copy and put back as a new Value, so holders of the old one see no change.
void MergeMaps(Value::Map* target, const Value::Map& source) {
  for (const auto& [key, value] : source) {
    auto it = target->find(key);
    if (it != target->end() && it->second.IfMap() != nullptr && value.IfMap() != nullptr) {
      Value::Map merged = *it->second.IfMap();
      MergeMaps(&merged, *value.IfMap());
      it->second = Value(std::move(merged));
    } else {
      target->insert_or_assign(key, value);
    }
  }
}

// Collects leaves only: {a: {b: 1, c: {}}} yields just "a.b", since empty maps and nulls add no
// key. A flat entry "a.b" and a nested a, b give the same path, which the set keeps once.
void CollectKeys(const Value::Map& map, const std::string& prefix, std::set<std::string>* keys) {
  for (const auto& [key, value] : map) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    if (const Value::Map* sub = value.IfMap()) {
      CollectKeys(*sub, path, keys);
    } else if (!value.is_null()) {
      keys->insert(path);
    }
  }
}

}  // namespace

Store::Store(const Value::Map& defaults) : defaults_(*LowerKeys(Value(defaults)).IfMap()) {}

std::unique_ptr<Store> Store::Fresh() { return std::make_unique<Store>(GetDefaults()); }

std::optional<Value> Store::Get(std::string_view key) const {
  // The first hit ends the lookup and layers are not merged: once "a.b" is in the set layer,
  // reading "a" returns that layer's map alone, even if a lower layer holds "a.c".
  if (const Value* v = Walk(set_, key)) return *v;
  if (const Value* v = Search(file_, key)) return *v;
  if (const Value* v = Walk(defaults_, key)) return *v;
  return std::nullopt;
}

void Store::Set(std::string_view key, Value value) { SetPath(&set_, key, LowerKeys(value)); }

// The key is stored as given, so it must already be lower case; lookups arrive lower-cased and
// would miss any other spelling.
void Store::SetFileEntry(const std::string& key, Value value) {
  file_.insert_or_assign(key, std::move(value));
}

void Store::MergeIntoFileLayer(const Value::Map& tree) {
  MergeMaps(&file_, *LowerKeys(Value(tree)).IfMap());
}

// The layers supply only the names; the values come from Get, so the usual precedence applies. A
// flat "from.file" comes out nested, as "file" inside "from".
Value::Map Store::AllSettings() const {
  std::set<std::string> keys;
  CollectKeys(set_, "", &keys);
  CollectKeys(file_, "", &keys);
  CollectKeys(defaults_, "", &keys);
  Value::Map out;
  // Sorted, so a key comes before the keys below it.
  for (const std::string& key : keys) {
    std::optional<Value> value = Get(key);
    // With flat entries "a" = 1 and "a.b" = 2, the 1 is written first and then replaced by {b: 2}.
    // In the reverse order the scalar would wipe out the map.
    if (value) SetPath(&out, key, std::move(*value));
  }
  return out;
}

// Never deleted, so the lock and the store stay usable for code that still runs during process
// exit.
State& GlobalState() {
  static State* state = new State();
  return *state;
}

}  // namespace internal

namespace {

using internal::GlobalState;
using internal::Store;

// Reads the main file into the store's file layer. *missing reports a file
// that does not exist (no error then).
core::Error ReadMainFile(const std::string& path, Store* store, bool* missing) {
  *missing = false;
  auto status = StatFile(path);
  if (!status) return status.error();
  if (!status->exists) {
    *missing = true;
    return {};
  }
  auto text = ReadWholeFile(path);
  // A read failure takes the same route as a parse failure, so its message also says "as INI".
  core::Result<Value::Map> flat =
      text ? ParseMainConfig(*text) : core::Result<Value::Map>(core::Unexpected(text.error()));
  if (!flat) return core::Wrapf(flat.error(), "failed to parse config file '{}' as INI", path);
  for (auto& [key, value] : *flat) store->SetFileEntry(key, value);
  return {};
}

core::Error ReadOverrideFile(const std::string& path, Store* store) {
  auto status = StatFile(path);
  if (!status) return status.error();
  if (!status->exists) return {};
  auto text = ReadWholeFile(path);
  core::Result<Value::Map> tree =
      text ? ParseToml(*text, path) : core::Result<Value::Map>(core::Unexpected(text.error()));
  if (!tree) return core::Wrapf(tree.error(), "failed to read config file '{}' as TOML", path);
  // Read through a store of its own, so that each section comes out
  // complete: the defaults with the file's values in their place.
  Store scratch(GetDefaults());
  scratch.MergeIntoFileLayer(*tree);
  // The merged tree is nested, so a main-file line keeps its own dotted entry beside the section.
  // With 45 in the main file and 50 here for "agent.heartbeat_interval_seconds", Search meets the
  // dotted entry first and the key reads 45.
  store->MergeIntoFileLayer(StripQuotes(scratch.AllSettings()));
  return {};
}

// Takes the first output that is a map with type "file" and a non-empty path in its config;
// entries of another shape are skipped without an error. It has to run after the override file is
// read, whose outputs replace the default list.
void RecordLogFilePath(Store* store) {
  std::optional<Value> outputs = store->Get("logging.outputs");
  if (!outputs || outputs->IfList() == nullptr) return;
  for (const Value& output : *outputs->IfList()) {
    const Value::Map* m = output.IfMap();
    if (m == nullptr) continue;
    auto type = m->find("type");
    auto config = m->find("config");
    if (type == m->end() || config == m->end()) continue;
    const std::string* type_text = type->second.IfString();
    const Value::Map* options = config->second.IfMap();
    if (type_text == nullptr || *type_text != "file" || options == nullptr) continue;
    auto path = options->find("path");
    if (path == options->end()) continue;
    const std::string* path_text = path->second.IfString();
    if (path_text == nullptr || path_text->empty()) continue;
    store->Set("agent.log_file_path", Value(*path_text));
    return;
  }
}

}  // namespace

const core::Error& ErrNotLoaded() {
  static const core::Error* err = new core::Error("config not loaded - call Load() first");
  return *err;
}

core::Error LoadAgent(std::string_view path) {
  auto& state = GlobalState();
  core::WriterMutexLock lock(state.mu);
  // Earlier settings are gone from here on. If a later step fails, the defaults and whatever was
  // merged so far remain, and `loaded` keeps its previous value.
  state.store = Store::Fresh();
  const std::string given = path.empty() ? DefaultConfigPath() : std::string(path);
  auto main_path = AbsolutePath(given);
  if (!main_path)
    return core::Wrapf(main_path.error(), "failed to get absolute path for '{}'", given);
  bool missing;
  if (core::Error err = ReadMainFile(*main_path, state.store.get(), &missing)) {
    return core::Wrapf(err, "failed to load main config file '{}'", *main_path);
  }
  const std::string override_path = DirName(*main_path) + kPathSeparator + kOverrideConfigFileName;
  if (core::Error err = ReadOverrideFile(override_path, state.store.get())) {
    return core::Wrapf(err, "failed to load override config file '{}'", override_path);
  }
  // Done only after both files have loaded, so a failed load records no paths. The set layer keeps
  // a file entry of the same name from hiding them.
  state.store->Set("agent.config_file_path", Value(*main_path));
  state.store->Set("agent.config_override_file_path", Value(override_path));
  RecordLogFilePath(state.store.get());
  state.loaded = true;
  return {};
}

core::Error Load(std::string_view path) {
  auto& state = GlobalState();
  core::WriterMutexLock lock(state.mu);
  std::string given(path);
  if (given.empty()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return core::Wrap(core::Error(ec.message()), "failed to get current directory");
    given = (cwd / kMainConfigFileName).string();
  }
  auto main_path = AbsolutePath(given);
  if (!main_path)
    return core::Wrapf(main_path.error(), "failed to get absolute path for '{}'", given);
  // Replaced only once the path is resolved, so a failure above leaves the current settings as
  // they were.
  state.store = Store::Fresh();
  bool missing;
  if (core::Error err = ReadMainFile(*main_path, state.store.get(), &missing)) {
    return core::Wrapf(err, "failed to load main config file '{}'", *main_path);
  }
  // Tests `path` because `given` has been filled in by now and no longer shows whether the caller
  // named a file.
  if (missing && !path.empty()) return core::Errorf("config file '{}' not found", *main_path);
  const std::string override_path = DirName(*main_path) + kPathSeparator + kOverrideConfigFileName;
  if (core::Error err = ReadOverrideFile(override_path, state.store.get())) {
    return core::Wrapf(err, "failed to load override config file '{}'", override_path);
  }
  state.store->Set("agent.config_file_path", Value(*main_path));
  state.loaded = true;
  return {};
}

std::optional<Value> Get(std::string_view key) {
  // Most callers pass lower-case keys already: no copy for them.
  const bool folded = std::none_of(key.begin(), key.end(), [](char c) {
    // A non-ASCII byte might belong to an upper-case letter, which this test cannot tell, so such
    // keys go through LowerCase.
    return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
  });
  std::string lower;
  if (!folded) lower = LowerCase(key);
  auto& state = GlobalState();
  core::ReaderMutexLock lock(state.mu);
  // The store holds the defaults from the start; this check hides them until a load has succeeded.
  if (!state.loaded) return std::nullopt;
  return state.store->Get(folded ? key : std::string_view(lower));
}

core::Error Set(std::string_view key, Value value) {
  auto& state = GlobalState();
  core::WriterMutexLock lock(state.mu);
  if (!state.loaded) return ErrNotLoaded();
  state.store->Set(LowerCase(key), std::move(value));
  return {};
}

core::Error Delete(std::string_view key) {
  auto& state = GlobalState();
  core::WriterMutexLock lock(state.mu);
  if (!state.loaded) return ErrNotLoaded();
  // Works on one tree flattened from the three layers. The error returns below come before the
  // store is replaced, so a failed delete changes nothing.
  Value::Map tree = state.store->AllSettings();
  const std::string lower = LowerCase(key);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t dot = lower.find('.', start);
    parts.emplace_back(
        lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Copy-on-write down the path: maps taken from the store are shared.
  std::vector<Value::Map> chain{tree};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = chain.back().find(parts[i]);
    if (it == chain.back().end()) return core::Errorf("config key '{}' not found", key);
    const Value::Map* next = it->second.IfMap();
    if (next == nullptr) {
      return core::Errorf("cannot delete value: intermediate key '{}' in path '{}' is not a map",
                          parts[i], key);
    }
    chain.push_back(*next);
  }
  if (chain.back().erase(parts.back()) == 0) return core::Errorf("config key '{}' not found", key);
  // Puts the edited copies back from the bottom up. For "a.b.c" the chain is root, a, b: b goes
  // back into a, then a into the root.
  for (size_t i = chain.size() - 1; i > 0; --i) {
    chain[i - 1].insert_or_assign(parts[i - 1], Value(std::move(chain[i])));
  }
  // What is left moves into the file layer and the set layer starts empty. If 45 was set over a
  // default of 30, the key is now missing from the file layer and reads 30.
  auto fresh = Store::Fresh();
  fresh->MergeIntoFileLayer(chain.front());
  state.store = std::move(fresh);
  return {};
}

// Stays true when a later load fails.
bool IsLoaded() {
  auto& state = GlobalState();
  core::ReaderMutexLock lock(state.mu);
  return state.loaded;
}

// Needs a loaded store, and has to be repeated after another load, which starts from a fresh one.
core::Error SetAgentVersion(std::string_view version) {
  return Set("agent.version", Value(version));
}

}  // namespace kelmoria::config
