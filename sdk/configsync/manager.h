// Manager is the configuration-sync engine. A module that owns configuration
// types creates one, registers one Handler per type and calls Initialize
// once; the engine then declares each type, subscribes to its pushes on
// "config.v1.sync", brings it up to date from the store, and validates,
// applies, persists and acknowledges (on "config.v1.ack") every push.
//
// Threads: Register and Initialize run on the owner's task, every Register
// before Initialize. Pushes arrive on the Bus implementation's tasks: one
// type's pushes in arrival order, different types in parallel. A type's
// sync lock is held across its handler's calls, its store requests and its
// acknowledgement. The engine has no stop of its own: the owner closes the
// Bus implementation (ending the subscriptions) before destroying it.
#ifndef KELMORIA_SDK_CONFIGSYNC_MANAGER_H_
#define KELMORIA_SDK_CONFIGSYNC_MANAGER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "logging/logger.h"
#include "sdk/configsync/contracts.h"
#include "sdk/configsync/handler.h"

namespace kelmoria::config::v1 {
enum SyncResult : int;
}

namespace kelmoria::configsync {

inline constexpr char kSyncExchange[] = "config.v1.sync";
inline constexpr char kAckExchange[] = "config.v1.ack";

// The largest desired document the engine hands to a handler; larger ones
// are refused before validation, as are documents nested deeper than
// kMaxJsonDepth, so no handler has to survive them.
inline constexpr size_t kMaxDocumentBytes = 4 * 1024 * 1024;

class Manager {
 public:
  // `bus` is required; `store` and `declarations` may be null (then nothing
  // is read or persisted, or declared). Without `logger` the engine logs
  // through the process default logger. The clock paces the declaration
  // retries.
  Manager(std::shared_ptr<Bus> bus, std::shared_ptr<Store> store,
          std::shared_ptr<DeclarationStore> declarations, std::optional<logging::Logger> logger,
          std::string declared_version, core::Clock& clock = core::RealClock());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Appends `handler`; "handler declares an empty config type" when its
  // Type is empty. Duplicate types are not detected: pushes then go to the
  // first handler of the type.
  core::Error Register(std::shared_ptr<Handler> handler);

  // For each handler in registration order: writes its declaration (three
  // attempts), subscribes to its pushes, processes its stored slot and loads
  // its applied slot. Failures are logged; never fails.
  core::Error Initialize();

  // Writes every handler's declaration again, in order.
  void RedeclareAll();

  // Re-reads a type's actual state, records it in the applied slot and
  // announces it as APPLIED; does nothing when the store has no applied
  // slot for the type.
  core::Error RefreshSnapshot(const std::string& config_type);

  // The push callback handed to Bus::Subscribe: one encoded ConfigSyncPush
  // that arrived on `topic`. Answered by exactly one acknowledgement.
  void HandlePush(std::string_view topic, std::string_view payload);

  const std::string& declared_version() const { return declared_version_; }

 private:
  // What a successful application left in force.
  struct Actual {
    std::string document;
    std::string hash;
  };

  void WriteDeclaration(Handler& handler);
  void SubscribeToBus(Handler& handler);
  void ProcessPending(Handler& handler);
  void LoadApplied(Handler& handler);
  void ServeSnapshot(Handler& handler, const std::string& type, uint64_t version,
                     const std::string& expected_hash);
  core::Result<Actual> ApplyConfig(Handler& handler, const std::string& type,
                                   std::string_view document, uint64_t version);
  // The document limits, then the handler's Validate.
  core::Error ValidateDocument(Handler& handler, std::string_view document);
  void ClearStored(const std::string& type, uint64_t version);
  void PublishAck(const std::string& type, uint64_t version, config::v1::SyncResult result,
                  const std::optional<std::string>& actual, const std::string& message);
  void PublishAckWithHash(const std::string& type, uint64_t version, config::v1::SyncResult result,
                          const std::optional<std::string>& actual, const std::string& hash,
                          const std::string& message);
  Handler* FindHandler(std::string_view type) const;
  bool IsReportOnly(Handler& handler) const;
  bool HasApplied(const std::string& type);
  void MarkApplied(const std::string& type);
  std::mutex& GetTypeMutex(const std::string& type);

  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Store> store_;                    // null: nothing read or persisted
  std::shared_ptr<DeclarationStore> declarations_;  // null: nothing declared
  logging::Logger logger_;
  std::string declared_version_;  // in every declaration and acknowledgement
  core::Clock& clock_;            // paces the declaration retries
  // Registration order; fixed once Initialize has subscribed, so the push
  // callbacks read it without a lock.
  std::vector<std::shared_ptr<Handler>> handlers_;

  std::mutex type_mu_mu_;                                       // guards type_mu_
  std::map<std::string, std::unique_ptr<std::mutex>> type_mu_;  // one sync lock per type
  std::mutex applied_once_mu_;          // guards applied_once_; taken briefly under a type lock
  std::set<std::string> applied_once_;  // types applied since creation; never cleared
};

// First pause between declaration attempts; it doubles after each failure.
inline constexpr std::chrono::milliseconds kDeclareBackoff{500};
inline constexpr int kDeclareAttempts = 3;

}  // namespace kelmoria::configsync

#endif  // KELMORIA_SDK_CONFIGSYNC_MANAGER_H_
