// The plugin runtime as each plugin's gateway sees it. Implemented by the
// plugin runtime module. Safe for concurrent use.
#ifndef KELMORIA_CORE_PLUGIN_CONTROLLER_INTERFACE_H_
#define KELMORIA_CORE_PLUGIN_CONTROLLER_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/plugin_stream.h"

namespace kelmoria::core {

class PluginControllerInterface {
 public:
  virtual ~PluginControllerInterface() = default;

  // Decides whether the instance may open its RPC stream now; only when it
  // admits does it call `make` (which registers the stream) and return the
  // handle with true.
  virtual std::pair<PluginStreamHandlePtr, bool> AdmitPluginRPCStream(
      const std::string& instance_id, const std::function<PluginStreamHandlePtr()>& make) = 0;
  virtual void NotifyPluginDraining(const std::string& instance_id, const std::string& reason) = 0;
  virtual void NotifyPluginOversizedMessage(const std::string& instance_id, int64_t observed_bytes,
                                            int64_t limit_bytes) = 0;
  virtual void NotifyPluginRpcStreamClosed(const std::string& instance_id) = 0;
  virtual void NotifyPluginWorkloadState(const std::string& instance_id, bool busy,
                                         const std::string& workload_class,
                                         const std::string& detail) = 0;
  virtual Result<std::string> StartPlugin(const std::string& plugin_name) = 0;
  virtual Error StopPlugin(const std::string& instance_id) = 0;
  // `policy` may be null (nothing to do).
  virtual Error UpdateRestartPolicyFromManifest(const std::string& instance_id,
                                                const plugin::v1::RestartPolicy* policy) = 0;
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_PLUGIN_CONTROLLER_INTERFACE_H_
