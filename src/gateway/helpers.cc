/*
 * Small stateless functions behind the gateway's secrets, its reserved-metadata warning, its bus
 * logging and its reading of oversized-message statuses. That last one has the most steps:
 * oversizedPluginMessageSizes looks for the phrase in the status text, MatchSizes walks the
 * pattern from there with TakePrefix and TakeDigits, and ParseSize turns the two digit runs into
 * numbers. These steps work on views into the caller's text, so nothing is copied on the way.
 */
#include "gateway/helpers.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "core/random.h"

namespace kelmoria::gateway {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from stopping at the first difference.
  volatile unsigned char diff = 0;
  // Every byte is visited and its differing bits are ORed in, so one mismatch can't be undone by
  // later bytes: "abc" against "abd" leaves 0x63 ^ 0x64 = 0x07.
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

core::Result<std::string> generateRandomString(size_t n) {
  return core::SecureRandomString(n, kSecretAlphabet);
}

bool PluginMayPublishOn(std::string_view exchange) { return exchange != kAgentInternalExchange; }

void LogReservedKeysDropped(const std::string& plugin_id, const std::string& plugin_name,
                            size_t count, const std::vector<std::string_view>& named) {
  std::vector<logging::Value> keys;
  keys.reserve(named.size());
  for (std::string_view k : named) keys.emplace_back(std::string(k));
  logging::DefaultLogger().Warn(
      "discarding reserved metadata key from plugin request",
      {{"reason", "plugin attempted to set metadata reserved for agent core"},
       {"action", "reserved metadata was discarded; remove the key from the plugin request"},
       {"plugin_id", plugin_id},
       {"plugin_name", plugin_name},
       {"dropped_count", static_cast<uint64_t>(count)},
       {"keys", logging::Value::List(std::move(keys))}});
}

std::string OversizedMessageText(uint64_t observed, uint64_t limit) {
  return fmt::format("grpc: received message larger than max ({} vs. {})", observed, limit);
}

namespace {

int64_t ParseSize(std::string_view digits) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Must come before the general error check, which would turn an overflow into 0 instead of the
  // largest int64.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return v;
}

// Consumes a run of decimal digits at the front of `s`; empty when none.
std::string_view TakeDigits(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  std::string_view digits = s.substr(0, n);
  s.remove_prefix(n);
  return digits;
}

// Leaves `s` untouched when the prefix is not there, so a caller may ignore the result to make a
// part optional.
bool TakePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Matches "larger than max (<digits> vs[.] <digits>)" at the front of `s`.
std::optional<std::pair<std::string_view, std::string_view>> MatchSizes(std::string_view s) {
  if (!TakePrefix(s, "larger than max (")) return std::nullopt;
  std::string_view observed = TakeDigits(s);
  if (observed.empty() || !TakePrefix(s, " vs")) return std::nullopt;
  // The result is ignored on purpose: both "vs." and "vs" are accepted.
  TakePrefix(s, ".");
  if (!TakePrefix(s, " ")) return std::nullopt;
  std::string_view limit = TakeDigits(s);
  if (limit.empty() || !TakePrefix(s, ")")) return std::nullopt;
  return std::make_pair(observed, limit);
}

}  // namespace

OversizedSizes oversizedPluginMessageSizes(int status_code, std::string_view text) {
  OversizedSizes out;
  // Both the code and the phrase are needed. Once both are there the status counts as oversized,
  // even if no sizes can be read below.
  if (status_code != kResourceExhaustedCode ||
      text.find("larger than max") == std::string_view::npos)
    return out;
  out.oversized = true;
  // The first place in the text where the whole size pattern matches.
  for (size_t at = text.find("larger than max"); at != std::string_view::npos;
       at = text.find("larger than max", at + 1)) {
    // A place that has the phrase but not the full pattern is passed over, and the search goes on
    // one character later.
    if (auto sizes = MatchSizes(text.substr(at))) {
      out.observed = ParseSize(sizes->first);
      out.limit = ParseSize(sizes->second);
      break;
    }
  }
  return out;
}

logging::Level busRequestFailureLogLevel(const core::Error& err) {
  // Goes by the error's identity, which Is also finds in a wrapped error, and not by its text.
  return err.Is(core::ErrConfigKeyNotFound()) ? logging::kLevelDebug : logging::kLevelWarn;
}

// Only the bare "*" is renamed; a longer topic that contains a star comes back as it is.
std::string auditTopic(const std::string& topic) { return topic == "*" ? "wildcard" : topic; }

}  // namespace kelmoria::gateway
