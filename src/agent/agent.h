// The agent's whole life inside one process: start-up, the wait for the
// first stop source, and the shutdown phases.
#ifndef KELMORIA_AGENT_AGENT_H_
#define KELMORIA_AGENT_AGENT_H_

#include <string>

#include "core/error.h"

namespace kelmoria::agent {

// The entry of the "serve" command: bootstrap logging, then the service or
// console run. Returns when the process may exit; an error only from
// start-up.
core::Error StartAgent(const std::string& config_path, const std::string& agent_version);

}  // namespace kelmoria::agent

#endif  // KELMORIA_AGENT_AGENT_H_
