/*
 * Parses the text twice: first as a stream of events that builds no tree, to look for aliases,
 * then with YAML::Load to build the nodes. The order matters, because the tree must not exist
 * before the text is known to have no alias.
 */
#include "config/yaml_load.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kelmoria::config {
namespace {

// Sees every event of one document and keeps where the first alias is; the
// events themselves stay as small as the text.
class AliasFinder : public YAML::EventHandler {
 public:
  std::optional<YAML::Mark> first;

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    if (!first) first = mark;
  }
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

YAML::Node LoadYamlWithoutAliases(std::string_view text) {
  // Both passes read this one copy, so what was checked is what gets loaded.
  const std::string copy(text);
  {
    std::istringstream in(copy);
    YAML::Parser parser(in);
    AliasFinder aliases;
    // This reads one document only, the same one that YAML::Load returns; aliases in later
    // documents are not looked at.
    parser.HandleNextDocument(aliases);
    if (aliases.first) {
      // yaml-cpp counts lines from 0.
      throw std::runtime_error(
          fmt::format("line {}: YAML aliases are not allowed", aliases.first->line + 1));
    }
  }
  return YAML::Load(copy);
}

}  // namespace kelmoria::config
