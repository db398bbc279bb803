/*
 * Applies stored log levels to the running agent and publishes whether any component logs at trace
 * level. A readiness frame passes through ProcessReadyFrame to LoadPersistedConfig, which reads,
 * decodes and validates the document, may swap in the local settings, and hands the result to
 * ApplyLogLevelsConfig. A successful apply ends in BroadcastLoggingChangedIfNeeded, which compares
 * the current trace state with the last one published. The flags under mu_ carry readiness and
 * that published state from one event to the next. Start must come first, since it supplies the
 * bus.
 */
#include "modules/logging_config/logging_config.h"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "bus/v1/envelope.h"
#include "config/store.h"
#include "configbridge/core_bus.h"
#include "logging/format.h"
#include "logging/operational.h"
#include "logging/setup.h"
#include "sdk/configstore/config_store.h"
#include "sdk/configsync/record.h"

namespace kelmoria::modules::logging_config {
namespace {

// Compared after normalization, so entries must be lower case and without blanks. The match is
// exact: "warning" is refused although "warn" is accepted. A level added here must also go into
// kValidLevelList, the text shown in the errors.
constexpr std::array<std::string_view, 5> kValidLevels = {"trace", "debug", "info", "warn",
                                                          "error"};
constexpr char kValidLevelList[] = "trace, debug, info, warn, error";

// Accepts raw text whose trimmed, lower-cased form is in the list, so "  DEBUG " passes. The
// caller's string stays as it was, which is why ApplyLogLevelsConfig normalizes again.
bool IsValidLogLevel(std::string_view level) {
  const std::string normalized = NormalizeLogLevel(level);
  for (std::string_view valid : kValidLevels) {
    if (normalized == valid) return true;
  }
  return false;
}

// Go-style %q for the texts of the validation errors. The texts come from
// the main file and the backend and need not be UTF-8: such bytes are
// written as \x escapes, never refused.
std::string Quote(std::string_view s) {
  std::string out;
  logging::AppendQuoted(out, s);
  return out;
}

logging::Value ComponentLevels(const std::map<std::string, std::string>& components) {
  std::map<std::string, logging::Value> out;
  for (const auto& [name, level] : components) out.emplace(name, logging::Value(level));
  return logging::Value::Map(std::move(out));
}

}  // namespace

std::string NormalizeLogLevel(std::string_view level) {
  // The cast to unsigned char matters: std::isspace and std::tolower are undefined for negative
  // values other than EOF, and bytes above 0x7F are negative where char is signed.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!level.empty() && blank(level.front())) level.remove_prefix(1);
  while (!level.empty() && blank(level.back())) level.remove_suffix(1);
  std::string out(level);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Checks the global level, then the components sorted by name, and stops at the first failure. An
// empty global level is allowed, an empty component level is not.
core::Error ValidateLogLevelsConfig(const LogLevelsConfig* config) {
  if (config == nullptr) return core::Errorf("config is nil");
  if (!config->global_level.empty() && !IsValidLogLevel(config->global_level)) {
    return core::Errorf("invalid global_level: {}, must be one of: {}", Quote(config->global_level),
                        kValidLevelList);
  }
  for (const auto& [component, level] : config->components) {
    if (component.empty()) return core::Errorf("component name cannot be empty");
    // Tested before IsValidLogLevel, which would refuse an empty level too, so that the message
    // says what is missing.
    if (level.empty()) {
      return core::Errorf("log level for component {} cannot be empty", Quote(component));
    }
    if (!IsValidLogLevel(level)) {
      return core::Errorf("invalid level {} for component {}, must be one of: {}", Quote(level),
                          Quote(component), kValidLevelList);
    }
  }
  return core::Error();
}

// Returns the config only when the whole document decodes, so callers never see a half-filled one.
// Level names are not checked here; ValidateLogLevelsConfig does that.
core::Result<LogLevelsConfig> DecodeLogLevelsConfig(std::string_view document) {
  LogLevelsConfig cfg;
  auto components = [&cfg](const jsontext::JsonValue& v) -> core::Error {
    if (v.kind() != jsontext::JsonValue::Kind::kObject) {
      return core::Errorf("cannot decode components into a value of type map[string]string");
    }
    for (const auto& [name, level] : v.members()) {
      // A null level becomes an empty string instead of failing the decode. Validation then
      // refuses it with the "cannot be empty" error.
      if (level.is_null()) {
        cfg.components[name].clear();
      } else if (level.kind() == jsontext::JsonValue::Kind::kString) {
        cfg.components[name] = level.AsString();
      } else {
        return core::Errorf("cannot decode component {} level into a value of type string",
                            Quote(name));
      }
    }
    return core::Error();
  };
  core::Error err = configsync::RecordDecoder()
                        .String("global_level", &cfg.global_level)
                        .Field("components", components, [&cfg] { cfg.components.clear(); })
                        .Bool("allow_local_overrides", &cfg.allow_local_overrides)
                        .Decode(document);
  if (err) return core::Unexpected(core::Wrap(err, "failed to unmarshal log config"));
  return cfg;
}

// ready_ is built from logger_, so logger_ must stay declared ahead of it in the class: members
// are initialized in declaration order.
LoggingConfigModule::LoggingConfigModule()
    : logger_(logging::NewModuleLogger(kModuleName)), ready_(logger_) {}

// Stops the listener before the members go away, because its callback captures this.
LoggingConfigModule::~LoggingConfigModule() { (void)Stop(); }

core::Error LoggingConfigModule::Start(const core::Context& ctx, const std::string&,
                                       std::shared_ptr<core::MessageBus> bus,
                                       std::shared_ptr<const core::AgentConfigInterface>,
                                       std::shared_ptr<core::RpcManagerInterface>) {
  // Set before the listener starts: handling a frame needs msg_bus_ for the store client and for
  // the broadcast.
  msg_bus_ = std::move(bus);
  logger_.Debug("starting logging config module");
  if (core::Error err = ready_.Start(
          ctx, *msg_bus_, [this](const std::string& frame) { ProcessReadyFrame(frame); },
          "logcfg-db-ready")) {
    return err;
  }
  logger_.Debug("ready event listener started");
  logger_.Debug(
      "logging config module ready",
      {{"subscribed_events", logging::Value::List({logging::Value(DatabaseReadyPrefix())})}});
  return core::Error();
}

core::Error LoggingConfigModule::Stop() {
  // A second Stop, such as the destructor's after an explicit one, returns without stopping the
  // listener or logging again.
  std::call_once(stop_once_, [this] {
    logger_.Info("stopping logging config module");
    ready_.Stop();
    logger_.Info("logging config module stopped");
  });
  return core::Error();
}

// Turns one frame into at most one load. A frame without the separator, or with an envelope that
// does not decode, is logged and dropped before database_ready_ is touched. The envelope's payload
// is not read: the arrival of the event is the signal.
void LoggingConfigModule::ProcessReadyFrame(const std::string& frame) {
  auto parts = bus::v1::SplitFrame(frame);
  if (!parts) {
    logger_.Warn(
        "database ready event rejected",
        {{"reason", "ready event did not contain the required topic separator"},
         {"action", "event was discarded; database readiness will be retried on the next event"},
         {"raw_len", static_cast<int64_t>(frame.size())}});
    return;
  }
  logger_.Debug("received ready event", {{"topic", std::string(parts->topic)}});
  auto envelope = bus::v1::DecodeEnvelope(parts->envelope);
  if (!envelope) {
    logger_.Error("failed to parse ready event", {logging::Err(envelope.error())});
    return;
  }
  logger_.Debug("database is ready, loading persisted log config", {{"source", envelope->source}});
  {
    // The inner block releases the write lock before LoadPersistedConfig, which locks mu_ itself.
    core::WriterMutexLock lock(mu_);
    database_ready_ = true;
  }
  if (core::Error err = LoadPersistedConfig()) {
    logging::LogDegradation(logger_, "persisted logging configuration unavailable",
                            "database did not return a valid stored logging configuration",
                            "default logging configuration remains active; correct or republish "
                            "the stored configuration",
                            "persisted logging configuration load failure details", err);
  }
}

// Decodes and validates the document before any level is touched, so a bad one leaves the current
// levels alone. Finding no document counts as success and returns without a broadcast.
core::Error LoggingConfigModule::LoadPersistedConfig() {
  {
    core::ReaderMutexLock lock(mu_);
    if (!database_ready_) return core::Errorf("database not ready");
  }
  // A fresh client per load: the database plugin may have been restarted.
  auto store = configbridge::NewDBStore(*msg_bus_, kModuleName);
  auto entry = store->Get(kLogLevelsType);
  if (!entry) return core::Wrap(entry.error(), "failed to read persisted log config");
  if (!entry->has_value() || ((*entry)->AppliedVersion == 0 && (*entry)->StoredVersion == 0)) {
    logger_.Info("no persisted log config found, using defaults");
    return core::Error();
  }
  const configsync::Entry& e = **entry;
  // The applied slot wins even over a newer stored one, and version 0 marks a slot as empty. With
  // applied version 3 and stored version 5, document 3 is loaded; with applied version 0, document
  // 5 is.
  const bool applied = e.AppliedVersion != 0;
  const std::string& document = applied ? e.AppliedConfig : e.StoredConfig;
  const uint64_t version = applied ? e.AppliedVersion : e.StoredVersion;
  logger_.Info("found persisted log config",
               {{"version", version}, {"size", static_cast<uint64_t>(document.size())}});

  auto decoded = DecodeLogLevelsConfig(document);
  if (!decoded) return decoded.error();
  LogLevelsConfig cfg = std::move(*decoded);
  logger_.Debug("parsed persisted DSM config from database",
                {{"global_level", cfg.global_level},
                 {"component_levels", ComponentLevels(cfg.components)},
                 {"allow_local_overrides", cfg.allow_local_overrides},
                 {"raw_json", document}});
  // The document must pass even when local settings may replace it, because it is the fallback if
  // they cannot be used.
  if (core::Error err = ValidateLogLevelsConfig(&cfg)) {
    return core::Wrap(err, "persisted config validation failed");
  }

  if (cfg.allow_local_overrides) {
    logger_.Debug("local log level override enabled by dsm config");
    auto local = LoadLocalOverrideConfig();
    if (!local) {
      logger_.Error("failed to load local override config; using dsm",
                    {logging::Err(local.error())});
    } else {
      logger_.Debug("using local override config",
                    {{"global_level", local->global_level},
                     {"component_count", static_cast<int64_t>(local->components.size())}});
      // Replaces the document whole instead of merging: component levels it named are dropped
      // unless the local settings name them too.
      cfg = std::move(*local);
    }
  } else {
    logger_.Debug("using dsm config", {{"global_level", cfg.global_level}});
  }

  if (core::Error err = ApplyLogLevelsConfig(cfg, true)) {
    return core::Wrap(err, "failed to apply persisted config");
  }
  // ApplyLogLevelsConfig has already run this check, so normally nothing is sent. It publishes
  // only if that earlier publish failed or the trace state has changed since.
  BroadcastLoggingChangedIfNeeded();
  logger_.Info("persisted log config applied", {{"version", version}});
  return core::Error();
}

// Builds a config from the local settings and validates it like a stored document. Finding no
// level at all is an error, which makes the caller keep the document's levels.
core::Result<LogLevelsConfig> LoggingConfigModule::LoadLocalOverrideConfig() const {
  LogLevelsConfig local;
  // A missing key and a value that is not a string both read as empty.
  auto text = [](std::string_view key) -> std::string {
    auto v = config::Get(key);
    if (!v) return {};
    const std::string* s = v->IfString();
    return s ? *s : std::string();
  };
  local.global_level = text("logging.global_level");
  // Consulted only when logging.global_level gives nothing, so that key wins when both are set.
  if (local.global_level.empty()) local.global_level = text("logging.level");
  if (auto table = config::Get("logging.components")) {
    if (const config::Value::Map* entries = table->IfMap()) {
      for (const auto& [component, level] : *entries) {
        // Entries that are not strings are skipped. An empty string is kept and fails the
        // validation below.
        if (const std::string* s = level.IfString()) local.components[component] = *s;
      }
    }
  }
  if (local.global_level.empty() && local.components.empty()) {
    return core::Unexpected(
        core::Errorf("no logging configuration found in kelmoria-settings.conf"));
  }
  if (core::Error err = ValidateLogLevelsConfig(&local)) {
    return core::Unexpected(core::Wrap(err, "local config validation failed"));
  }
  return local;
}

core::Error LoggingConfigModule::ApplyLogLevelsConfig(const LogLevelsConfig& config, bool changed) {
  if (!config.global_level.empty()) {
    const std::string level = NormalizeLogLevel(config.global_level);
    if (changed) {
      logger_.Info("updating global log level", {{"level", level}});
    } else {
      logger_.Debug("updating global log level (unchanged)", {{"level", level}});
    }
    if (core::Error err = logging::UpdateGlobalLevel(level)) {
      return core::Wrap(err, "failed to update global level");
    }
  }
  for (const auto& [component, raw] : config.components) {
    const std::string level = NormalizeLogLevel(raw);
    if (changed) {
      logger_.Info("updating component log level", {{"component", component}, {"level", level}});
    } else {
      logger_.Debug("updating component log level (unchanged)",
                    {{"component", component}, {"level", level}});
    }
    if (core::Error err = logging::UpdateComponentLevel(component, level)) {
      return core::Wrap(err, "failed to update component " + Quote(component) + " level");
    }
  }
  BroadcastLoggingChangedIfNeeded();
  return core::Error();
}

// Publishes when the trace state differs from the last one published, or when none has been
// published yet. The first check therefore sends false as well, although previous_has_trace_
// already starts as false; first_broadcast_done_ tells the two situations apart.
void LoggingConfigModule::BroadcastLoggingChangedIfNeeded() {
  // Asks the logging services rather than a config, so levels changed by other code count too.
  const bool has_trace = logging::IsAnyComponentAtTraceLevel();
  bool previous = false;
  bool done = false;
  {
    core::ReaderMutexLock lock(mu_);
    previous = previous_has_trace_;
    done = first_broadcast_done_;
  }
  if (done && has_trace == previous) return;
  if (done) {
    logger_.Info("trace state changed, broadcasting event",
                 {{"has_trace", has_trace}, {"previous_has_trace", previous}});
  } else {
    logger_.Info("broadcasting initial logging state to plugins",
                 {{"has_trace", has_trace}, {"reason", "first_broadcast_after_startup"}});
  }
  const std::string payload = nlohmann::json{{"has_trace", has_trace}}.dump();
  if (core::Error err =
          msg_bus_->Publish(kInternalExchange, kLoggingChangedTopic, kModuleName, {}, payload)) {
    // Nothing recorded: the next check publishes again.
    logger_.Error("failed to publish logging_changed event", {logging::Err(err)});
    return;
  }
  {
    core::WriterMutexLock lock(mu_);
    previous_has_trace_ = has_trace;
    first_broadcast_done_ = true;
  }
  logger_.Debug("logging_changed event broadcast successfully", {{"has_trace", has_trace}});
}

}  // namespace kelmoria::modules::logging_config
