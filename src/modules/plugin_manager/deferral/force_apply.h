// Force-apply commands: an operator carries out a parked change before its
// blocker is free, through the api-gateway plugin, which publishes the
// command on "plugin.lifecycle.v1.command" topic "force-apply".
//
// A command is accepted only when it carries a non-blank "command_id",
// comes from the api-gateway instance that runs right now, decodes
// strictly, and names the deferral id the plugin's change has now. Every
// refusal is logged as one degradation line and dropped; the sender gets
// no answer.
//
// Threads: the decoders are pure. ForceApplyHandler handles one envelope
// at a time (the listener's task) and holds the reconcile lock from the
// instance check to the end of the apply.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_FORCE_APPLY_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_FORCE_APPLY_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "bus/v1/envelope.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "logging/logger.h"
#include "modules/plugin_manager/deferral/deferral.h"

namespace kelmoria::modules::plugin_manager {

inline constexpr char kForceApplyExchange[] = "plugin.lifecycle.v1.command";
inline constexpr char kForceApplyTopic[] = "force-apply";
inline constexpr char kCommandIdKey[] = "command_id";
inline constexpr char kApiGatewayPlugin[] = "api-gateway";
inline constexpr size_t kMaxForceApplyPayload = 1024;
inline constexpr size_t kMaxForceApplyPluginName = 128;

// "plugin force apply: unauthenticated command source"
const core::Error& ErrForceApplyUnauthenticated();
// "plugin force apply: invalid command payload"
const core::Error& ErrForceApplyInvalidPayload();
// "plugin force apply: deferral ID is not current"
const core::Error& ErrForceApplyStaleDeferral();

struct ForceApplyCommand {
  int64_t schema_version = 0;
  std::string plugin_name;
  std::string deferral_id;  // as sent
};

// The envelope of a "force-apply" frame; a frame of another topic
// ("%w: unexpected bus frame or topic") or an envelope that does not
// decode ("%w: decode bus envelope: %v") is refused as invalid.
core::Result<bus::v1::Envelope> DecodeForceApplyFrame(std::string_view frame);

// The command: 1..1024 bytes, one JSON object with exactly the known keys
// of the right types and nothing after it but white space, schema 1, a
// plugin name of 1..128 bytes without white space at either end, and a
// deferral id that reads as a UUID. Each failure wraps
// ErrForceApplyInvalidPayload().
core::Result<ForceApplyCommand> DecodeForceApplyPayload(std::string_view payload);

// The 16 bytes of a UUID in its canonical 8-4-4-4-12 form, with a
// "urn:uuid:" prefix, in braces, or as 32 hexadecimal digits (either
// case); "invalid UUID length: %d" or "invalid UUID format".
core::Result<std::string> ParseUuid(std::string_view text);

class ForceApplyHandler {
 public:
  // `reconcile_mu` is the plugin manager's reconcile lock; `engine`
  // outlives the handler.
  ForceApplyHandler(std::shared_ptr<core::MessageBus> bus, DeferralEngine& engine,
                    core::Mutex& reconcile_mu, logging::Logger log,
                    std::chrono::nanoseconds request_timeout = std::chrono::seconds(10));

  // No error for a handled command (applied, or a repeat of one carried
  // out already); the refusal otherwise, matching one of the sentinels.
  core::Error HandleEnvelope(const bus::v1::Envelope* envelope);
  // Decodes and handles one received frame, logging a refusal.
  void HandleFrame(std::string_view frame);

 private:
  std::shared_ptr<core::MessageBus> bus_;
  DeferralEngine& engine_;
  core::Mutex& reconcile_mu_;
  logging::Logger log_;
  std::chrono::nanoseconds request_timeout_;
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_FORCE_APPLY_H_
