// The values that the configuration store holds.
//
// A value keeps the type of its source: text for the main file, the TOML
// types for the override file, the defaults' own types, and whatever a
// caller passed to Set. Readers convert what they need (see settings.h).
// Lists and maps are immutable and shared between copies, so a Value
// taken from the store stays valid and unchanged for its holder whatever
// the store does later. Copies are cheap; a Value is safe to read from any
// number of threads.
#ifndef KELMORIA_CONFIG_VALUE_H_
#define KELMORIA_CONFIG_VALUE_H_

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelmoria::config {

// A TOML local date, local time, local date-time or offset date-time.
struct DateTime {
  struct Date {
    int year = 0, month = 0, day = 0;
    bool operator==(const Date&) const = default;
  };
  struct Time {
    int hour = 0, minute = 0, second = 0;
    uint32_t nanosecond = 0;
    bool operator==(const Time&) const = default;
  };
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<int> offset_minutes;  // only with both date and time

  // RFC 3339 form: "1979-05-27T07:32:00Z", "1979-05-27", "07:32:00.5".
  std::string ToString() const;
  bool operator==(const DateTime&) const = default;
};

class Value {
 public:
  enum class Kind { kNull, kString, kInt, kDouble, kBool, kDateTime, kList, kMap };
  using List = std::vector<Value>;
  // Transparent comparison: look-ups by std::string_view allocate nothing.
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v_(static_cast<int64_t>(i)) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(DateTime t) : v_(std::move(t)) {}
  Value(List items) : v_(std::make_shared<const List>(std::move(items))) {}
  Value(Map items) : v_(std::make_shared<const Map>(std::move(items))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // The contents when the value has that kind, else nullptr.
  const std::string* IfString() const { return std::get_if<std::string>(&v_); }
  const int64_t* IfInt() const { return std::get_if<int64_t>(&v_); }
  const double* IfDouble() const { return std::get_if<double>(&v_); }
  const bool* IfBool() const { return std::get_if<bool>(&v_); }
  const DateTime* IfDateTime() const { return std::get_if<DateTime>(&v_); }
  const List* IfList() const;
  const Map* IfMap() const;

  // "nil", "string", "int64", "float64", "bool", "datetime", "list", "map".
  std::string_view TypeName() const;

  // The value as one line of text: texts unchanged, booleans "true" and
  // "false", integers in decimal, floating-point numbers in plain decimal
  // notation with the fewest digits that read back the same (never an
  // exponent), lists as "[a b]", maps as "map[k:v]" in key order.
  std::string ToText() const;

  // Deep comparison.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // The order matches Kind.
  std::variant<std::monostate, std::string, int64_t, double, bool, DateTime,
               std::shared_ptr<const List>, std::shared_ptr<const Map>>
      v_;
};

// The same value with every key of every map, also inside lists, in lower
// case.
Value LowerKeys(const Value& value);

}  // namespace kelmoria::config

#endif  // KELMORIA_CONFIG_VALUE_H_
