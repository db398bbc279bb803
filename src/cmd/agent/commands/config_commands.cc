/*
 * Reads and edits the main configuration file through the process-wide store. Each operation loads
 * the file into the store first, then looks up or changes keys there, and the writers carry
 * changes back to the file. Setting one key is an update with a single assignment, so both share
 * parsing, saving and report. Success text is written only after the last step that can fail;
 * until then errors are returned with the failed step named.
 */
#include "cmd/agent/commands/config_commands.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "cmd/agent/commands/value_text.h"
#include "config/store.h"
#include "config/text.h"
#include "config/writers.h"

namespace kelmoria::commands {

namespace {

// Keeps both forms of a value: for "012345" the file receives typed_text and the report shows
// 12345.
struct Assignment {
  std::string key;         // as typed (the last spelling given)
  std::string typed_text;  // trimmed, exactly as typed
  config::Value value;     // the typed value
};

// Puts each key's typed text into the store for the main-file writer, then
// the typed values back, whatever the writer returned: the file keeps the
// user's spelling while the store and the report carry the typed value.
core::Error SaveTypedText(const std::string& config_path,
                          const std::vector<Assignment>& assignments,
                          const std::vector<std::string>& keys) {
  for (const Assignment& a : assignments) {
    if (core::Error err = config::Set(a.key, config::Value(a.typed_text))) return err;
  }
  core::Error save_err = config::SaveMainConfig(config_path, keys);
  for (const Assignment& a : assignments) {
    // The loop goes on after a failure so that the remaining keys get their typed values back; an
    // error from the writer takes precedence over one from here.
    if (core::Error err = config::Set(a.key, a.value); err && !save_err) save_err = err;
  }
  return save_err;
}

}  // namespace

core::Error GetConfig(const std::string& config_path, const std::string& key, std::ostream& out) {
  if (core::Error err = config::Load(config_path)) return core::Wrap(err, "failed to load config");
  std::optional<config::Value> value = config::Get(key);
  if (!value) return core::Errorf("configuration key '{}' not found", key);
  out << key << "=" << FormatValue(*value) << "\n";
  return {};
}

core::Error UpdateMultipleConfig(const std::string& config_path,
                                 const std::vector<std::string>& assignments, std::ostream& out) {
  // Distinct keys in first-seen order; the store folds case, so "K" and
  // "k" are one key and the last value given wins.
  std::vector<Assignment> distinct;
  std::map<std::string, size_t> index_by_key;
  std::vector<std::string> keys;
  for (const std::string& arg : assignments) {
    // Only the first '=' separates, so "m=a=b" gives the key "m" and the value "a=b".
    size_t eq = arg.find('=');
    if (eq == std::string::npos)
      return core::Errorf("invalid format '{}', expected key=value", arg);
    std::string key(config::TrimSpace(std::string_view(arg).substr(0, eq)));
    std::string text(config::TrimSpace(std::string_view(arg).substr(eq + 1)));
    if (key.empty()) return core::Errorf("empty key in '{}'", arg);
    Assignment a{key, text, ConvertValue(text)};
    // The map leads from the folded key to its place in distinct. For "k=1 K=2" the second finds
    // index 0 and overwrites that entry, leaving one key, spelled "K", with the value 2.
    auto [it, inserted] = index_by_key.try_emplace(config::LowerCase(key), distinct.size());
    if (inserted) {
      distinct.push_back(std::move(a));
    } else {
      distinct[it->second] = std::move(a);
    }
    // Unlike distinct, this list keeps repeated keys. The move has to come last because the
    // folding above still reads key.
    keys.push_back(std::move(key));
  }

  if (core::Error err = config::Load(config_path)) return core::Wrap(err, "failed to load config");
  for (const Assignment& a : distinct) {
    if (core::Error err = config::Set(a.key, a.value)) {
      return core::Error(fmt::format("failed to set {}={}: {}", a.key, FormatValue(a.value), err),
                         err);
    }
  }
  if (core::Error err = SaveTypedText(config_path, distinct, keys)) {
    return core::Wrap(err, "failed to save config");
  }

  out << fmt::format("Successfully updated {} configuration value(s):\n", distinct.size());
  for (const Assignment& a : distinct) out << "  " << a.key << "=" << FormatValue(a.value) << "\n";
  out << "Configuration saved to: " << config_path << "\n";
  return {};
}

core::Error SetConfig(const std::string& config_path, const std::string& key,
                      const std::string& value, std::ostream& out) {
  return UpdateMultipleConfig(config_path, {fmt::format("{}={}", key, value)}, out);
}

core::Error DeleteConfig(const std::string& config_path, const std::string& key,
                         std::ostream& out) {
  if (core::Error err = config::Load(config_path)) return core::Wrap(err, "failed to load config");
  // Checked before anything is removed, so an absent key is an error and the file stays untouched.
  if (!config::Get(key)) return core::Errorf("configuration key '{}' does not exist", key);
  if (core::Error err = config::Delete(key))
    return core::Wrapf(err, "failed to delete key '{}'", key);
  if (core::Error err = config::DeleteMainConfigKeys(config_path, {key})) {
    return core::Wrap(err, "failed to remove key from config file");
  }
  out << "Successfully deleted configuration key: " << key << "\n";
  out << "Configuration saved to: " << config_path << "\n";
  return {};
}

}  // namespace kelmoria::commands
