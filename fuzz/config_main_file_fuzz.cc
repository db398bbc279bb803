// The main configuration file's text ("key = value" lines), as an editor or
// an installer may have left it.
#include "config/main_file.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = kelmoria::config;
  std::string_view text = kelmoria::fuzz::AsText(data, size);
  (void)config::ScanLines(text);
  auto map = config::ParseMainConfig(text);
  if (!map) return 0;
  for (const auto& entry : *map) (void)config::AliasedKey(entry.first);
  config::Value::Map stripped = config::StripQuotes(*map);
  if (stripped.size() != map->size()) kelmoria::fuzz::Fail("quotes stripped changed the keys");
  return 0;
}
