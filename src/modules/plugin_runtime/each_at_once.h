// ForEachAtOnce: one step for several plugin instances at once, a named task
// each ("<prefix>-<instance tag>"), returning once every one has finished.
// Where the system starts no task, the step runs on the calling thread
// instead, after the others were started: slower, but no instance misses
// its turn of a stop.
//
// Threads: any; `fn` runs on the tasks and on the caller at once.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_EACH_AT_ONCE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_EACH_AT_ONCE_H_

#include <functional>
#include <string_view>
#include <vector>

#include "core/task_group.h"
#include "core/thread_name.h"
#include "modules/plugin_runtime/instance.h"

namespace kelmoria::modules::plugin_runtime {

inline void ForEachAtOnce(const std::vector<InstancePtr>& instances, std::string_view prefix,
                          const std::function<void(const InstancePtr&)>& fn) {
  core::TaskGroup group;
  std::vector<InstancePtr> here;
  for (const auto& inst : instances) {
    if (group.Spawn(core::ThreadName(prefix, core::InstanceTag(inst->instance_id)),
                    [&fn, inst](std::stop_token) { fn(inst); })) {
      here.push_back(inst);
    }
  }
  for (const auto& inst : here) fn(inst);
}

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_EACH_AT_ONCE_H_
