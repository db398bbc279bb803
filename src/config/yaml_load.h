// Loading YAML documents that come from outside (plugins, packages, the
// repository) without letting aliases expand them.
#ifndef KELMORIA_CONFIG_YAML_LOAD_H_
#define KELMORIA_CONFIG_YAML_LOAD_H_

#include <yaml-cpp/yaml.h>

#include <string_view>

namespace kelmoria::config {

// The first document of `text`, as YAML::Load reads it, once a pass over
// its events has found no alias. A document with one throws
// std::runtime_error "line N: YAML aliases are not allowed"; everything
// else throws like YAML::Load.
//
// Aliases are refused rather than bounded: none of the documents read this
// way needs one, and the tree expands each alias again wherever it is
// walked, so a few nested ones turn a small document into gigabytes.
YAML::Node LoadYamlWithoutAliases(std::string_view text);

}  // namespace kelmoria::config

#endif  // KELMORIA_CONFIG_YAML_LOAD_H_
