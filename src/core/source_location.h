// Where a call was made: file, line and function of the caller, captured
// by a default argument.
//
//   void Log(std::string_view msg, SourceLocation loc = SourceLocation::current());
//
// A stand-in for std::source_location, which libstdc++ 12 withholds from
// clang before 15; the compiler builtins behind it exist in GCC and clang
// alike (GCC 12 has no column one, so there is no column). Its members are
// spelled as std::source_location's so that either can serve the same call
// sites. The function is the bare name (no parameters, no enclosing
// scopes), the same on both compilers. A plain value; the texts are
// literals of the program.
#ifndef KELMORIA_CORE_SOURCE_LOCATION_H_
#define KELMORIA_CORE_SOURCE_LOCATION_H_

#include <cstdint>

namespace kelmoria::core {

class SourceLocation {
 public:
  constexpr SourceLocation() = default;

  // The builtins run where the default arguments are evaluated, that is at
  // the call of current(), and so at the call site of the function whose
  // default argument it is.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          uint_least32_t line = __builtin_LINE()) {
    SourceLocation loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    return loc;
  }

  constexpr const char* file_name() const { return file_; }
  constexpr const char* function_name() const { return function_; }
  constexpr uint_least32_t line() const { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_SOURCE_LOCATION_H_
