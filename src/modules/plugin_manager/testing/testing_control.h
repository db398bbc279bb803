// Test equipment of the plugin manager: a stand-in for the runtime's side
// of "plugin.v1.control" on a real bus, for tests that must script the
// runtime's answers (failures, late or odd replies). Not for production.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_TESTING_TESTING_CONTROL_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_TESTING_TESTING_CONTROL_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/message_bus.h"

namespace kelmoria::modules::plugin_manager::testing_control {

// A stand-in for the runtime's side of "plugin.v1.control": answers each
// method by a script and records every request.
class ScriptedControl {
 public:
  using Answer = std::function<core::RpcResult(const core::RpcRequest&)>;
  explicit ScriptedControl(core::MessageBus& bus) {
    EXPECT_FALSE(bus.Serve("plugin.v1.control", [this](const core::RpcRequest& r) {
      Answer answer;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        if (auto it = answers_.find(r.method); it != answers_.end()) {
          if (!it->second.empty()) {
            answer = it->second.front();
            if (it->second.size() > 1) it->second.erase(it->second.begin());
          }
        }
      }
      if (!answer) return core::RpcResult::Fail(core::Error("unscripted method " + r.method));
      return answer(r);
    }));
  }
  // Successive requests of `method` get successive answers; the last repeats.
  void On(const std::string& method, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(answers);
  }
  std::vector<core::RpcRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.method);
    return out;
  }

 private:
  std::mutex mu_;  // guards both members
  std::map<std::string, std::vector<Answer>> answers_;
  std::vector<core::RpcRequest> requests_;
};

inline ScriptedControl::Answer Ok(std::string payload, core::Metadata md = {}) {
  return [=](const core::RpcRequest&) { return core::RpcResult::Ok(payload, md); };
}
inline ScriptedControl::Answer Fail(std::string text) {
  return [=](const core::RpcRequest&) { return core::RpcResult::Fail(core::Error(text)); };
}

// The runtime's answer for a plugin that has no instance.
inline ScriptedControl::Answer NotRunning() {
  return [](const core::RpcRequest&) {
    return core::RpcResult::Fail(core::ErrPluginExecutableNotFound());
  };
}

}  // namespace kelmoria::modules::plugin_manager::testing_control

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_TESTING_TESTING_CONTROL_H_
