/*
 * Implements errors as shared handles to an immutable node holding a message and a list of causes;
 * a handle without a node means no error. Well-known errors are single objects that Is finds by
 * node identity anywhere among the causes. A table pairs them with fixed names, so a peer can send
 * a name and the receiver can turn it back into the same object.
 */
#include "core/error.h"

namespace kelmoria::core {

namespace {
// Message returns a reference, so an error without a node needs a string that outlives the call.
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}
const std::vector<Error>& NoCauses() {
  static const std::vector<Error>* none = new std::vector<Error>();
  return *none;
}
}  // namespace

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}})) {}

Error::Error(std::string message, Error cause) {
  std::vector<Error> causes;
  // Empty causes are left out, so a walk over the causes meets only real errors.
  if (cause) causes.push_back(std::move(cause));
  node_ = std::make_shared<const Node>(Node{std::move(message), std::move(causes)});
}

Error::Error(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  node_ = std::make_shared<const Node>(Node{std::move(message), std::move(causes)});
}

const std::string& Error::Message() const { return node_ ? node_->message : EmptyString(); }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : NoCauses(); }

// Searches the causes depth first. Two errors built separately with the same text do not match,
// since nodes are compared and not messages; an empty error matches only another empty one.
bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

// Wrapping ErrInternal with "load" reads "load: internal error" and still matches ErrInternal
// through its cause. No error stays no error, so a result can be wrapped without testing it first.
Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return Error();
  std::string text;
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return Error(std::move(text), cause);
}

#define KELMORIA_SENTINEL(fn, text)            \
  const Error& fn() {                          \
    static const Error* err = new Error(text); \
    return *err;                               \
  }

KELMORIA_SENTINEL(ErrPluginFailedToStart, "plugin failed to start")
KELMORIA_SENTINEL(ErrPluginExecutableNotFound, "plugin executable not found")
KELMORIA_SENTINEL(ErrResourceAlreadyExists, "resource already exists")
KELMORIA_SENTINEL(ErrOperationTimedOut, "operation timed out")
KELMORIA_SENTINEL(ErrInternal, "internal error")
KELMORIA_SENTINEL(ErrInvalidInput, "invalid input provided")
KELMORIA_SENTINEL(ErrConfigKeyNotFound, "configuration key not found")
KELMORIA_SENTINEL(ErrNotImplemented, "not implemented")
KELMORIA_SENTINEL(ErrPluginStreamWedged, "plugin rpc stream wedged: send blocked beyond deadline")

#undef KELMORIA_SENTINEL

namespace {

// Holds the function instead of the error, so the table can be constexpr while each error is built
// on first use.
struct NamedSentinel {
  std::string_view name;
  const Error& (*sentinel)();
};

// Names are part of what peers exchange: add, never rename.
constexpr NamedSentinel kNamedSentinels[] = {
    {"plugin_failed_to_start", ErrPluginFailedToStart},
    {"plugin_executable_not_found", ErrPluginExecutableNotFound},
    {"resource_already_exists", ErrResourceAlreadyExists},
    {"operation_timed_out", ErrOperationTimedOut},
    {"internal", ErrInternal},
    {"invalid_input", ErrInvalidInput},
    {"config_key_not_found", ErrConfigKeyNotFound},
    {"not_implemented", ErrNotImplemented},
    {"plugin_stream_wedged", ErrPluginStreamWedged},
};

}  // namespace

std::string_view SentinelName(const Error& err) {
  if (!err) return {};
  // Table order decides when several match: an error caused by both ErrInternal and
  // ErrOperationTimedOut is named "operation_timed_out", whichever cause comes first.
  for (const auto& s : kNamedSentinels) {
    if (err.Is(s.sentinel())) return s.name;
  }
  return {};
}

// Needs an exact name and returns null for an unknown one. The pointer stays valid because these
// errors are never freed.
const Error* SentinelNamed(std::string_view name) {
  for (const auto& s : kNamedSentinels) {
    if (s.name == name) return &s.sentinel();
  }
  return nullptr;
}

}  // namespace kelmoria::core
