// Reads one configuration key through the configuration service on the
// bus ("config.v1.service", method "get"), for modules that must see values
// applied at run time. Each read waits at most 5 s, or the context's
// remaining time when shorter. Thread-safe.
#ifndef KELMORIA_CONFIGUTIL_CONFIGUTIL_H_
#define KELMORIA_CONFIGUTIL_CONFIGUTIL_H_

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"

namespace kelmoria::configutil {

// The configuration service's exchange.
inline constexpr char kServiceExchange[] = "config.v1.service";
inline constexpr std::chrono::seconds kRequestTimeout{5};
// The tag of a scalar that holds bytes in base64.
inline constexpr char kBinaryTag[] = "tag:yaml.org,2002:binary";

// The YAML payload of the reply, after the request and content-type checks.
core::Result<std::string> GetYaml(const core::Context& ctx, std::shared_ptr<core::MessageBus> bus,
                                  const std::string& key);

// Whether `out` may be filled; the errors of the checks that come before
// the request.
core::Error CheckArgs(const std::string& key, const void* out);

// Decodes the key's YAML value into `out` (a text, a number, a boolean, a
// list of texts, a YAML::Node, ...). A number arrives as its decimal text
// when `out` is a text, and a !!binary value as its bytes.
template <typename T>
core::Error Get(const core::Context& ctx, std::shared_ptr<core::MessageBus> bus,
                const std::string& key, T* out) {
  if (core::Error err = CheckArgs(key, out)) return err;
  auto yaml = GetYaml(ctx, bus, key);
  if (!yaml) return yaml.error();
  try {
    const YAML::Node node = YAML::Load(*yaml);
    // The service sends a text that is no UTF-8 as its bytes in base64.
    if constexpr (std::is_same_v<T, std::string>) {
      if (node.IsScalar() && node.Tag() == kBinaryTag) {
        const YAML::Binary bytes = node.as<YAML::Binary>();
        out->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return core::Error();
      }
    }
    *out = node.as<T>();
  } catch (const std::exception& e) {
    core::Error cause(e.what());
    return core::Error(fmt::format("{}: failed to unmarshal YAML response for key '{}': {}",
                                   core::ErrInternal(), key, cause),
                       std::vector<core::Error>{core::ErrInternal(), cause});
  }
  return core::Error();
}

// The whole number an integer setting's text holds: decimal digits with
// an optional sign, blanks around them allowed, nothing else ("4 5",
// "7 days", "1e3" and "12.5" hold none). Every integer setting read as text
// goes through it, so that all refuse alike and keep their defaults.
std::optional<int64_t> ParseIntegerSetting(std::string_view text);

// One module's reader of single settings, bound to the module's own
// context (the one its Start was given), so that a read during a start ends
// when the start is cancelled instead of running on for its whole time-out.
// Each read also waits at most kRequestTimeout. Copyable; thread-safe.
class SettingsReader {
 public:
  // A read's text and, when the fallback was used instead, why: the read's
  // error. Empty `error`: `value` is the configured text.
  struct Text {
    std::string value;
    core::Error error;
  };

  SettingsReader(core::Context ctx, std::shared_ptr<core::MessageBus> bus)
      : ctx_(std::move(ctx)), bus_(std::move(bus)) {}

  // The key's value decoded into `out`, as Get does. Without a bus:
  // "config get request failed for key '<key>': no message bus".
  template <typename T>
  core::Error Get(const std::string& key, T* out) const {
    if (!bus_) return NoBus(key);
    return configutil::Get(ctx_, bus_, key, out);
  }

  // The key's text, or `fallback` with the reason.
  Text GetOr(const std::string& key, std::string fallback) const;

 private:
  static core::Error NoBus(const std::string& key);

  core::Context ctx_;
  std::shared_ptr<core::MessageBus> bus_;
};

}  // namespace kelmoria::configutil

#endif  // KELMORIA_CONFIGUTIL_CONFIGUTIL_H_
