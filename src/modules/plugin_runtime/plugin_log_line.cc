#include "modules/plugin_runtime/plugin_log_line.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "jsontext/json.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using Json = nlohmann::json;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Plugins may write invalid UTF-8; the record must still be rendered.
std::string Compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

logging::Value AttrValue(const Json& v) {
  if (v.is_boolean()) return logging::Value(v.get<bool>());
  if (v.is_number()) return logging::Value(v.get<double>());
  if (v.is_string()) return logging::Value(v.get<std::string>());
  return logging::Value(Compact(v));
}

std::optional<Json> ParseObject(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() != '{') return std::nullopt;
  // The attributes are written out again by recursing once per level, on
  // the thread that serves every plugin's standard error.
  if (!jsontext::NestingWithin(t)) return std::nullopt;
  Json j = Json::parse(t.begin(), t.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// "goroutine <ASCII digits> [" at the start. Scanned by hand: a regular
// expression engine that recurses per repeated character overflows the
// stack on a line of a few ten thousand digits, and lines come from plugins.
bool StartsWithGoroutineHeader(std::string_view line) {
  constexpr std::string_view kHead = "goroutine ";
  if (!line.starts_with(kHead)) return false;
  size_t i = kHead.size();
  const size_t digits_from = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > digits_from && line.substr(i).starts_with(" [");
}

}  // namespace

logging::Level PluginLogLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace" || lower == "debug-4") return logging::kLevelTrace;
  if (lower == "debug") return logging::kLevelDebug;
  if (lower == "warn" || lower == "warning") return logging::kLevelWarn;
  if (lower == "error") return logging::kLevelError;
  return logging::kLevelInfo;
}

bool IsJsonLogLine(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() != '{') return false;
  return Json::accept(t.begin(), t.end());
}

bool LooksLikeCrashDump(std::string_view line) {
  for (std::string_view prefix :
       {"\t", "panic:", "fatal error:", "runtime.", "created by ", "[signal "}) {
    if (line.starts_with(prefix)) return true;
  }
  if (line.find("SIGQUIT: quit") != std::string_view::npos) return true;
  return StartsWithGoroutineHeader(line);
}

PluginLogRecord ParsePluginLogLine(std::string_view line, const std::string& plugin_name,
                                   const std::string& instance_id) {
  PluginLogRecord rec;
  std::optional<Json> obj = ParseObject(line);
  if (!obj) {
    rec.level = logging::kLevelTrace;
    rec.message = "plugin log (non-JSON)";
    rec.attrs = {
        {"component", plugin_name}, {"plugin_id", instance_id}, {"message", std::string(line)}};
    return rec;
  }
  const Json& j = *obj;
  auto text = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  rec.level = text("level") ? PluginLogLevel(*text("level")) : logging::kLevelInfo;
  if (const std::string* m = text("msg")) {
    rec.message = *m;
  } else if (const std::string* m2 = text("message")) {
    rec.message = *m2;
  } else {
    rec.message = "plugin log";
  }
  const std::string* component = text("component");
  rec.attrs.push_back({"component", component && !component->empty() ? *component : plugin_name});
  rec.attrs.push_back({"plugin_id", instance_id});
  const bool low = rec.level <= logging::kLevelDebug;
  const bool keeps_errors = low || rec.level == logging::kLevelError;
  for (const auto& [key, value] : j.items()) {
    if (key == "level" || key == "msg" || key == "message" || key == "component") continue;
    if (key == "stack_trace" && !low) continue;
    if ((key == "error" || key == "err") && !keeps_errors) continue;
    if (key == "plugin_id") {
      // The attribution is the agent's alone; what the plugin wrote under
      // that name stays readable under another one it did not take itself.
      std::string kept = "fields.plugin_id";
      while (j.contains(kept)) kept.insert(0, "fields.");
      rec.attrs.push_back({std::move(kept), AttrValue(value)});
      continue;
    }
    rec.attrs.push_back({key, AttrValue(value)});
  }
  return rec;
}

}  // namespace kelmoria::modules::plugin_runtime
