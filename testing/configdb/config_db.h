// Test equipment: the "database" plugin's configuration store
// ("database.v1.config") as a plain object that answers one request at a
// time, optionally kept in a file so that a restarted owner finds what was
// written. Tests serve it on a real bus, and the test plugin serves it over
// its own session. Safe for concurrent use.
//
// Choices the store leaves open: a declaration's owner is the plugin part
// of the request's source when it is a plugin instance id, otherwise the
// source itself; "set_applied_config" empties the stored slot when its
// consumed stored version equals the stored one; "clear_stored_config"
// empties it when the versions are equal; "delete_configs_by_owner" removes
// the owner's declarations and entries; the declarations hash is the
// SHA-256 of their types, versions and owners.
#ifndef KELMORIA_TESTING_CONFIGDB_CONFIG_DB_H_
#define KELMORIA_TESTING_CONFIGDB_CONFIG_DB_H_

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "sdk/configsync/contracts.h"

namespace kelmoria::testing {

class ConfigDb {
 public:
  // With a file: loads it when it exists and rewrites it after every change.
  explicit ConfigDb(std::optional<std::filesystem::path> file = std::nullopt);

  // One request: the JSON reply body, or an error for an unknown method or
  // a body that is not a JSON object.
  core::Result<std::string> Handle(const std::string& method, const std::string& source,
                                   const std::string& body);

  std::optional<configsync::Entry> EntryOf(const std::string& config_type) const;
  size_t Requests(const std::string& method) const;

 private:
  core::Error Save() const;
  core::Error Load();

  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, configsync::Entry> entries_;
  std::map<std::string, configsync::Declaration> declarations_;
  std::map<std::string, size_t> requests_;
};

// The "database" plugin's key-value store ("database.v1.kv"): "set" keeps
// the metadata "value" under the metadata "namespace" and "key"; "get"
// answers with the stored value, empty when there is none. Optionally kept
// in a file like ConfigDb. Safe for concurrent use.
class KvDb {
 public:
  explicit KvDb(std::optional<std::filesystem::path> file = std::nullopt);

  // The reply body, or an error for an unknown method or a failed write.
  core::Result<std::string> Handle(const std::string& method,
                                   const std::map<std::string, std::string>& metadata);

 private:
  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mu_;                      // guards values_
  std::map<std::string, std::string> values_;  // "<namespace>\n<key>" -> value
};

}  // namespace kelmoria::testing

#endif  // KELMORIA_TESTING_CONFIGDB_CONFIG_DB_H_
