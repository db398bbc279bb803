// What the agent's version text says about the build that carries it.
#ifndef KELMORIA_BUILDINFO_AGENT_VERSION_H_
#define KELMORIA_BUILDINFO_AGENT_VERSION_H_

#include <string_view>

namespace kelmoria::buildinfo {

// True when the version, with surrounding blanks removed, is empty or "0.0.0".
bool IsPlaceholderAgentVersion(std::string_view version);

}  // namespace kelmoria::buildinfo

#endif  // KELMORIA_BUILDINFO_AGENT_VERSION_H_
