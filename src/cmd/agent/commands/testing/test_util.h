// Small helpers of the command tests: a temporary folder, environment
// variables set for one test, whole-file reads and writes, and an
// in-process run of the command line with captured streams.
#ifndef KELMORIA_CMD_AGENT_COMMANDS_TESTING_TEST_UTIL_H_
#define KELMORIA_CMD_AGENT_COMMANDS_TESTING_TEST_UTIL_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/agent/commands/command_line.h"
#include "testsupport/env.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::commands::testing {

using testsupport::TempDir;

// Sets variables for the lifetime of the object and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        testsupport::SetEnv(name, *old);
      } else {
        testsupport::UnsetEnv(name);
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    testsupport::SetEnv(name, value);
  }
  void Unset(const std::string& name) {
    Remember(name);
    testsupport::UnsetEnv(name);
  }

 private:
  void Remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* old = ::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the command line in this process with `args` after the program
// name.
inline RunResult RunIn(CommandLineOptions options, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"kelmoria-agent"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::ostringstream out;
  std::ostringstream err;
  options.out = &out;
  options.err = &err;
  RunResult result;
  result.code = RunCommandLine(static_cast<int>(words.size()), argv.data(), options);
  result.out = out.str();
  result.err = err.str();
  return result;
}

}  // namespace kelmoria::commands::testing

#endif  // KELMORIA_CMD_AGENT_COMMANDS_TESTING_TEST_UTIL_H_
