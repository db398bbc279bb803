/*
 * Builds restart policies from text and layers them by source. Parse maps text to a kind, and the
 * other two functions start from the defaults and replace the parts that a start request's
 * metadata or a manifest supplies. Bad input raises no error: unknown policy text is kept as its
 * own kind, and an unusable delay leaves the default in place.
 */
#include "modules/plugin_runtime/restart_policy.h"

#include <algorithm>
#include <charconv>

namespace kelmoria::modules::plugin_runtime {

RestartPolicy RestartPolicy::Parse(std::string_view text, int64_t delay_seconds) {
  RestartPolicy p;
  p.restart_delay_seconds = delay_seconds;
  if (text == "always") {
    p.kind = RestartPolicyKind::kAlways;
  } else if (text == "error") {
    p.kind = RestartPolicyKind::kOnError;
  } else if (text == "never") {
    p.kind = RestartPolicyKind::kNever;
  } else {
    p.kind = RestartPolicyKind::kUnrecognized;
    p.unrecognized = std::string(text);
  }
  return p;
}

std::string RestartPolicy::Name() const {
  switch (kind) {
    case RestartPolicyKind::kAlways:
      return "always";
    case RestartPolicyKind::kOnError:
      return "error";
    case RestartPolicyKind::kNever:
      return "never";
    case RestartPolicyKind::kUnrecognized:
      break;
  }
  return unrecognized;
}

namespace {

// Accepts "+5" and "-5"; gives nothing for "", "+", "5s", " 5" or a value beyond int64_t.
std::optional<int64_t> StrictInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t v = 0;
  // from_chars takes a '-' but no '+'.
  std::string_view text = s[0] == '+' ? digits : s;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

RestartPolicy PolicyFromMetadata(const core::Metadata& metadata, const RestartPolicy& defaults) {
  // Each key overrides on its own: with defaults of "always" and 10, metadata holding only a delay
  // of "30" gives "always" and 30.
  RestartPolicy p = defaults;
  if (auto it = metadata.find("restart_policy"); it != metadata.end() && !it->second.empty())
    p = RestartPolicy::Parse(it->second, p.restart_delay_seconds);
  if (auto it = metadata.find("restart_delay_seconds"); it != metadata.end()) {
    if (auto v = StrictInt(it->second)) p.restart_delay_seconds = *v;
  }
  return p;
}

std::optional<RestartPolicy> PolicyWithManifest(const RestartPolicy& current,
                                                const RestartPolicy& defaults,
                                                std::string_view manifest_policy,
                                                int64_t manifest_delay_seconds) {
  // The comparison covers the delay too, so a request that changed only the delay also blocks the
  // manifest. A request that matches the defaults exactly cannot be told from none.
  if (current != defaults) return std::nullopt;
  RestartPolicy p = manifest_policy.empty()
                        ? defaults
                        : RestartPolicy::Parse(manifest_policy, defaults.restart_delay_seconds);
  // With a default delay of 10, a manifest of "error" and 0 gives "error" and 10.
  p.restart_delay_seconds =
      manifest_delay_seconds > 0 ? manifest_delay_seconds : defaults.restart_delay_seconds;
  return p;
}

}  // namespace kelmoria::modules::plugin_runtime
