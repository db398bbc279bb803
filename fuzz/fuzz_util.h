// What the fuzz targets share: a logger that drops everything (the agent's
// logging is not what they explore, and writing lines would slow every run),
// and the input as a string_view. Fuzz targets only.
#ifndef KELMORIA_FUZZ_FUZZ_UTIL_H_
#define KELMORIA_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "logging/record.h"

namespace kelmoria::fuzz {

class QuietHandler : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return false; }
  core::Error Handle(const logging::Record&) override { return core::Error(); }
  logging::HandlerPtr WithAttrs(const std::vector<logging::Attr>&) override {
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(const std::string&) override { return shared_from_this(); }
};

inline logging::Logger QuietLogger() { return logging::Logger(std::make_shared<QuietHandler>()); }

// Makes the process default logger quiet; call from LLVMFuzzerInitialize.
inline void SilenceDefaultLogger() { logging::SetDefaultLogger(QuietLogger()); }

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Stops a fuzz run with a message when a property the code promises fails.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace kelmoria::fuzz

#endif  // KELMORIA_FUZZ_FUZZ_UTIL_H_
