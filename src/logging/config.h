// The logging settings record, as the settings reader fills it from the
// logging section, and its built-in default. Plain values: copy freely.
#ifndef KELMORIA_LOGGING_CONFIG_H_
#define KELMORIA_LOGGING_CONFIG_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "logging/record.h"

namespace kelmoria::logging {

// One output of the chain. `type` is "stderr", "stdout", "file" or
// "syslog"; `config` holds the output's options with the types of their
// source (text, integer, boolean, ...), which the output coerces itself.
struct OutputConfig {
  std::string type;                     // key "type"
  std::map<std::string, Value> config;  // key "config"
};

struct Config {
  std::string level;               // key "level": global level name
  std::string format;              // key "format": "text", anything else JSON
  bool add_source = false;         // key "add_source": JSON records carry the call site
  int64_t mute_attrs = 0;          // key "mute_attrs": 1 hides the hidden keys in text outputs
  int64_t debug_show_all = 0;      // key "debug_show_all": 1 shows them again on DEBUG/TRACE
  bool enable_forwarding = false;  // key "enable_forwarding": the interceptor's configuration flag
  std::vector<OutputConfig> outputs;  // key "outputs", in order
  std::map<std::string, std::string>
      components;  // key "components": level name by component or pattern
};

// Options of a "file" output.
struct FileOutputConfig {
  std::string path;        // key "path", required
  int64_t max_size = 100;  // key "max_size", megabytes
  int64_t max_age = 7;     // key "max_age", days
  int64_t max_files = 3;   // key "max_files", rotated files kept
  bool compress = true;    // key "compress"
};

// Level "info", format "text", one "stderr" output, nothing else set.
Config DefaultConfig();

// Reads a "file" output's options over the defaults. Only a missing or
// non-text "path" fails ("file output requires 'path' parameter"); a value
// that does not coerce keeps its default.
core::Result<FileOutputConfig> ParseFileConfig(const std::map<std::string, Value>& options);

// An integer, or a text that is (after trimming white space) an optional
// sign and decimal digits. Floats and everything else are refused.
bool CoerceInt(const Value& value, int64_t* out);
// A boolean, or a trimmed text among 1 t T TRUE true True 0 f F FALSE false False.
bool CoerceBool(const Value& value, bool* out);

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_CONFIG_H_
