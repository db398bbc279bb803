// The three contracts the sync engine is built on, so that it knows nothing
// of the core: a Bus to publish and subscribe, a Store of per-type documents
// and a DeclarationStore of declared types. Implementations must be safe
// for concurrent use: pushes of different types run in parallel.
#ifndef KELMORIA_SDK_CONFIGSYNC_CONTRACTS_H_
#define KELMORIA_SDK_CONFIGSYNC_CONTRACTS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kelmoria::configsync {

using Time = std::chrono::system_clock::time_point;

// One configuration type's record in the store; read-only for the engine.
struct Entry {
  std::string ConfigType;
  // Stored slot: a received document not yet applied; version 0 = empty.
  std::string StoredConfig;
  uint64_t StoredVersion = 0;
  std::string StoredHash;
  Time StoredAt{};
  // Applied slot: the actual state after the last application or snapshot;
  // version 0 = empty.
  std::string AppliedConfig;
  uint64_t AppliedVersion = 0;
  std::string AppliedHash;
  Time AppliedAt{};
  // The last version that validation refused.
  uint64_t RejectedVersion = 0;
  Time UpdatedAt{};
};

// One declared configuration type.
struct Declaration {
  std::string ConfigType;
  // The handler's JSON Schema, as raw JSON text.
  std::string Schema;
  std::string Version;
  // Empty in what the engine writes; the store derives the owner.
  std::string OwnerPlugin;
  // When the store recorded it; the epoch in what the engine writes.
  Time DeclaredAt{};
};

class Bus {
 public:
  using Headers = std::map<std::string, std::string>;
  // Called with (topic, payload) on a task of the implementation, one
  // message after the other per subscription.
  using Callback = std::function<void(std::string_view topic, std::string_view payload)>;

  virtual ~Bus() = default;
  virtual core::Error Publish(const std::string& exchange, const std::string& topic,
                              std::string_view payload, const Headers& headers) = 0;
  // The subscription stays until the implementation is closed.
  virtual core::Error Subscribe(const std::string& exchange, const std::string& topic,
                                Callback callback) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual core::Error ClearStored(const std::string& config_type, uint64_t version) = 0;
  virtual core::Error Delete(const std::string& config_type) = 0;
  // nullopt when the store has no entry for the type.
  virtual core::Result<std::optional<Entry>> Get(const std::string& config_type) = 0;
  virtual core::Result<std::vector<Entry>> List() = 0;
  virtual core::Error SetApplied(const std::string& config_type, std::string_view actual,
                                 uint64_t version, const std::string& hash,
                                 uint64_t consumed_stored_version) = 0;
  virtual core::Error SetRejected(const std::string& config_type, uint64_t version) = 0;
  virtual core::Error SetStored(const std::string& config_type, std::string_view document,
                                uint64_t version, const std::string& hash) = 0;
};

class DeclarationStore {
 public:
  virtual ~DeclarationStore() = default;
  virtual core::Result<std::string> DeclarationsHash() = 0;
  virtual core::Error Declare(const Declaration& declaration) = 0;
  virtual core::Error DeleteByOwner(const std::string& owner_plugin) = 0;
  virtual core::Result<std::vector<Declaration>> ListDeclarations() = 0;
};

}  // namespace kelmoria::configsync

#endif  // KELMORIA_SDK_CONFIGSYNC_CONTRACTS_H_
