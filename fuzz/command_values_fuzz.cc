// Numbers and durations typed on the command line: the typed value of a
// "config set" argument and its text form, and the settings' duration
// text. A duration that parses must format to text that parses to the
// same duration; a value's text form must convert back to the same kind
// for booleans and whole numbers.
#include "cmd/agent/commands/value_text.h"
#include "core/duration.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace commands = kelmoria::commands;
  namespace core = kelmoria::core;
  namespace config = kelmoria::config;
  std::string_view text = kelmoria::fuzz::AsText(data, size);

  config::Value value = commands::ConvertValue(text);
  const std::string shown = commands::FormatValue(value);
  if (value.IfBool() != nullptr || value.IfInt() != nullptr) {
    if (!(commands::ConvertValue(shown) == value))
      kelmoria::fuzz::Fail("value text does not convert back");
  }

  if (auto d = core::ParseDuration(text)) {
    const std::string formatted = core::FormatDuration(*d);
    auto again = core::ParseDuration(formatted);
    if (!again || *again != *d) kelmoria::fuzz::Fail("duration text does not parse back");
  }
  return 0;
}
