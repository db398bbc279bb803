// Test helpers of the configuration package: a temporary folder that the
// program-data and program-files variables point into, file helpers, and
// a log handler that keeps records for inspection.
#ifndef KELMORIA_CONFIG_TESTING_TESTING_UTIL_H_
#define KELMORIA_CONFIG_TESTING_TESTING_UTIL_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/record.h"
#include "testsupport/env.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::config::testing {

// A fresh folder with "data" and "files" inside, which ProgramData and
// ProgramFiles name while it lives. Removed at the end. Paths below it are
// in the system's own form ("\\" on Windows), as the package makes them.
class TempRoot {
 public:
  TempRoot() : dir_("kelmoria-config"), root_(dir_.path().string()) {
    std::filesystem::create_directories(*this / "data");
    std::filesystem::create_directories(*this / "files");
    testsupport::SetEnv("ProgramData", *this / "data");
    testsupport::SetEnv("ProgramFiles", *this / "files");
  }
  const std::string& path() const { return root_; }
  std::string operator/(const std::string& rel) const {
#ifdef _WIN32
    std::string native = rel;
    for (char& c : native) {
      if (c == '/') c = '\\';
    }
    return root_ + "\\" + native;
#else
    return root_ + "/" + rel;
#endif
  }

 private:
  testsupport::TempDir dir_;
  std::string root_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline mode_t FileMode(const std::string& path) {
#ifdef _WIN32
  struct _stat64 st;
  if (::_stat64(path.c_str(), &st) != 0) return 0;
#else
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
#endif
  return st.st_mode & 07777;
}

// Names in `dir` that start with `prefix`.
inline std::vector<std::string> ListPrefixed(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

struct Captured : testsupport::LogEntry {
  using LogEntry::LogEntry;

  // The attribute's text form for texts and integers; "" when absent.
  std::string Attr(const std::string& key) const {
    for (const auto& a : attrs) {
      if (a.key != key) continue;
      switch (a.value.kind()) {
        case logging::Value::Kind::kString:
          return a.value.AsString();
        case logging::Value::Kind::kInt64:
          return std::to_string(a.value.AsInt64());
        default:
          return "?";
      }
    }
    return "";
  }
};

// Installed as the process default logger for its lifetime.
class LogCapture : public testsupport::ScopedLogCapture<testsupport::LogRecorder<Captured>> {
 public:
  std::vector<Captured> Take() { return (*this)->Take(); }
};

}  // namespace kelmoria::config::testing

#endif  // KELMORIA_CONFIG_TESTING_TESTING_UTIL_H_
