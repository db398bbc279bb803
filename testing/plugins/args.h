// Typed reads of one YAML map that remember which keys were read, so that a
// misspelt key fails the whole script instead of being ignored. yaml-cpp
// throws on bad input: every read catches and turns it into an error.
// Single-threaded (parsing only).
#ifndef KELMORIA_TESTING_PLUGINS_ARGS_H_
#define KELMORIA_TESTING_PLUGINS_ARGS_H_

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/error.h"

namespace kelmoria::testplugin {

class Args {
 public:
  // `what` names the map in errors ("step 3 (serve)").
  // An absent node (a missing key's lookup) reads as an empty map.
  Args(const YAML::Node& node, std::string what)
      : node_(node.IsDefined() ? node : YAML::Node()), what_(std::move(what)) {}

  bool Has(const std::string& key) {
    used_.insert(key);
    return node_.IsMap() && node_[key] && !node_[key].IsNull();
  }

  std::string Str(const std::string& key, const std::string& def = "") {
    if (!Has(key)) return def;
    try {
      return node_[key].as<std::string>();
    } catch (const YAML::Exception&) {
      Fail(key, "a text");
      return def;
    }
  }
  std::string Required(const std::string& key) {
    if (!Has(key)) Fail(key, "present");
    return Str(key);
  }
  int64_t Int(const std::string& key, int64_t def = 0) {
    if (!Has(key)) return def;
    try {
      return node_[key].as<int64_t>();
    } catch (const YAML::Exception&) {
      Fail(key, "a whole number");
      return def;
    }
  }
  bool Bool(const std::string& key, bool def = false) {
    if (!Has(key)) return def;
    try {
      return node_[key].as<bool>();
    } catch (const YAML::Exception&) {
      Fail(key, "true or false");
      return def;
    }
  }
  std::map<std::string, std::string> Map(const std::string& key) {
    std::map<std::string, std::string> out;
    if (!Has(key)) return out;
    const YAML::Node m = node_[key];
    if (!m.IsMap()) {
      Fail(key, "a map of texts");
      return out;
    }
    try {
      for (const auto& kv : m) out[kv.first.as<std::string>()] = kv.second.as<std::string>();
    } catch (const YAML::Exception&) {
      Fail(key, "a map of texts");
    }
    return out;
  }
  // The value under `key`; a null node when there is none.
  YAML::Node Node(const std::string& key) {
    if (!Has(key)) return YAML::Node();
    return node_[key];
  }

  // The first problem met, or an unknown key.
  core::Error Finish() {
    if (err_) return err_;
    if (node_ && !node_.IsNull() && !node_.IsMap()) {
      return core::Errorf("{}: arguments must be a map", what_);
    }
    if (node_.IsMap()) {
      for (const auto& kv : node_) {
        std::string key;
        try {
          key = kv.first.as<std::string>();
        } catch (const YAML::Exception&) {
          return core::Errorf("{}: keys must be texts", what_);
        }
        if (!used_.contains(key)) return core::Errorf("{}: unknown key \"{}\"", what_, key);
      }
    }
    return core::Error();
  }

 private:
  void Fail(const std::string& key, const char* want) {
    if (!err_) err_ = core::Errorf("{}: \"{}\" must be {}", what_, key, want);
  }

  const YAML::Node node_;  // const: lookups must never add keys
  std::string what_;
  std::set<std::string> used_;
  core::Error err_;
};

}  // namespace kelmoria::testplugin

#endif  // KELMORIA_TESTING_PLUGINS_ARGS_H_
