// The one error value every package returns.
//
// An Error is either empty (no error; `!err` is true) or a message with
// zero or more wrapped causes. Copies share one immutable node, so a copy of
// a sentinel keeps its identity: `err.Is(ErrOperationTimedOut())` walks the
// cause chain comparing nodes, never texts. Thread-safe: values are
// immutable once made.
#ifndef KELMORIA_CORE_ERROR_H_
#define KELMORIA_CORE_ERROR_H_

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace kelmoria::core {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  // A new error with its own identity.
  explicit Error(std::string message);
  // A new error whose full text is `message` and that matches `cause` (and
  // everything `cause` matches) with Is().
  Error(std::string message, Error cause);
  Error(std::string message, std::vector<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for no error.
  const std::string& Message() const;
  const std::vector<Error>& Causes() const;

  // True when this error or any wrapped cause is `target` itself.
  bool Is(const Error& target) const;

  // Identity comparison (the same node), as sentinels are compared.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
  };
  std::shared_ptr<const Node> node_;
};

// "context: cause"; an empty cause gives an empty error.
Error Wrap(const Error& cause, std::string_view context);

// A formatted plain error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The formatted text followed by ": " and the cause's text, matching cause.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  if (!cause) return Error();
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// A value or the error that stopped it. A class rather than an alias only so
// that a dropped result is a compile error, as a dropped Error is.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}        // NOLINT: implicit by design
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT: implicit by design
};

inline tl::unexpected<Error> Unexpected(Error err) { return tl::unexpected<Error>(std::move(err)); }

// The error of a Result, or no error.
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Shared sentinels of the core, matched by identity.
const Error& ErrPluginFailedToStart();       // "plugin failed to start"
const Error& ErrPluginExecutableNotFound();  // "plugin executable not found"
const Error& ErrResourceAlreadyExists();     // "resource already exists"
const Error& ErrOperationTimedOut();         // "operation timed out"
const Error& ErrInternal();                  // "internal error"
const Error& ErrInvalidInput();              // "invalid input provided"
const Error& ErrConfigKeyNotFound();         // "configuration key not found"
const Error& ErrNotImplemented();            // "not implemented"
const Error& ErrPluginStreamWedged();  // "plugin rpc stream wedged: send blocked beyond deadline"

// The shared sentinels above by a stable name, so that an identity survives
// a trip through a message (a bus reply carries only text otherwise).
// SentinelName: the name of the first shared sentinel `err` matches with
// Is(), empty for none. SentinelNamed: the sentinel of `name`, null for a
// name it does not know.
std::string_view SentinelName(const Error& err);
const Error* SentinelNamed(std::string_view name);

}  // namespace kelmoria::core

template <>
struct fmt::formatter<kelmoria::core::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const kelmoria::core::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};

#endif  // KELMORIA_CORE_ERROR_H_
