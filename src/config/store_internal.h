// Inside the configuration package: the layered store and the process-wide
// state that the public functions of store.h and writers.h share. Not for
// other packages.
#ifndef KELMORIA_CONFIG_STORE_INTERNAL_H_
#define KELMORIA_CONFIG_STORE_INTERNAL_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/value.h"
#include "core/mutex.h"

namespace kelmoria::config::internal {

// One layered store. Not synchronised: the process-wide lock guards it.
class Store {
 public:
  // A fresh store whose defaults layer is `defaults` (keys lower-cased).
  explicit Store(const Value::Map& defaults);
  // A fresh store with GetDefaults().
  static std::unique_ptr<Store> Fresh();

  // `key` must be lower case. A null value counts as not held.
  std::optional<Value> Get(std::string_view key) const;
  // Into the set layer, creating the intermediate sections.
  void Set(std::string_view key, Value value);

  // One entry of the file layer replaced; a dotted key stays one entry.
  void SetFileEntry(const std::string& key, Value value);
  // Merged into the file layer: a map merges into an existing map of the
  // same key, anything else replaces.
  void MergeIntoFileLayer(const Value::Map& tree);

  // Every key that some layer holds, with the value Get gives it, arranged
  // as nested maps by the parts of the key.
  Value::Map AllSettings() const;

 private:
  Value::Map set_;       // highest: Set and the paths a load records
  Value::Map file_;      // the two files' entries and sections
  Value::Map defaults_;  // lowest: the built-in defaults tree
};

struct State {
  // Guards `store` and `loaded`; held exclusively across a whole load,
  // Set, Delete or file write. The one lock of this package.
  core::SharedMutex mu;
  std::unique_ptr<Store> store KELMORIA_GUARDED_BY(mu) KELMORIA_PT_GUARDED_BY(mu) = Store::Fresh();
  bool loaded KELMORIA_GUARDED_BY(mu) = false;  // set by a successful load, never cleared
};

State& GlobalState();

}  // namespace kelmoria::config::internal

#endif  // KELMORIA_CONFIG_STORE_INTERNAL_H_
