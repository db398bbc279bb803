// The settings override file (TOML), as a user or an older agent may have
// left it, and the forms the override writer puts into it: every text key
// and value read from the file, written back with TomlKey and TomlValue,
// must read back as what it stands for.
#include "config/toml_file.h"
#include "fuzz/fuzz_util.h"

namespace {

namespace config = kelmoria::config;

void CheckWriterForms(const config::Value::Map& map, std::vector<std::string>& section, int depth) {
  if (depth > 4) return;
  for (const auto& [key, value] : map) {
    const std::string key_form = config::TomlKey(key);
    size_t consumed = 0;
    auto path = config::ParseTomlKeyPath(key_form, &consumed);
    if (!path || path->size() != 1 || (*path)[0] != key || consumed != key_form.size()) {
      kelmoria::fuzz::Fail("TomlKey does not read back as its key");
    }
    if (const config::Value::Map* inner = value.IfMap()) {
      section.push_back(key);
      CheckWriterForms(*inner, section, depth + 1);
      section.pop_back();
    } else if (const std::string* text = value.IfString()) {
      std::string doc;
      if (!section.empty()) {
        doc += "[";
        for (size_t i = 0; i < section.size(); ++i)
          doc += (i ? "." : "") + config::TomlKey(section[i]);
        doc += "]\n";
      }
      const std::string value_form = config::TomlValue(*text);
      doc += key_form + " = " + value_form + "\n";
      if (auto err = config::CheckTomlSetting("", doc, section, key, value_form)) {
        kelmoria::fuzz::Fail("TomlKey/TomlValue do not read back as the setting");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kelmoria::fuzz::AsText(data, size);
  size_t consumed = 0;
  (void)config::ParseTomlKeyPath(text, &consumed);
  auto map = config::ParseToml(text, "override.toml");
  if (!map) return 0;
  std::vector<std::string> section;
  CheckWriterForms(*map, section, 0);
  return 0;
}
