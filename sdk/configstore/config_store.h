// ConfigStore is the client of the configuration store that the "database"
// plugin serves on "database.v1.config": each operation is one call of the
// store method named after it, with a JSON body and a JSON reply, made
// through a ConfigStoreCaller (NewDBStore of configbridge binds one to the
// core's bus). It keeps no state besides the caller, so it may be used from
// several tasks at once; operations never retry.
//
// Wire rules: byte fields travel as standard Base64 with padding (null when
// absent), a declaration's schema as compact embedded JSON with <, > and &
// escaped (null when there is none), unsigned integers in full and times as
// whole Unix seconds. Reply keys are matched exactly first, then without
// regard to ASCII letter case; unknown keys are ignored and missing ones
// keep their zero value.
#ifndef KELMORIA_SDK_CONFIGSTORE_CONFIG_STORE_H_
#define KELMORIA_SDK_CONFIGSTORE_CONFIG_STORE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sdk/configsync/contracts.h"

namespace kelmoria::sdk {

// (store method, JSON request body) -> JSON reply body or the transport's
// error.
using ConfigStoreCaller =
    std::function<core::Result<std::string>(const std::string& method, const std::string& body)>;

// The store methods, as the requests' methods on "database.v1.config".
inline constexpr char kConfigStoreExchange[] = "database.v1.config";
inline constexpr char kMethodGetConfig[] = "get_config";
inline constexpr char kMethodListConfigs[] = "list_configs";
inline constexpr char kMethodSetStoredConfig[] = "set_stored_config";
inline constexpr char kMethodSetAppliedConfig[] = "set_applied_config";
inline constexpr char kMethodSetRejectedConfig[] = "set_rejected_config";
inline constexpr char kMethodClearStoredConfig[] = "clear_stored_config";
inline constexpr char kMethodDeleteConfig[] = "delete_config";
inline constexpr char kMethodDeclareConfigType[] = "declare_config_type";
inline constexpr char kMethodListConfigDeclarations[] = "list_config_declarations";
inline constexpr char kMethodConfigDeclarationsHash[] = "config_declarations_hash";
inline constexpr char kMethodDeleteConfigsByOwner[] = "delete_configs_by_owner";

class ConfigStore final : public configsync::Store, public configsync::DeclarationStore {
 public:
  explicit ConfigStore(ConfigStoreCaller caller) : caller_(std::move(caller)) {}

  // nullopt when the store does not know the type.
  core::Result<std::optional<configsync::Entry>> Get(const std::string& config_type) override;
  // Every entry, in reply order.
  core::Result<std::vector<configsync::Entry>> List() override;
  core::Error SetStored(const std::string& config_type, std::string_view document, uint64_t version,
                        const std::string& hash) override;
  core::Error SetApplied(const std::string& config_type, std::string_view actual, uint64_t version,
                         const std::string& hash, uint64_t consumed_stored_version) override;
  core::Error SetRejected(const std::string& config_type, uint64_t version) override;
  core::Error ClearStored(const std::string& config_type, uint64_t version) override;
  core::Error Delete(const std::string& config_type) override;
  // Sends the declaration's type, schema and version; the store derives the
  // owner. A schema that is not valid JSON fails before any request.
  core::Error Declare(const configsync::Declaration& declaration) override;
  core::Result<std::vector<configsync::Declaration>> ListDeclarations() override;
  core::Result<std::string> DeclarationsHash() override;
  core::Error DeleteByOwner(const std::string& owner_plugin) override;

 private:
  ConfigStoreCaller caller_;
};

std::shared_ptr<ConfigStore> NewConfigStoreWithCaller(ConfigStoreCaller caller);

// Standard Base64 with padding; decoding refuses anything else.
std::string Base64Encode(std::string_view bytes);
core::Result<std::string> Base64Decode(std::string_view text);

}  // namespace kelmoria::sdk

#endif  // KELMORIA_SDK_CONFIGSTORE_CONFIG_STORE_H_
