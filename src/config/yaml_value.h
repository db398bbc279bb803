// Store values as YAML documents, the form in which the configuration
// service carries them.
#ifndef KELMORIA_CONFIG_YAML_VALUE_H_
#define KELMORIA_CONFIG_YAML_VALUE_H_

#include <string>
#include <string_view>

#include "config/value.h"
#include "core/error.h"

namespace kelmoria::config {

// The tag of a scalar that holds bytes in base64.
inline constexpr char kBinaryTag[] = "tag:yaml.org,2002:binary";

// One YAML document that a YAML reader decodes to `value` (texts are always
// quoted, so a text "30" stays a text; a text or key that is not UTF-8 is
// written as !!binary).
core::Result<std::string> EncodeYaml(const Value& value);

// A YAML document as a store value: mappings become maps with text keys,
// sequences lists, !!binary scalars the texts of their bytes, other plain
// scalars null, booleans, whole or floating-point numbers where they read
// as such, everything else texts.
core::Result<Value> DecodeYaml(std::string_view text);

}  // namespace kelmoria::config

#endif  // KELMORIA_CONFIG_YAML_VALUE_H_
