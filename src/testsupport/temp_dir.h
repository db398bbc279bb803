// A fresh folder under the temporary directory, removed with everything in
// it when the object goes. One test thread owns it; not copyable.
#ifndef KELMORIA_TESTSUPPORT_TEMP_DIR_H_
#define KELMORIA_TESTSUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace kelmoria::testsupport {

class TempDir {
 public:
  // The folder is named `prefix`, a dash and six random characters. Throws
  // std::system_error when it cannot be made, which fails the test.
  explicit TempDir(std::string_view prefix = "kelmoria-test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / std::string(prefix)).string() + "-XXXXXX";
#ifdef _WIN32
    MakeUnique(tmpl);
#else
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
#endif
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The text path of `rel` inside the folder.
  std::string Sub(const std::string& rel) const { return (path_ / rel).string(); }
  std::string operator/(const std::string& rel) const { return Sub(rel); }

 private:
#ifdef _WIN32
  // Windows has no mkdtemp: draw the six characters until a new folder is made.
  static void MakeUnique(std::string& tmpl) {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      for (size_t i = tmpl.size() - 6; i < tmpl.size(); ++i) tmpl[i] = kChars[rd() % kChars.size()];
      std::error_code ec;
      if (std::filesystem::create_directory(tmpl, ec)) return;
      if (ec) throw std::system_error(ec, "create_directory " + tmpl);
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            "create_directory " + tmpl);
  }
#endif

  std::filesystem::path path_;
};

}  // namespace kelmoria::testsupport

#endif  // KELMORIA_TESTSUPPORT_TEMP_DIR_H_
