/*
 * Serves the agent's control requests over RPC: stop, delete, archive and log level changes. Start
 * registers HandleRpcRequest on the control exchange, and that method picks the action by method
 * name. The three ending requests are published on the internal exchange for listeners to act on,
 * and delete and archive also close a process-wide signal channel. Log level changes are applied
 * in memory first and then written to the override file. Stop and the context callback share one
 * flag, so the reason for the end is logged once.
 */
#include "modules/agent_control/agent_control.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "config/writers.h"
#include "core/process_signals.h"
#include "logging/operational.h"
#include "logging/setup.h"
#include "modulehost/registry.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::agent_control {

namespace {

constexpr char kInternal[] = "agent.v1.internal";
// Names this module both in its loggers and as the source of the messages it publishes.
constexpr char kSource[] = "agent-core:agent-control";
constexpr char kTrustedPlugin[] = "api-gateway";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Both loggers carry the same source name; level_log_ writes the line that confirms a component's
// level change.
AgentControlModule::AgentControlModule()
    : log_(logging::NewModuleLogger(kSource)), level_log_(logging::NewLevelChangeLogger(kSource)) {}

// Stores the bus before serving, since a handler publishes through bus_ and may be called as soon
// as Serve has registered it. If Serve fails, no context watch is set up.
core::Error AgentControlModule::Start(const core::Context& ctx, const std::string&,
                                      std::shared_ptr<core::MessageBus> bus,
                                      std::shared_ptr<const core::AgentConfigInterface>,
                                      std::shared_ptr<core::RpcManagerInterface>) {
  bus_ = bus;
  log_.Debug("starting");
  if (core::Error err = bus_->Serve(
          kControlExchange, [this](const core::RpcRequest& r) { return HandleRpcRequest(r); })) {
    log_.Error("error serving rpc handler", {{"exchange", kControlExchange}, logging::Err(err)});
    return core::Wrap(err, "failed to serve agent control RPC handler");
  }
  log_.Debug("started and serving control requests", {{"exchange", kControlExchange}});
  // Runs at once when the context has ended already.
  ctx_watch_.emplace(ctx.StopToken(), std::function<void()>([this] {
                       // Whichever of this callback and Stop sets ended_ first logs its reason;
                       // the other finds it true and stays silent.
                       if (!ended_.exchange(true))
                         log_.Info("context cancelled, stop initiated externally");
                     }));
  return core::Error();
}

// Can be called again: later calls find stopped_ set and return success without doing anything.
core::Error AgentControlModule::Stop() {
  if (stopped_.exchange(true)) return core::Error();
  log_.Info("agent control stopping");
  // Set before the watch is released, so a context that ends in between does not log a second
  // reason.
  if (!ended_.exchange(true)) log_.Info("stop signal received");
  ctx_watch_.reset();  // waits for a callback under way
  log_.Info("agent control stopped");
  return core::Error();
}

// The shared path of delete and archive: check the caller, publish on the internal exchange, close
// the signal channel, reply. `noun` goes into the log and error texts and selects the reply, and
// `delete_signal` selects the channel, so the two arguments have to agree.
core::RpcResult AgentControlModule::Broadcast(const core::RpcRequest& r, const std::string& topic,
                                              const std::string& noun, std::once_flag& once,
                                              bool delete_signal) {
  log_.Info("received " + noun + " request", {{"caller", r.source}});
  // Only the gateway plugin may end the agent for good: a request from
  // anybody else is refused before anything is announced, so no listener
  // acts on a delete or archive that will not happen.
  if (!pluginidentity::BelongsTo(r.source, kTrustedPlugin)) {
    log_.Warn(noun + " request refused",
              {{"caller", r.source}, {"reason", "caller is not an api-gateway instance"}});
    return core::RpcResult::Fail(
        core::Errorf("{} request refused: caller '{}' is not an {} plugin instance", noun, r.source,
                     kTrustedPlugin));
  }
  core::Metadata md{{"triggered_by", r.source}, {core::kMetaSource, r.source}};
  // A failed publish returns before call_once and leaves `once` unspent, so a repeated request can
  // still close the channel.
  if (core::Error err = bus_->Publish(kInternal, topic, kSource, md, "")) {
    log_.Error("failed to publish internal shutdown request", {logging::Err(err)});
    return core::RpcResult::Fail(core::Error(
        fmt::format("{}: failed to publish internal shutdown event", core::ErrInternal()),
        core::ErrInternal()));
  }
  // A repeated request is published again, but the channel is closed just the first time. Delete
  // and archive have separate flags, so one does not use up the other.
  std::call_once(once, [delete_signal] {
    auto sig = delete_signal ? core::DeleteRequestCh() : core::ArchiveRequestCh();
    // The channel may be null; the request then rests on the published message alone and still
    // succeeds.
    if (sig) sig->Close();
  });
  log_.Info("published internal " + noun + " request");
  std::string reply = noun == "delete" ? "Delete requested" : "Archive requested";
  return core::RpcResult::Ok(reply);
}

// Any failure is returned as a failed RpcResult. An unknown method gets ErrNotImplemented, and a
// request for another exchange is refused before its method is looked at.
core::RpcResult AgentControlModule::HandleRpcRequest(const core::RpcRequest& r) {
  if (r.exchange != kControlExchange) {
    log_.Error("handler received request for unexpected exchange",
               {{"exchange", r.exchange}, {"caller", r.source}});
    return core::RpcResult::Fail(
        core::Errorf("handler received request for unexpected exchange: {}", r.exchange));
  }
  log_.Debug("handling agent control rpc request", {{"method", r.method}, {"caller", r.source}});
  if (r.method == "stop") {
    log_.Info("received stop request", {{"caller", r.source}});
    // Publishes the request and returns without stopping anything itself, so "Shutdown requested"
    // means announced, not finished.
    if (core::Error err =
            bus_->Publish(kInternal, "shutdown", kSource, {{"triggered_by", r.source}}, "")) {
      log_.Error("failed to publish internal shutdown request", {logging::Err(err)});
      return core::RpcResult::Fail(core::Error(
          fmt::format("{}: failed to publish internal shutdown event", core::ErrInternal()),
          core::ErrInternal()));
    }
    log_.Info("published internal shutdown request");
    return core::RpcResult::Ok("Shutdown requested");
  }
  if (r.method == "delete") return Broadcast(r, "delete", "delete", delete_once_, true);
  if (r.method == "archive") return Broadcast(r, "archive", "archive", archive_once_, false);
  if (r.method == "modify_log_level") {
    log_.Debug("received modify log level request", {{"caller", r.source}});
    // Returns nothing: a bad body or a refused level shows up in the log, while the caller gets
    // the same reply either way.
    ApplyModifyLogLevel(r.payload);
    return core::RpcResult::Ok("Modify log level requested");
  }
  log_.Debug("unsupported control method rejected", {{"method", r.method}, {"caller", r.source}});
  return core::RpcResult::Fail(core::ErrNotImplemented());
}

// Works in two phases: the whole body is read into `global` and `components`, and only then are
// levels changed. With
// {"global_level":"DEBUG","component_log_levels":[{"component":"x","level":"Warn"}]} it applies
// "debug" globally and "warn" to x.
void AgentControlModule::ApplyModifyLogLevel(const std::string& payload) {
  std::string global;
  std::vector<std::pair<std::string, std::string>> components;
  try {
    // A null body or member means "left out"; any other shape than the
    // request's own is refused whole, before anything is applied.
    const auto j = nlohmann::json::parse(payload);
    if (!j.is_null() && !j.is_object())
      throw std::runtime_error("request body is not a JSON object");
    // Returns an empty string for a missing or null member and throws for any other non-string.
    // The object test lets a null body or a null list entry through as empty.
    auto text = [](const nlohmann::json& obj, const char* key) {
      if (!obj.is_object()) return std::string();
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) return std::string();
      if (!it->is_string()) throw std::runtime_error(fmt::format("{} is not a text", key));
      return it->get<std::string>();
    };
    global = text(j, "global_level");
    if (j.is_object()) {
      auto list = j.find("component_log_levels");
      if (list != j.end() && !list->is_null()) {
        if (!list->is_array()) throw std::runtime_error("component_log_levels is not a list");
        for (const auto& e : *list) {
          if (!e.is_null() && !e.is_object())
            throw std::runtime_error("component log level entry is not an object");
          components.emplace_back(text(e, "component"), text(e, "level"));
        }
      }
    }
  } catch (const std::exception& e) {
    // An empty payload ends up here too, because it is not valid JSON; the text null is, and
    // changes nothing.
    log_.Error("invalid request payload", {logging::Err(core::Error(e.what()))});
    return;
  }
  // The override file keeps the level in the form that was applied: the
  // host reads its logging settings at the next start in lower case only,
  // so a level kept as received ("DEBUG") would come back as info.
  if (!global.empty()) {
    // Applied before it is stored, so a level the logging code refuses does not reach the override
    // file.
    if (core::Error err = logging::UpdateGlobalLevel(Lower(global))) {
      log_.Error("failed to update global level", {logging::Err(err)});
    } else {
      log_.Info("updated global log level", {{"level", global}});
      if (core::Error perr = config::SetOverrideSetting("logging", "level", Lower(global))) {
        logging::LogDegradation(
            log_, "global log level override not persisted",
            "configuration service could not store the applied global log level",
            "in-memory level remains active until restart; retry the control request",
            "global log level persistence failure details", perr);
      }
    }
  }
  // Entries stand alone: one that fails is logged and skipped, and the rest are still applied.
  for (const auto& [component, level] : components) {
    if (core::Error err = logging::UpdateComponentLevel(component, Lower(level))) {
      log_.Error("failed to update component level", {{"component", component}, logging::Err(err)});
      continue;
    }
    // Under `component` the target would replace the line's own component
    // and the line would be filtered at the target's level.
    level_log_.Info("updated component log level",
                    {{"target_component", component}, {"level", level}});
    // The component name is the setting's key within the "logging.components" section, so a later
    // request for the same component addresses the same setting.
    if (core::Error perr =
            config::SetOverrideSetting("logging.components", component, Lower(level))) {
      logging::LogDegradation(
          log_, "component log level override not persisted",
          "configuration service could not store the applied component log level",
          "in-memory level remains active until restart; retry the control request",
          "component log level persistence failure details", perr,
          {{"target_component", component}});
    }
  }
}

namespace {
// Constructed during static initialisation, which is how the module host gets this module without
// a call from elsewhere in the file.
modulehost::StaticRegistration registration(std::make_shared<AgentControlModule>());
}  // namespace

}  // namespace kelmoria::modules::agent_control
