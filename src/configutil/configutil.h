// Reads one configuration key through the configuration service on the
// bus ("config.v1.service", method "get"), for modules that must see values
// applied at run time. Each read waits at most 5 s, or the context's
// remaining time when shorter. Thread-safe.
#ifndef KELMORIA_CONFIGUTIL_CONFIGUTIL_H_
#define KELMORIA_CONFIGUTIL_CONFIGUTIL_H_

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"

namespace kelmoria::configutil {

inline constexpr std::chrono::seconds kRequestTimeout{5};

// The YAML payload of the reply, after the request and content-type checks.
core::Result<std::string> GetYaml(const core::Context& ctx, std::shared_ptr<core::MessageBus> bus,
                                  const std::string& key);

// Whether `out` may be filled; the errors of the checks that come before
// the request.
core::Error CheckArgs(const std::string& key, const void* out);

// Decodes the key's YAML value into `out` (a text, a number, a boolean, a
// list of texts, a YAML::Node, ...). A number arrives as its decimal text
// when `out` is a text.
template <typename T>
core::Error Get(const core::Context& ctx, std::shared_ptr<core::MessageBus> bus,
                const std::string& key, T* out) {
  if (core::Error err = CheckArgs(key, out)) return err;
  auto yaml = GetYaml(ctx, bus, key);
  if (!yaml) return yaml.error();
  try {
    *out = YAML::Load(*yaml).as<T>();
  } catch (const std::exception& e) {
    core::Error cause(e.what());
    return core::Error(fmt::format("{}: failed to unmarshal YAML response for key '{}': {}",
                                   core::ErrInternal(), key, cause),
                       std::vector<core::Error>{core::ErrInternal(), cause});
  }
  return core::Error();
}

}  // namespace kelmoria::configutil

#endif  // KELMORIA_CONFIGUTIL_CONFIGUTIL_H_
