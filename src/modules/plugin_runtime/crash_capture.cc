/*
 * Diverts a plugin's crash output from the log into a dump file. Consume is the entry point: a
 * line that looks like a crash makes Open prepare the folder, prune old dumps and create a file,
 * and Append then takes lines until a JSON log line or a call to Finish closes the file and
 * announces it. A non-null file_ means a dump is open; the path, reason and counters belong to
 * that dump. Once Fail has run, no later line starts another.
 */
#include "modules/plugin_runtime/crash_capture.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/civil_time.h"
#include "modules/plugin_runtime/plugin_log_line.h"
#include "platform/durable_file.h"

namespace kelmoria::modules::plugin_runtime {
namespace fs = std::filesystem;
namespace {

// IsCrashDumpName has to accept every character here, or PruneOld would pass over the dumps that
// Open writes.
constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandomLength = 10;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

core::Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return core::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// A folder we may write dumps into: a real folder (no link), ours, and
// closed to others. On Windows: a real folder, neither a link nor a
// junction (its access list is set where it is made and restricted).
core::Error CheckOwnedFolder(const std::string& path) {
#ifdef _WIN32
  const DWORD attrs = ::GetFileAttributesW(fs::path(path).wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return core::Errorf("stat {}: Windows error {}", path, ::GetLastError());
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    return core::Errorf("crash dump folder {} is a link", path);
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return core::Errorf("crash dump folder {} is not a folder", path);
  }
  return core::Error();
#else
  struct stat st;
  // lstat describes the entry itself; stat would follow a link and report its target, so the link
  // test below could never match.
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  if (S_ISLNK(st.st_mode)) return core::Errorf("crash dump folder {} is a link", path);
  if (!S_ISDIR(st.st_mode)) return core::Errorf("crash dump folder {} is not a folder", path);
  if (st.st_uid != ::geteuid())
    return core::Errorf("crash dump folder {} is not owned by the agent", path);
  return core::Error();
#endif
}

}  // namespace

// Works byte by byte, so a separator cannot add a path level ("a/b" gives "a_b") and a two-byte
// UTF-8 letter becomes two underscores.
std::string SanitizeFileComponent(std::string_view name) {
  if (name.empty()) return "plugin";
  std::string out(name);
  for (char& c : out) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '.' ||
              c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

bool IsCrashDumpName(std::string_view file, std::string_view plugin_name) {
  const std::string prefix = SanitizeFileComponent(plugin_name) + "-";
  if (!file.starts_with(prefix) || !file.ends_with(".dump")) return false;
  // The prefix ends in "-", which does not occur in ".dump", so the two cannot overlap and the
  // length cannot wrap below zero. For plugin "foo", the file "foo-bar-20261214T150405Z-x1.dump"
  // leaves "bar-20261214T...", whose index 8 is "1" instead of "T", so it is rejected.
  std::string_view rest = file.substr(prefix.size(), file.size() - prefix.size() - 5);
  // 20261214T150405Z-<random>
  if (rest.size() < 18 || rest[8] != 'T' || rest[15] != 'Z' || rest[16] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
    if (!IsDigit(rest[i])) return false;
  }
  std::string_view random = rest.substr(17);
  return !random.empty() && std::all_of(random.begin(), random.end(), [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

CrashCapture::CrashCapture(Options options, logging::Logger runtime_logger)
    : options_(std::move(options)), runtime_logger_(std::move(runtime_logger)) {}

CrashCapture::~CrashCapture() {
  if (file_) std::fclose(file_);
}

bool CrashCapture::Consume(std::string_view line) {
  if (!file_) {
    if (failed_ || !LooksLikeCrashDump(line) || IsJsonLogLine(line)) return false;
    if (!Open(line)) return false;
    Append(line);
    return true;
  }
  // Only a JSON line is tested for here: once a dump is open, other lines go in whether or not
  // they look like a crash.
  if (IsJsonLogLine(line)) {
    Finish();
    return false;
  }
  Append(line);
  return true;
}

core::Error CrashCapture::PrepareFolder() {
  const fs::path dir = fs::path(options_.folder.path).lexically_normal();
  const fs::path root = fs::path(options_.folder.trusted_root).lexically_normal();
  fs::path rel = root.empty() ? fs::path() : dir.lexically_relative(root);
  // The comparison is purely lexical and resolves no links. A folder outside the root gives a path
  // starting with "..": root /var/a and folder /var/b give "../b".
  if (rel.empty() || *rel.begin() == "..") {
    // No trusted root above the folder: create it as a whole; only the
    // folder itself is checked.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::Errorf("create folder {}: {}", dir.string(), ec.message());
    if (core::Error err = CheckOwnedFolder(dir.string())) return err;
  } else {
    // From the trusted root down, every folder is made owner-only when
    // missing and checked when present: in a shared temporary folder
    // anyone could have planted it, or a link in its place.
    fs::path current = root;
    for (const auto& part : rel) {
      current /= part;
      if (core::Error err = platform::CreatePrivateFolder(current.string(), 0700)) return err;
      if (core::Error err = CheckOwnedFolder(current.string())) return err;
    }
  }
  return platform::RestrictFolder(dir.string(), 0700);
}

bool CrashCapture::Open(std::string_view reason) {
  if (core::Error err = PrepareFolder()) {
    Fail(err);
    return false;
  }
  // Runs before the new file exists, so that the new dump is not among the candidates and room is
  // made for it.
  PruneOld();
  std::time_t t = std::chrono::system_clock::to_time_t(options_.clock->Now());
  const std::tm tm = core::UtcTm(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = SanitizeFileComponent(options_.plugin_name) + "-" + stamp + "-";
  core::Result<int> fd = core::Unexpected(core::Error("no name tried"));
  std::string path;
  // Only a name already taken is worth another random part; any other error ends the loop at once.
  // The placeholder error in fd lets the first round run.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    std::string random;
    for (size_t i = 0; i < kRandomLength; ++i)
      random += kRandomAlphabet[options_.random->Uniform(kRandomAlphabet.size())];
    path = (fs::path(options_.folder.path) / (base + random + ".dump")).string();
    // A new file only, never through a link planted at the name.
    bool taken = false;
    fd = platform::CreateNewFile(path, /*owner_only=*/true, &taken);
    if (!fd && !taken) break;
  }
  if (!fd) {
    Fail(core::Wrap(fd.error(), "create crash dump"));
    return false;
  }
  // On success the stream owns the descriptor and fclose closes both; on failure it is still ours
  // to close, with errno saved first because close may change it.
  file_ = ::fdopen(*fd, "wb");
  if (!file_) {
    int err = errno;
    ::close(*fd);
    Fail(ErrnoError("open crash dump", path, err));
    return false;
  }
  path_ = path;
  reason_ = std::string(reason);
  lines_ = 0;
  written_ = 0;
  truncated_ = false;
  return true;
}

void CrashCapture::Append(std::string_view line) {
  // Counted before the truncation test, so dump_lines also includes lines that were dropped.
  ++lines_;
  if (truncated_) return;
  // The extra 1 is the newline. With a cap of 100 and 90 bytes written, a line of 9 still fits
  // exactly, while one of 10 would reach 101 and cuts the dump. From then on even shorter lines
  // are dropped, which keeps the dump a gapless beginning of the output.
  if (written_ + line.size() + 1 > options_.max_bytes) {
    truncated_ = true;
    std::fputs(kCrashDumpTruncatedMarker, file_);
    std::fputc('\n', file_);
    return;
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
      std::fputc('\n', file_) == EOF) {
    truncated_ = true;
    runtime_logger_.Debug("crash dump write error", {{"plugin_id", options_.plugin_id},
                                                     {"error", std::string(std::strerror(errno))}});
    return;
  }
  written_ += line.size() + 1;
}

void CrashCapture::Finish() {
  if (!file_) return;
  // Writes are buffered, so a full disk may show up only here. The stream is gone even when fclose
  // fails, hence the pointer is cleared either way.
  if (std::fclose(file_) != 0) {
    runtime_logger_.Debug(
        "crash dump file close error",
        {{"plugin_id", options_.plugin_id}, {"error", std::string(std::strerror(errno))}});
  }
  file_ = nullptr;
  std::vector<logging::Attr> attrs = {{"component", options_.plugin_name},
                                      {"plugin_id", options_.plugin_id},
                                      {"dump_path", path_},
                                      {"dump_lines", lines_},
                                      {"crash_dump", true}};
  if (truncated_) attrs.push_back({"dump_truncated", true});
  logging::DefaultLogger().Log(logging::kLevelError, "plugin crashed", std::move(attrs));
  runtime_logger_.Debug("plugin crash reason",
                        {{"plugin_id", options_.plugin_id}, {"reason", reason_}});
  path_.clear();
  reason_.clear();
  lines_ = 0;
  written_ = 0;
  truncated_ = false;
}

void CrashCapture::Fail(const core::Error& err) {
  failed_ = true;
  logging::DefaultLogger().Log(logging::kLevelError, "plugin crashed, dump capture failed",
                               {{"component", options_.plugin_name},
                                {"plugin_id", options_.plugin_id},
                                {"crash_dump", true}});
  runtime_logger_.Debug(
      "crash dump capture error details",
      {{"plugin_id", options_.plugin_id}, {"dir", options_.folder.path}, logging::Err(err)});
}

void CrashCapture::PruneOld() {
  std::error_code ec;
  fs::directory_iterator it(options_.folder.path, ec);
  if (ec) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (const auto& entry : it) {
    // is_directory follows links, so a link to a regular file needs the second test to be skipped.
    if (entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    if (!IsCrashDumpName(entry.path().filename().string(), options_.plugin_name)) continue;
    auto mod = entry.last_write_time(ec);
    if (ec) continue;
    found.emplace_back(mod, entry.path());
  }
  if (found.size() < options_.keep) return;
  std::sort(found.begin(), found.end());
  // One more than the surplus goes, leaving room for the dump about to be created: with keep at 5
  // and 7 found, the 3 oldest are removed and the new one makes 5 again.
  const size_t remove = found.size() - options_.keep + 1;
  for (size_t i = 0; i < remove; ++i) {
    // remove returns false without an error when the file is already gone, for example pruned by
    // another instance; that is not logged.
    if (!fs::remove(found[i].second, ec) && ec) {
      runtime_logger_.Debug("crash dump prune error",
                            {{"path", found[i].second.string()}, {"error", ec.message()}});
    }
  }
}

}  // namespace kelmoria::modules::plugin_runtime
