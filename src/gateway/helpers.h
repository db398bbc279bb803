// Pure helpers of the gateway: secret comparison and generation, plugin
// metadata cleaning, size-limit texts and log-level choices. No gRPC here,
// so they are cheap to include and to test. Thread-safe.
#ifndef KELMORIA_GATEWAY_HELPERS_H_
#define KELMORIA_GATEWAY_HELPERS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bus_types.h"
#include "core/error.h"
#include "logging/logger.h"
#include "logging/record.h"

namespace kelmoria::gateway {

// The alphabet of instance secrets: lower-case, upper-case, digits.
inline constexpr std::string_view kSecretAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr size_t kInstanceSecretLength = 64;

// gRPC's status code number for ResourceExhausted.
inline constexpr int kResourceExhaustedCode = 8;

// Texts of different lengths never match; equal lengths are compared in
// time that does not depend on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// `n` characters of kSecretAlphabet from the OS's cryptographic source,
// uniformly (bytes that would bias the draw are rejected).
core::Result<std::string> generateRandomString(size_t n);

// The agent's internal exchange: the host stops the agent on what arrives
// there, so only the agent's own modules publish on it.
inline constexpr std::string_view kAgentInternalExchange = "agent.v1.internal";

// Whether a plugin may publish on `exchange`: on every one but the agent's
// internal exchange.
bool PluginMayPublishOn(std::string_view exchange);

// How many of the dropped reserved keys the WARN line names.
inline constexpr size_t kReservedKeysNamed = 8;

// The one WARN line for the reserved keys dropped from one plugin message:
// `count` and `named` (the first of them in key order, at most
// kReservedKeysNamed).
void LogReservedKeysDropped(const std::string& plugin_id, const std::string& plugin_name,
                            size_t count, const std::vector<std::string_view>& named);

// A new map: the plugin's entries without keys beginning with "__", plus
// "__source" = the instance id; one WARN line when keys were dropped, however
// many. `metadata` (any map of text to text) may be null and is not changed.
template <typename Map>
core::Metadata sanitizeMetadata(const std::string& plugin_id, const std::string& plugin_name,
                                const Map* metadata) {
  core::Metadata out;
  size_t dropped = 0;
  std::vector<std::string_view> named;  // sorted, the smallest keys seen
  if (metadata != nullptr) {
    for (const auto& [key, value] : *metadata) {
      std::string_view k(key);
      if (k.starts_with("__")) {
        ++dropped;
        auto at = std::lower_bound(named.begin(), named.end(), k);
        if (named.size() < kReservedKeysNamed || at != named.end()) {
          named.insert(at, k);
          if (named.size() > kReservedKeysNamed) named.pop_back();
        }
        continue;
      }
      out.emplace(std::string(key), std::string(value));
    }
  }
  if (dropped > 0) LogReservedKeysDropped(plugin_id, plugin_name, dropped, named);
  out[core::kMetaSource] = plugin_id;
  return out;
}

// The text of a message over the plugin message limit, in the form gRPC
// gives it: "grpc: received message larger than max (<observed> vs. <limit>)".
std::string OversizedMessageText(uint64_t observed, uint64_t limit);

// Whether a status (code and text) reports an oversized message, and its
// two sizes read from the text. A size too large for int64 reads as the
// largest int64; a text without sizes gives 0 and 0.
struct OversizedSizes {
  int64_t observed = 0;
  int64_t limit = 0;
  bool oversized = false;
};
OversizedSizes oversizedPluginMessageSizes(int status_code, std::string_view text);

// DEBUG for a missing configuration key (an expected answer), else WARN.
logging::Level busRequestFailureLogLevel(const core::Error& err);

// The topic as audit lines show it: "wildcard" for "*".
std::string auditTopic(const std::string& topic);

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_HELPERS_H_
