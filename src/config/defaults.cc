/*
 * Builds the default configuration tree in two layers. GetCommonDefaults lays down values that
 * don't depend on the host, then GetOSDefaults overwrites or adds the entries that hold paths from
 * the given folders. DefaultConfigPath reads its answer back out of the finished tree, so the main
 * file's path is composed in one place only.
 */
#include "config/defaults.h"

namespace kelmoria::config {

namespace {

Value StringList(const std::vector<std::string>& items) {
  Value::List out;
  for (const std::string& s : items) out.emplace_back(s);
  return Value(std::move(out));
}

// An empty `stop_plugins` leaves the key out, which differs from storing false: screen_off carries
// stop_plugins = false, while resume has no such key.
Value PowerEvent(bool keep_running_list, std::optional<bool> stop_plugins) {
  Value::Map m;
  if (keep_running_list) m["keep_running_plugins"] = Value(Value::List{});
  // Tests whether a value was given, not whether it is true, so false is written too.
  if (stop_plugins) m["stop_plugins"] = Value(*stop_plugins);
  m["notify_backend"] = Value(true);
  return Value(std::move(m));
}

// Shared by both layers, so the limits stay the same whether or not a path is added.
Value::Map LogFileOptions() {
  return Value::Map{
      {"max_size", Value(100)},
      {"max_age", Value(7)},
      {"max_files", Value(3)},
      {"compress", Value(true)},
  };
}

Value OneFileOutput(Value::Map options) {
  return Value(Value::List{Value(Value::Map{
      {"type", Value("file")},
      {"config", Value(std::move(options))},
  })});
}

}  // namespace

std::vector<std::string> FallbackAutostartPlugins() {
  return {"database", "api-gateway", "auditor", "monitoring"};
}

Value::Map GetCommonDefaults() {
  Value::Map agent{
      {"plugin_dir", Value("./plugins")},
      {"heartbeat_interval_seconds", Value(30)},
      {"plugin_start_timeout_seconds", Value(60)},
      {"rpc_default_timeout_seconds", Value(10)},
      {"plugins", StringList(FallbackAutostartPlugins())},
  };
  Value::Map logging{
      {"level", Value("info")},
      {"format", Value("text")},
      {"add_source", Value(false)},
      {"outputs", OneFileOutput(LogFileOptions())},
      {"components", Value(Value::Map{})},
  };
  Value::Map power_events{
      {"sleep", PowerEvent(true, true)},        {"suspend", PowerEvent(true, true)},
      {"hibernate", PowerEvent(true, true)},    {"resume", PowerEvent(false, std::nullopt)},
      {"screen_off", PowerEvent(false, false)}, {"screen_on", PowerEvent(false, std::nullopt)},
  };
  return Value::Map{
      {"agent", Value(std::move(agent))},
      {"logging", Value(std::move(logging))},
      {"power_events", Value(std::move(power_events))},
  };
}

// The database section first appears here; the common tree has none.
Value::Map GetOSDefaults(const platform::AppFolders& folders) {
  Value::Map tree = GetCommonDefaults();

  // Works on a copy that is put back whole, so keys not touched here, such as the timeouts and the
  // plugin list, survive. The dereference relies on GetCommonDefaults having stored a map under
  // this key.
  Value::Map agent = *tree["agent"].IfMap();
  agent["plugin_dir"] = Value(folders.Join(folders.program_files, {"plugins"}));
  agent["config_file_path"] = Value(folders.Join(folders.program_data, {kMainConfigFileName}));
  tree["agent"] = Value(std::move(agent));

  tree["database"] = Value(Value::Map{
      {"db_file_path", Value(folders.Join(folders.program_data, {"data", "kelmoria_database.db"}))},
  });

  Value::Map logging = *tree["logging"].IfMap();
  // The output list is built anew and replaces the common one, so an option added only to the
  // common list would be lost here.
  Value::Map options = LogFileOptions();
  options["path"] = Value(folders.Join(folders.program_data, {"logs", "agent.log"}));
  logging["outputs"] = OneFileOutput(std::move(options));
  tree["logging"] = Value(std::move(logging));
  return tree;
}

Value::Map GetOSDefaults() { return GetOSDefaults(platform::HostAppFolders()); }

Value::Map GetDefaults() { return GetOSDefaults(); }

std::string DefaultConfigPath() {
  const Value::Map tree = GetDefaults();
  auto agent = tree.find("agent");
  if (agent != tree.end()) {
    if (const Value::Map* m = agent->second.IfMap()) {
      auto it = m->find("config_file_path");
      if (it != m->end()) {
        // A value that is not text, or is empty, falls through to the bare file name, just as a
        // missing key does.
        if (const std::string* s = it->second.IfString(); s && !s->empty()) return *s;
      }
    }
  }
  return kMainConfigFileName;
}

}  // namespace kelmoria::config
