// JSON-lines files that another process may still be writing, such as the
// records a test plugin appends one document a line, or an agent's JSON log.
#ifndef KELMORIA_TESTSUPPORT_JSON_LINES_H_
#define KELMORIA_TESTSUPPORT_JSON_LINES_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/time_factor.h"

namespace kelmoria::testsupport {

// The complete lines of `path` that parse, in file order. A last line
// without its newline is still being written and is left out.
inline std::vector<nlohmann::json> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<nlohmann::json> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    nlohmann::json line = nlohmann::json::parse(text.substr(start, nl - start), nullptr, false);
    if (!line.is_discarded()) out.push_back(std::move(line));
  }
  return out;
}

// True once `path` holds at least `n` such lines, checked every 10 ms until
// `timeout`.
inline bool WaitForLines(const std::filesystem::path& path, size_t n,
                         std::chrono::milliseconds timeout = Scaled(std::chrono::seconds(30))) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (ReadLines(path).size() >= n) return true;
  }
  return false;
}

}  // namespace kelmoria::testsupport

#endif  // KELMORIA_TESTSUPPORT_JSON_LINES_H_
