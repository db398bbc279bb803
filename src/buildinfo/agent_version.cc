/*
 * Trims blanks from both ends of a version text, then compares what is left.
 */
#include "buildinfo/agent_version.h"

namespace kelmoria::buildinfo {

bool IsPlaceholderAgentVersion(std::string_view version) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!version.empty() && blank(version.front())) version.remove_prefix(1);
  while (!version.empty() && blank(version.back())) version.remove_suffix(1);
  // The match is exact: " 0.0.0 " counts, "0.0.0-dev" does not.
  return version.empty() || version == "0.0.0";
}

}  // namespace kelmoria::buildinfo
