/*
 * Builds the logging chain from the settings and keeps its filter and text handler in a
 * process-wide registry for later changes. ConfigureFromConfig creates the outputs first, puts the
 * level filter and the interceptor in front of them, and installs the result as the default logger
 * once nothing can fail any more. The registry and the chain share the same filter object, so
 * UpdateGlobalLevel and UpdateComponentLevel act on the running chain without rebuilding it.
 */
#include "logging/setup.h"

#include <limits>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "logging/json_handler.h"
#include "logging/level.h"
#include "logging/logger.h"
#include "logging/multi_handler.h"
#include "logging/rotating_writer.h"

namespace kelmoria::logging {

namespace {

// mu protects the two pointers. A level change replaces neither of them, so it takes the lock
// shared, as a read does.
struct Registry {
  core::SharedMutex mu;  // exclusive for registration, shared for reads
  std::shared_ptr<ComponentFilterHandler> filter KELMORIA_GUARDED_BY(mu);
  std::shared_ptr<SimpleTextHandler> text KELMORIA_GUARDED_BY(mu);
};

constexpr char kLoggingComponent[] = "agent-core:logging";

// The registry is created on first use and deliberately not destroyed, so code that logs while
// static objects are being torn down can still reach it.
Registry& TheRegistry() {
  static auto* r = new Registry();
  return *r;
}

// Any format other than "text" gives JSON.
HandlerPtr OutputOn(std::shared_ptr<Writer> writer, const Config& config,
                    const HandlerOptions& opts) {
  if (config.format == "text")
    return NewSimpleTextHandlerWithConfig(std::move(writer), opts, config);
  return std::make_shared<JsonHandler>(std::move(writer), opts);
}

}  // namespace

// Registers no filter, so level updates keep failing until ConfigureFromConfig has run.
void SetupBootstrapLogging() {
  auto text = NewSimpleTextHandler(StderrWriter(), HandlerOptions{kLevelDebug, false});
  SetDefaultLogger(Logger(std::make_shared<BootstrapLogger>(text)));
}

core::Result<HandlerPtr> CreateOutputHandler(const OutputConfig& output, const Config& config,
                                             core::Error* open_error) {
  // Outputs accept everything from TRACE up, leaving the choice of level to the filter in front of
  // them. A stricter level here would hide records that a component was set to show.
  HandlerOptions opts{kLevelTrace, config.add_source};
  if (output.type == "file") {
    auto fc = ParseFileConfig(output.config);
    if (!fc) return core::Unexpected(fc.error());
    RotatingFileOptions ro;
    ro.path = fc->path;
    constexpr int64_t kMiB = int64_t{1} << 20;
    // The setting is in MiB. Comparing with the quotient first avoids overflow in the product: 100
    // becomes 104857600, and a value above 8796093022207 is capped at the largest int64_t. Zero
    // stays zero, which selects the writer's default.
    ro.max_size_bytes = fc->max_size > std::numeric_limits<int64_t>::max() / kMiB
                            ? std::numeric_limits<int64_t>::max()
                            : fc->max_size * kMiB;
    // The setting is in days, so 7 becomes 168 hours. A negative value becomes 0, which the writer
    // takes as no age limit.
    ro.max_age =
        std::chrono::hours(24) * std::min<int64_t>(std::max<int64_t>(fc->max_age, 0), 1000000);
    ro.max_files = fc->max_files;
    ro.compress = fc->compress;
    auto writer = std::make_shared<RotatingFileWriter>(std::move(ro));
    // A caller that does not ask for the error gets a writer that opens its file at the first
    // write.
    if (open_error) *open_error = writer->Open();
    return OutputOn(std::move(writer), config, opts);
  }
  if (output.type == "stderr") return OutputOn(StderrWriter(), config, opts);
  if (output.type == "stdout") return OutputOn(StdoutWriter(), config, opts);
  if (output.type == "syslog")
    return core::Unexpected(core::Error("syslog output not yet implemented"));
  return core::Unexpected(core::Errorf("unknown output type: {}", output.type));
}

core::Error ConfigureFromConfig(const Config& config, std::shared_ptr<ForwarderSlot> forwarder) {
  std::vector<HandlerPtr> outputs;
  // The files that cannot be opened: the agent runs on with the outputs
  // that work, so it says so on standard error and in those outputs.
  std::vector<core::Error> unavailable;
  // Without configured outputs the JSON fallback below writes to standard error, so that case
  // counts as reaching it from the start.
  bool reaches_stderr = config.outputs.empty();
  for (const auto& output : config.outputs) {
    core::Error open_error;
    auto h = CreateOutputHandler(output, config, &open_error);
    if (!h) {
      // Returns before any global is set, so the logger installed earlier stays in use.
      return core::Wrap(core::Wrapf(h.error(), "failed to create {} handler", output.type),
                        "failed to create logger from config");
    }
    if (open_error) unavailable.push_back(std::move(open_error));
    reaches_stderr = reaches_stderr || output.type == "stderr";
    outputs.push_back(std::move(*h));
  }
  if (outputs.empty()) {
    outputs.push_back(std::make_shared<JsonHandler>(
        StderrWriter(), HandlerOptions{kLevelTrace, config.add_source}));
  }
  // A single output is used directly; MultiHandler comes in only when there are several.
  HandlerPtr below =
      outputs.size() == 1 ? outputs.front() : std::make_shared<MultiHandler>(outputs);

  ComponentLevels table;
  for (const auto& [component, name] : config.components) {
    // A component with an unknown level name gets no entry, and an unknown global name falls back
    // to INFO below. A typing error in the settings thus does not stop logging, unlike in the
    // run-time updates, which return the error.
    if (auto level = ParseLevel(name)) table[component] = *level;
  }
  auto filter = std::make_shared<ComponentFilterHandler>(
      below, ParseLevel(config.level).value_or(kLevelInfo), std::move(table));
  SetGlobalFilterHandler(filter);
  // The cast gives null for a JSON output. Setting null matters on reconfiguration: otherwise the
  // registry would still hold the text handler of the previous chain.
  SetGlobalTextHandler(outputs.size() == 1
                           ? std::dynamic_pointer_cast<SimpleTextHandler>(outputs.front())
                           : nullptr);

  auto interceptor =
      std::make_shared<LogInterceptor>(filter, std::move(forwarder), config.enable_forwarding);
  SetGlobalLogInterceptor(interceptor);
  SetDefaultLogger(Logger(interceptor));
  auto report = [&](const Logger& log) {
    for (const auto& err : unavailable) {
      log.Error("log output unavailable",
                {{"output", "file"}, {"action", "correct the log file path"}, Err(err)});
    }
  };
  // This logger bypasses the chain, so the message appears on standard error whatever levels are
  // configured. It is skipped when an output already goes there, which would show it twice.
  if (!reaches_stderr) report(Logger(NewSimpleTextHandler(StderrWriter())));
  // Must follow the installation above, so that the report goes through the new chain to the
  // outputs that work.
  report(NewModuleLogger(kLoggingComponent));
  return core::Error();
}

void SetGlobalFilterHandler(std::shared_ptr<ComponentFilterHandler> filter) {
  Registry& r = TheRegistry();
  core::WriterMutexLock lock(r.mu);
  r.filter = std::move(filter);
}

void SetGlobalTextHandler(std::shared_ptr<SimpleTextHandler> handler) {
  Registry& r = TheRegistry();
  core::WriterMutexLock lock(r.mu);
  r.text = std::move(handler);
}

// The returned pointer keeps the filter alive after the lock is released. Following a
// reconfiguration it still refers to the old chain's filter, so fetch it again and do not store
// it.
std::shared_ptr<ComponentFilterHandler> GlobalFilterHandler() {
  Registry& r = TheRegistry();
  core::ReaderMutexLock lock(r.mu);
  return r.filter;
}

std::shared_ptr<SimpleTextHandler> GlobalTextHandler() {
  Registry& r = TheRegistry();
  core::ReaderMutexLock lock(r.mu);
  return r.text;
}

// The shared lock is held through the update, so a reconfiguration cannot swap the filter between
// the check and the change.
core::Error UpdateGlobalLevel(const std::string& name) {
  Registry& r = TheRegistry();
  core::ReaderMutexLock lock(r.mu);
  if (!r.filter) return core::Error("filter handler not initialized");
  auto level = ParseLevel(name);
  if (!level) return level.error();
  r.filter->UpdateGlobalLevel(*level);
  return core::Error();
}

// The component name is passed on unchecked; only the level name can be rejected here.
core::Error UpdateComponentLevel(const std::string& component, const std::string& name) {
  Registry& r = TheRegistry();
  core::ReaderMutexLock lock(r.mu);
  if (!r.filter) return core::Error("filter handler not initialized");
  auto level = ParseLevel(name);
  if (!level) return level.error();
  r.filter->UpdateComponentLevel(component, *level);
  return core::Error();
}

bool IsAnyComponentAtTraceLevel() {
  Registry& r = TheRegistry();
  core::ReaderMutexLock lock(r.mu);
  if (!r.filter) return false;
  // A TRACE global level settles the answer; otherwise one component entry at TRACE is enough,
  // even when the global level is stricter.
  if (r.filter->GlobalLevel() == kLevelTrace) return true;
  for (const auto& [component, level] : *r.filter->ComponentLevelTable()) {
    if (level == kLevelTrace) return true;
  }
  return false;
}

}  // namespace kelmoria::logging
