// The structured log model: levels, attribute values, attributes, records
// and the handler interface that every output and filter implements.
#ifndef KELMORIA_LOGGING_RECORD_H_
#define KELMORIA_LOGGING_RECORD_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/source_location.h"

namespace kelmoria::logging {

using Level = int;
inline constexpr Level kLevelTrace = -8;
inline constexpr Level kLevelDebug = -4;
inline constexpr Level kLevelInfo = 0;
inline constexpr Level kLevelWarn = 4;
inline constexpr Level kLevelError = 8;

struct Attr;
class Value;

// A value that describes itself as text in logs (the "any other value" kind).
struct AnyText {
  std::string text;
};

// One attribute value. Cheap to copy: composite kinds share their contents.
class Value {
 public:
  enum class Kind {
    kNil,
    kString,
    kInt64,
    kUint64,
    kFloat64,
    kBool,
    kDuration,
    kTime,
    kGroup,
    kError,
    kList,
    kMap,
    kLazy,
    kAny
  };

  Value() = default;
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double f) : v_(f) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(std::chrono::system_clock::time_point t) : v_(t) {}
  Value(const core::Error& err) : v_(err) {}
  Value(AnyText a) : v_(std::move(a)) {}

  static Value Group(std::vector<Attr> attrs);
  static Value List(std::vector<Value> items);
  // The form of a field that names several plugins, folders or events.
  static Value TextList(const std::vector<std::string>& items);
  static Value Map(std::map<std::string, Value> items);
  // Resolved when a handler reads it.
  static Value Lazy(std::function<Value()> resolve);
  static Value Nil() { return Value(); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  const std::string& AsString() const { return std::get<std::string>(v_); }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }
  uint64_t AsUint64() const { return std::get<uint64_t>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  std::chrono::system_clock::time_point AsTime() const {
    return std::get<std::chrono::system_clock::time_point>(v_);
  }
  const std::vector<Attr>& AsGroup() const;
  const core::Error& AsError() const { return std::get<core::Error>(v_); }
  const std::vector<Value>& AsList() const;
  const std::map<std::string, Value>& AsMap() const;
  const std::string& AsAnyText() const { return std::get<AnyText>(v_).text; }
  // For kLazy: the resolved value (resolving repeatedly until not lazy);
  // other kinds return themselves.
  Value Resolve() const;

 private:
  using GroupPtr = std::shared_ptr<const std::vector<Attr>>;
  using ListPtr = std::shared_ptr<const std::vector<Value>>;
  using MapPtr = std::shared_ptr<const std::map<std::string, Value>>;
  using LazyPtr = std::shared_ptr<const std::function<Value()>>;
  // The order matches Kind.
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool,
               std::chrono::nanoseconds, std::chrono::system_clock::time_point, GroupPtr,
               core::Error, ListPtr, MapPtr, LazyPtr, AnyText>
      v_;
};

struct Attr {
  Attr() = default;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
};

// The attribute `error` with an error value, as every package logs errors.
inline Attr Err(const core::Error& err) { return Attr("error", err); }
inline Attr GroupAttr(std::string key, std::vector<Attr> attrs) {
  return Attr(std::move(key), Value::Group(std::move(attrs)));
}

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = kLevelInfo;
  std::string message;
  std::vector<Attr> attrs;
  core::SourceLocation source;
  // Held to the global level alone, never to a component entry (see
  // NewLevelChangeLogger).
  bool global_level_only = false;
};

// A link of the handler chain. Implementations are safe for concurrent use.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual core::Error Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(const std::string& name) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_RECORD_H_
