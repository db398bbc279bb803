/*
 * Carries configuration documents from the bus to their handlers and reports the outcome back. A
 * push is decoded, matched to a handler, validated, applied, read back, hashed, persisted and
 * acknowledged; at start a document waiting in the store takes much the same path, and otherwise
 * the last applied state is restored. Work on one type runs under that type's mutex, while the set
 * of types already applied in this process has its own lock. Handlers must be registered before
 * Initialize, because the handler list is read without a lock once pushes arrive.
 */
#include "sdk/configsync/manager.h"

#include <utility>

#include "jsontext/json.h"
#include "proto/config/config_sync.pb.h"
#include "sdk/configsync/hash.h"

namespace kelmoria::configsync {
namespace {

using config::v1::ConfigSyncAck;
using config::v1::ConfigSyncPush;
using config::v1::SyncResult;
using logging::Attr;
using logging::Err;

// Returned by ApplyConfig when it has already sent the acknowledgement
// (PARTIAL); callers test for it by identity and never pass it on.
const core::Error& ErrAlreadyAcked() {
  // One object for the whole process, never freed, so the identity test keeps working even during
  // shutdown.
  static const auto* err = new core::Error("already ACK'd");
  return *err;
}

core::Error ErrNilActual() { return core::Error("handler returned nil actual state"); }

// The actual state, with an absent document as an error.
core::Result<std::string> ReadActual(Handler& handler) {
  auto actual = handler.GetActual();
  if (!actual) return core::Unexpected(actual.error());
  if (!actual->has_value()) return core::Unexpected(ErrNilActual());
  return std::move(**actual);
}

// Refuses a document too large, or nested too deeply, to hand to a handler.
// Nesting is counted on the raw text (brackets outside strings), so the
// check never recurses however deep the document goes.
core::Error CheckDocumentLimits(std::string_view document) {
  // Checked before the scan, which bounds the work below. A document of exactly kMaxDocumentBytes
  // passes.
  if (document.size() > kMaxDocumentBytes) {
    return core::Errorf("config document of {} bytes exceeds the limit of {} bytes",
                        document.size(), kMaxDocumentBytes);
  }
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < document.size(); ++i) {
    char c = document[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the \" in "a\"[" does not end the string and the
        // bracket is not counted. A backslash as the last byte merely ends the loop.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > jsontext::kMaxJsonDepth) {
        return core::Errorf("config document nests deeper than {} levels", jsontext::kMaxJsonDepth);
      }
    } else if (c == ']' || c == '}') {
      // Only depth is tracked: bracket kinds are not paired, so "{]" gets through here and its
      // syntax is left for the handler to judge.
      --depth;
    }
  }
  return {};
}

}  // namespace

// The store and the declaration store may be null, and the methods test for that before using
// them. The bus is used without such a test and must be present.
Manager::Manager(std::shared_ptr<Bus> bus, std::shared_ptr<Store> store,
                 std::shared_ptr<DeclarationStore> declarations,
                 std::optional<logging::Logger> logger, std::string declared_version,
                 core::Clock& clock)
    : bus_(std::move(bus)),
      store_(std::move(store)),
      declarations_(std::move(declarations)),
      logger_(logger
                  ? logger->With({Attr("component", "config_sync")})
                  : logging::Logger(logging::NewProxyLogger({Attr("component", "config_sync")}))),
      declared_version_(std::move(declared_version)),
      clock_(clock) {}

// Only records the handler; declaring and subscribing happen in Initialize. A second handler of
// the same type is not refused, but FindHandler returns the one registered first.
core::Error Manager::Register(std::shared_ptr<Handler> handler) {
  if (handler == nullptr || handler->Type().empty()) {
    return core::Error("handler declares an empty config type");
  }
  handlers_.push_back(std::move(handler));
  return {};
}

// Reports success even when a step fails for some type, since the steps log their own failures and
// one type must not keep the others from starting.
core::Error Manager::Initialize() {
  for (const auto& handler : handlers_) {
    WriteDeclaration(*handler);
    // Subscribing comes first so that a push sent while the stored document is processed is not
    // missed; the type mutex keeps the two apart. The stored document goes before the applied
    // state because LoadApplied skips a type that has already been applied.
    SubscribeToBus(*handler);
    ProcessPending(*handler);
    LoadApplied(*handler);
  }
  return {};
}

// Repeats the declarations only, leaving subscriptions and applied state alone. It runs on the
// caller's thread, including the pauses between failed attempts.
void Manager::RedeclareAll() {
  for (const auto& handler : handlers_) WriteDeclaration(*handler);
}

void Manager::WriteDeclaration(Handler& handler) {
  if (declarations_ == nullptr) return;
  Declaration declaration;
  declaration.ConfigType = handler.Type();
  declaration.Schema = handler.Schema();
  declaration.Version = declared_version_;
  std::chrono::nanoseconds pause = kDeclareBackoff;
  core::Error err;
  for (int attempt = 1; attempt <= kDeclareAttempts; ++attempt) {
    err = declarations_->Declare(declaration);
    if (!err) return;
    // No pause follows the last attempt. Starting from a pause p, the waits are p, 2p, 4p and so
    // on, one fewer than the attempts.
    if (attempt < kDeclareAttempts) {
      clock_.SleepFor(pause);
      pause *= 2;
    }
  }
  // Giving up is not fatal: the type still syncs, and RedeclareAll can write the declaration
  // later.
  logger_.Warn("failed to write config declaration",
               {{"config_type", declaration.ConfigType}, {"attempts", kDeclareAttempts}, Err(err)});
}

void Manager::SubscribeToBus(Handler& handler) {
  std::string type = handler.Type();
  // The callback captures this, and the Bus interface offers no way to unsubscribe, so the manager
  // must outlive deliveries from the bus.
  auto err = bus_->Subscribe(
      kSyncExchange, type,
      [this](std::string_view topic, std::string_view payload) { HandlePush(topic, payload); });
  if (err) logger_.Error("failed to subscribe to config sync", {{"config_type", type}, Err(err)});
}

void Manager::ProcessPending(Handler& handler) {
  if (store_ == nullptr) return;
  std::string type = handler.Type();
  // Taken before the slot is read, because the subscription is already live and a push could
  // otherwise change the state between the read and the apply.
  std::lock_guard lock(GetTypeMutex(type));
  auto entry = store_->Get(type);
  // A failed read is treated like an empty slot, leaving startup to go on with LoadApplied.
  if (!entry || !entry->has_value() || (*entry)->StoredVersion == 0) return;
  const Entry& stored = **entry;
  uint64_t version = stored.StoredVersion;
  logger_.Info("processing stored config", {{"config_type", type}, {"version", version}});

  // A report-only type never has the stored document applied; the stored hash only serves to tell
  // whether its state differs.
  if (IsReportOnly(handler)) {
    ServeSnapshot(handler, type, version, stored.StoredHash);
    return;
  }
  if (auto err = ValidateDocument(handler, stored.StoredConfig)) {
    logger_.Warn("stored config validation failed",
                 {{"config_type", type}, {"version", version}, Err(err)});
    PublishAck(type, version, config::v1::SYNC_RESULT_REJECTED, std::nullopt,
               "validation failed: " + err.Message());
    if (auto rerr = store_->SetRejected(type, version)) {
      logger_.Warn("failed to record rejected config", {{"config_type", type}, Err(rerr)});
    }
    return;
  }
  auto applied = ApplyConfig(handler, type, stored.StoredConfig, version);
  if (applied) {
    PublishAckWithHash(type, version, config::v1::SYNC_RESULT_APPLIED, applied->document,
                       applied->hash, "");
    return;
  }
  // The handler already runs the document and PARTIAL has been sent, so neither a second
  // acknowledgement nor clearing the slot is wanted.
  if (applied.error().SameAs(ErrAlreadyAcked())) return;
  logger_.Warn("failed to apply stored config", {{"config_type", type}, Err(applied.error())});
  // Keeps a document that the handler cannot apply from being tried again at the next start. The
  // type is still unmarked, so LoadApplied goes on to restore the last applied state.
  ClearStored(type, version);
}

void Manager::LoadApplied(Handler& handler) {
  if (store_ == nullptr) return;
  std::string type = handler.Type();
  std::lock_guard lock(GetTypeMutex(type));
  // A stored document or an early push may already have been applied; loading the older state now
  // would overwrite it.
  if (HasApplied(type)) return;
  auto entry = store_->Get(type);
  if (!entry || !entry->has_value()) {
    logger_.Debug("no persisted config, using defaults", {{"config_type", type}});
    return;
  }
  const Entry& slot = **entry;
  if (slot.AppliedVersion == 0) return;
  logger_.Info(
      "loading persisted config",
      {{"config_type", type}, {"version", slot.AppliedVersion}, {"hash", slot.AppliedHash}});
  if (auto err = handler.Apply(slot.AppliedConfig)) {
    logger_.Warn("failed to apply persisted config, using defaults",
                 {{"config_type", type}, Err(err)});
    // The type stays unmarked, so the next push is applied even if its hash matches the current
    // state.
    return;
  }
  MarkApplied(type);
}

void Manager::HandlePush(std::string_view topic, std::string_view payload) {
  ConfigSyncPush push;
  if (!push.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    core::Error err("proto: cannot parse invalid wire-format data");
    logger_.Error("failed to unmarshal config sync push", {Err(err)});
    // The type inside the payload cannot be read, so the topic stands in for it, as types
    // subscribe under their own name. Version 0 marks that no version is known.
    PublishAck(std::string(topic), 0, config::v1::SYNC_RESULT_FAILED, std::nullopt,
               "unmarshal failed: " + err.Message());
    return;
  }
  const std::string& type = push.config_type();
  const uint64_t version = push.version();
  Handler* handler = FindHandler(type);
  if (handler == nullptr) {
    logger_.Error("no handler for config type", {{"config_type", type}});
    PublishAck(type, version, config::v1::SYNC_RESULT_FAILED, std::nullopt,
               "no handler registered for " + type);
    return;
  }

  // Held until the acknowledgement is published, so pushes of one type are applied, persisted and
  // answered one at a time.
  std::lock_guard lock(GetTypeMutex(type));
  logger_.Debug("processing config sync push",
                {{"config_type", type}, {"version", version}, {"force", push.force()}});
  if (IsReportOnly(*handler)) {
    ServeSnapshot(*handler, type, version, push.content_hash());
    return;
  }

  // A forced push, or one without a hash, always goes on to validation and apply.
  if (!push.force() && !push.content_hash().empty()) {
    // Until a document has been applied in this process, a matching state is not accepted as proof
    // that the handler was given its configuration, so the push is applied anyway.
    if (!HasApplied(type)) {
      logger_.Debug("bypassing no-change check (first apply pending)",
                    {{"config_type", type}, {"version", version}});
    } else if (auto actual = ReadActual(*handler)) {
      auto hash = ComputeHash(*actual);
      // If the state cannot be read or hashed, or differs, control falls through to a normal apply
      // instead of reporting an error.
      if (hash && *hash == push.content_hash()) {
        logger_.Info("config already at desired state",
                     {{"config_type", type}, {"version", version}});
        if (store_ != nullptr) {
          // The content is unchanged but the version moves on: with version 7 in force and an
          // identical push of version 8, the applied slot is recorded as 8. A failure here is only
          // logged, because the state is still the desired one.
          if (auto err = store_->SetApplied(type, *actual, version, *hash, version)) {
            logger_.Warn("failed to persist no-change config", {{"config_type", type}, Err(err)});
          }
        }
        PublishAckWithHash(type, version, config::v1::SYNC_RESULT_NO_CHANGE, *actual, *hash, "");
        return;
      }
    }
  }

  if (auto err = ValidateDocument(*handler, push.desired_config())) {
    logger_.Error("config validation failed",
                  {{"config_type", type}, {"version", version}, Err(err)});
    // REJECTED means that the document was refused before the handler's state was touched; FAILED,
    // further down, means that Apply itself returned an error.
    PublishAck(type, version, config::v1::SYNC_RESULT_REJECTED, std::nullopt,
               "validation failed: " + err.Message());
    if (store_ != nullptr) {
      if (auto rerr = store_->SetRejected(type, version)) {
        logger_.Warn("failed to record rejected config", {{"config_type", type}, Err(rerr)});
      }
    }
    return;
  }

  auto applied = ApplyConfig(*handler, type, push.desired_config(), version);
  if (applied) {
    PublishAckWithHash(type, version, config::v1::SYNC_RESULT_APPLIED, applied->document,
                       applied->hash, "");
    return;
  }
  // ApplyConfig has sent PARTIAL, and a FAILED on top would contradict it.
  if (applied.error().SameAs(ErrAlreadyAcked())) return;
  PublishAck(type, version, config::v1::SYNC_RESULT_FAILED, std::nullopt,
             "apply failed: " + applied.error().Message());
  ClearStored(type, version);
}

// The limits come first so that a handler never has to parse an oversized or deeply nested
// document here. Either refusal leads the callers to answer REJECTED.
core::Error Manager::ValidateDocument(Handler& handler, std::string_view document) {
  if (auto err = CheckDocumentLimits(document)) return err;
  return handler.Validate(document);
}

// Has three outcomes. A value means applied and persisted, with the acknowledgement left to the
// caller; ErrAlreadyAcked means applied but incomplete, with PARTIAL already sent; another error
// means that Apply failed and nothing was sent. The caller must hold the type's mutex.
core::Result<Manager::Actual> Manager::ApplyConfig(Handler& handler, const std::string& type,
                                                   std::string_view document, uint64_t version) {
  if (auto err = handler.Apply(document)) {
    logger_.Error("config apply failed", {{"config_type", type}, Err(err)});
    return core::Unexpected(err);
  }
  // Marked before the actual state is read: the handler runs the new
  // configuration even when what follows fails.
  MarkApplied(type);
  auto actual = ReadActual(handler);
  if (!actual) {
    logger_.Warn("config applied but actual state unavailable",
                 {{"config_type", type}, {"version", version}, Err(actual.error())});
    PublishAck(type, version, config::v1::SYNC_RESULT_PARTIAL, std::nullopt,
               "applied but actual state unavailable: " + actual.error().Message());
    return core::Unexpected(ErrAlreadyAcked());
  }
  // The hash covers what the handler reports and not what was pushed, because the two may differ
  // when a handler fills in or drops values.
  auto hash = ComputeHash(*actual);
  if (!hash) {
    logger_.Warn("config applied but actual state is not valid JSON",
                 {{"config_type", type}, {"version", version}, Err(hash.error())});
    PublishAck(type, version, config::v1::SYNC_RESULT_PARTIAL, std::nullopt,
               "applied but actual state is not valid JSON: " + hash.error().Message());
    return core::Unexpected(ErrAlreadyAcked());
  }
  if (store_ == nullptr) {
    logger_.Warn("config store not initialized, cannot persist (applied in-memory only)",
                 {{"config_type", type}, {"version", version}});
    PublishAckWithHash(type, version, config::v1::SYNC_RESULT_PARTIAL, *actual, *hash,
                       "config store not initialized");
    return core::Unexpected(ErrAlreadyAcked());
  }
  // The version is passed twice: as the new applied version and as the stored version this
  // application consumed.
  if (auto err = store_->SetApplied(type, *actual, version, *hash, version)) {
    logger_.Warn("failed to persist config (applied in-memory only)",
                 {{"config_type", type}, {"version", version}, Err(err)});
    PublishAckWithHash(type, version, config::v1::SYNC_RESULT_PARTIAL, *actual, *hash,
                       "applied in-memory but failed to persist");
    return core::Unexpected(ErrAlreadyAcked());
  }
  logger_.Info("config applied", {{"config_type", type}, {"version", version}});
  return Actual{std::move(*actual), std::move(*hash)};
}

// Answers a push for a report-only type by recording its current state; the desired document is
// neither validated nor applied. The caller must hold the type's mutex.
void Manager::ServeSnapshot(Handler& handler, const std::string& type, uint64_t version,
                            const std::string& expected_hash) {
  auto actual = ReadActual(handler);
  // Folds a failed read and a failed hash into one result, so a single branch below handles both.
  core::Result<std::string> hash =
      actual ? ComputeHash(*actual) : core::Result<std::string>(core::Unexpected(actual.error()));
  if (!hash) {
    logger_.Warn("snapshot state unavailable",
                 {{"config_type", type}, {"version", version}, Err(hash.error())});
    PublishAck(type, version, config::v1::SYNC_RESULT_FAILED, std::nullopt,
               "actual state unavailable: " + hash.error().Message());
    ClearStored(type, version);
    return;
  }
  if (!expected_hash.empty() && expected_hash == *hash) {
    logger_.Debug("snapshot unchanged", {{"config_type", type}, {"version", version}});
    if (store_ != nullptr) {
      if (auto err = store_->SetApplied(type, *actual, version, *hash, version)) {
        logger_.Warn("failed to persist snapshot", {{"config_type", type}, Err(err)});
      }
    }
    // The document is left out because the matching hash shows that the peer already knows this
    // state.
    PublishAckWithHash(type, version, config::v1::SYNC_RESULT_NO_CHANGE, std::nullopt, *hash, "");
    return;
  }
  if (store_ == nullptr) {
    PublishAckWithHash(type, version, config::v1::SYNC_RESULT_PARTIAL, *actual, *hash,
                       "config store not initialized");
    return;
  }
  if (auto err = store_->SetApplied(type, *actual, version, *hash, version)) {
    logger_.Warn("failed to persist snapshot",
                 {{"config_type", type}, {"version", version}, Err(err)});
    PublishAckWithHash(type, version, config::v1::SYNC_RESULT_PARTIAL, *actual, *hash,
                       "snapshot captured but failed to persist");
    return;
  }
  // At start this also makes LoadApplied skip the type, so the snapshot just captured is not fed
  // back into Apply.
  MarkApplied(type);
  PublishAckWithHash(type, version, config::v1::SYNC_RESULT_APPLIED, *actual, *hash, "");
}

core::Error Manager::RefreshSnapshot(const std::string& config_type) {
  Handler* handler = FindHandler(config_type);
  if (handler == nullptr) return core::Errorf("no handler registered for {}", config_type);
  // The mutex is not recursive, so a handler must not call this from its own Validate, Apply or
  // GetActual.
  std::lock_guard lock(GetTypeMutex(config_type));
  auto actual = handler->GetActual();
  if (!actual) return core::Wrapf(actual.error(), "read actual state for {}", config_type);
  if (!actual->has_value())
    return core::Errorf("handler for {} returned nil actual state", config_type);
  const std::string& document = **actual;
  if (store_ == nullptr) {
    // Without a store there is no applied version to refer to, so the state is announced under
    // version 0.
    PublishAck(config_type, 0, config::v1::SYNC_RESULT_APPLIED, document, "");
    return {};
  }
  auto entry = store_->Get(config_type);
  if (!entry) return core::Wrapf(entry.error(), "read store entry for {}", config_type);
  // A refresh only updates a state that was recorded before; with no such version to attach it to,
  // nothing is published and the call still succeeds.
  if (!entry->has_value() || (*entry)->AppliedVersion == 0) {
    logger_.Debug("snapshot refresh skipped, no applied slot to refresh",
                  {{"config_type", config_type}});
    return {};
  }
  uint64_t version = (*entry)->AppliedVersion;
  auto hash = ComputeHash(document);
  if (!hash) return core::Wrapf(hash.error(), "hash actual state for {}", config_type);
  // The applied version stays the same and only the content and hash are renewed. The final 0 says
  // that no stored document was consumed. If this fails, no acknowledgement goes out, so the peer
  // is not told of a state that was not persisted.
  if (auto err = store_->SetApplied(config_type, document, version, *hash, 0)) {
    return core::Wrapf(err, "persist snapshot for {}", config_type);
  }
  PublishAckWithHash(config_type, version, config::v1::SYNC_RESULT_APPLIED, document, *hash, "");
  return {};
}

void Manager::ClearStored(const std::string& type, uint64_t version) {
  if (store_ == nullptr) return;
  if (auto err = store_->ClearStored(type, version)) {
    logger_.Warn("failed to clear stored slot after failed attempt",
                 {{"config_type", type}, {"version", version}, Err(err)});
  }
}

void Manager::PublishAck(const std::string& type, uint64_t version, SyncResult result,
                         const std::optional<std::string>& actual, const std::string& message) {
  std::string hash;
  if (actual) {
    // A document that cannot be hashed is still sent, with the hash left empty.
    if (auto h = ComputeHash(*actual)) hash = std::move(*h);
  }
  PublishAckWithHash(type, version, result, actual, hash, message);
}

void Manager::PublishAckWithHash(const std::string& raw_type, uint64_t version, SyncResult result,
                                 const std::optional<std::string>& actual, const std::string& hash,
                                 const std::string& message) {
  // The peer decodes with proto3 rules and refuses text fields that are not
  // valid UTF-8 (an arrival topic or an error that quotes the document's
  // bytes may carry some); replacing them keeps the one acknowledgement
  // every push is owed.
  const std::string type = jsontext::ValidUtf8(raw_type);
  ConfigSyncAck ack;
  ack.set_config_type(type);
  ack.set_version(version);
  ack.set_result(result);
  ack.set_actual_hash(jsontext::ValidUtf8(hash));
  ack.set_error_message(jsontext::ValidUtf8(message));
  ack.set_declaration_version(jsontext::ValidUtf8(declared_version_));
  if (actual) ack.set_actual_config(*actual);
  std::string payload;
  if (!ack.SerializeToString(&payload)) {
    logger_.Error("failed to marshal config sync ack",
                  {{"config_type", type}, Err(core::Error("proto: message cannot be encoded"))});
    return;
  }
  const std::string& result_name = config::v1::SyncResult_Name(result);
  Bus::Headers headers = {
      {"config_type", type}, {"version", std::to_string(version)}, {"result", result_name}};
  logger_.Debug("publishing config sync ACK",
                {{"config_type", type}, {"version", version}, {"result", result_name}});
  // A failed publish is only logged: the configuration stays applied and the acknowledgement is
  // not sent again.
  if (auto err = bus_->Publish(kAckExchange, type, payload, headers)) {
    logger_.Error("failed to publish config sync ack", {{"config_type", type}, Err(err)});
  }
}

// The returned pointer is borrowed from handlers_, which keeps the ownership, so callers must not
// delete it.
Handler* Manager::FindHandler(std::string_view type) const {
  for (const auto& handler : handlers_) {
    if (handler->Type() == type) return handler.get();
  }
  return nullptr;
}

bool Manager::IsReportOnly(Handler& handler) const {
  auto schema = jsontext::ParseJson(handler.Schema());
  // A schema that does not parse makes the type an ordinary managed one, so pushes to it are
  // applied.
  if (!schema) return false;
  const jsontext::JsonValue* mode = schema->Find("x-management-mode");
  return mode != nullptr && mode->kind() == jsontext::JsonValue::Kind::kString &&
         mode->AsString() == "report_only";
}

bool Manager::HasApplied(const std::string& type) {
  // The type mutex is not enough here, because different types run in parallel and share this one
  // set.
  std::lock_guard lock(applied_once_mu_);
  return applied_once_.count(type) > 0;
}

void Manager::MarkApplied(const std::string& type) {
  std::lock_guard lock(applied_once_mu_);
  applied_once_.insert(type);
}

std::mutex& Manager::GetTypeMutex(const std::string& type) {
  // Guards only the map and is released on return, so waiting for one type's mutex does not block
  // lookups for others.
  std::lock_guard lock(type_mu_mu_);
  auto& mu = type_mu_[type];
  // The mutex lives on the heap and its entry is not removed, so the reference stays valid while
  // other types are added.
  if (!mu) mu = std::make_unique<std::mutex>();
  return *mu;
}

}  // namespace kelmoria::configsync
