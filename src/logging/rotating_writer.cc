/*
 * Writes go to one open file under mu_, while tidying of rotated files runs on a separate thread
 * under mill_mu_. Write opens the file on demand, and both it and OpenLocked hand a file that
 * would grow past the limit to RotateLocked, which renames it and starts an empty one. Opening and
 * rotating both end in RequestMaintenance, which only raises a counter that MaintenanceLoop
 * compares with the rounds already served. Maintain then works from the directory listing alone:
 * the time parsed back from each file name decides order, age and removal, so files from earlier
 * runs are handled like new ones.
 */
#include "logging/rotating_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/civil_time.h"
#include "core/open_flags.h"
#include "core/thread_name.h"

namespace kelmoria::logging {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultMaxSize = int64_t{100} << 20;
constexpr std::string_view kGz = ".gz";

struct NameParts {
  fs::path dir;
  std::string stem;  // "agent"
  std::string ext;   // ".log"
};

NameParts SplitName(const std::string& path) {
  fs::path p(path);
  return NameParts{p.parent_path(), p.stem().string(), p.extension().string()};
}

// "2025-03-01T10-15-30.123" in UTC.
std::string FormatRotationTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Both the floor and the adjusted division round towards the past, so the milliseconds stay in 0
  // to 999 even before 1970: ms = -1 gives secs = (-1 - 999) / 1000 = -1 and millis = -1 + 1000 =
  // 999.
  auto ms = floor<milliseconds>(t).time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm = core::UtcTm(secs);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// Reverses FormatRotationTime and leaves *out untouched on failure. Maintain relies on it to tell
// rotated files from others that merely share the prefix and extension.
bool ParseRotationTime(std::string_view text, std::chrono::system_clock::time_point* out) {
  if (text.size() != 23) return false;
  std::tm tm{};
  int millis = 0;
  char tail = 0;
  std::string s(text);
  // The final %c must find nothing: seven conversions mean the text ended right after the
  // milliseconds, while eight mean that something followed them.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis, &tail) != 7) {
    return false;
  }
  // std::tm counts years from 1900 and months from 0, so 2025-03 becomes 125 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t secs = core::TimeFromUtcTm(tm);
  *out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(millis);
  return true;
}

// One rotation, whichever forms of it are on disk. Keeping the plain and the compressed file in
// one entry makes them count once towards max_files.
struct Backup {
  fs::path plain;  // the rotated name without ".gz"
  std::chrono::system_clock::time_point time;
  bool has_plain = false;
  bool has_gz = false;
};

// Compresses src into a temporary file, renames that to dst and then deletes src. Because dst
// appears only by the rename, a ".gz" under its final name is a finished one, which is what lets
// Maintain drop the plain file when it sees both. On an error src stays in place and the temporary
// file is removed.
core::Error GzipFile(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.string().c_str(), O_RDONLY | core::kOpenPrivate);
  if (in < 0) return core::Errorf("failed to open {}: {}", src.string(), std::strerror(errno));
  fs::path tmp = dst;
  tmp += ".tmp";
  // O_TRUNC clears a temporary file left by an interrupted run. Its name ends in ".gz.tmp", which
  // Maintain does not take for a rotated file.
  int out = ::open(tmp.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC | core::kOpenPrivate, 0640);
  if (out < 0) {
    ::close(in);
    return core::Errorf("failed to create {}: {}", tmp.string(), std::strerror(errno));
  }
  // On success gz owns the descriptor and gzclose closes it; on failure it is still ours to close.
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return core::Errorf("failed to start compression of {}", src.string());
  }
  core::Error err;
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = core::Errorf("failed to read {}: {}", src.string(), std::strerror(errno));
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      err = core::Errorf("failed to compress {}", src.string());
      break;
    }
  }
  ::close(in);
  // gzclose writes out what zlib still buffers, so a full disk may show up only here. It runs
  // after a failed loop too, to free the stream, and then the earlier error is the one kept.
  if (gzclose(gz) != Z_OK && !err) err = core::Errorf("failed to finish {}", tmp.string());
  std::error_code ec;
  if (!err) {
    fs::rename(tmp, dst, ec);
    if (ec) err = core::Errorf("failed to rename {}: {}", tmp.string(), ec.message());
  }
  if (err) {
    fs::remove(tmp, ec);
    return err;
  }
  // The result is ignored: if src survives, the next maintenance round finds both forms and
  // deletes the plain one.
  fs::remove(src, ec);
  return core::Error();
}

int OpenLogFile(const std::string& path, int extra_flags) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | core::kOpenPrivate | extra_flags,
                0640);
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions opts)
    : opts_(std::move(opts)),
      path_(opts_.path),
      max_size_(opts_.max_size_bytes > 0 ? opts_.max_size_bytes : kDefaultMaxSize),
      clock_(opts_.clock ? *opts_.clock : core::RealClock()),
      mill_(core::StartNamedThread("log-rotate",
                                   [this](std::stop_token stop) { MaintenanceLoop(stop); })) {}

// The thread uses the writer's fields, so it must have ended before they go away; joining waits
// out a round in progress. fd_ is read here without mu_, so no other thread may still be calling
// the writer.
RotatingFileWriter::~RotatingFileWriter() {
  mill_.request_stop();
  mill_cv_.NotifyAll();
  if (mill_.joinable()) mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

core::Error RotatingFileWriter::Write(std::string_view data) {
  core::MutexLock lock(mu_);
  if (fd_ < 0) {
    if (core::Error err = OpenLocked(data.size())) return err;
  }
  // An empty file is not rotated, which is how an oversized line gets written at all. Reaching the
  // limit exactly is allowed: with a limit of 70, 40 + 30 stays in the file and 60 + 30 rotates
  // first.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > max_size_) {
    if (core::Error err = RotateLocked()) return err;
  }
  // write may take only part of the data, so the loop goes on with the rest. size_ grows by what
  // was really written, and so stays right if a later part fails.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Errorf("write {}: {}", path_, std::strerror(errno));
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Error();
}

core::Error RotatingFileWriter::Open() {
  core::MutexLock lock(mu_);
  if (fd_ >= 0) return core::Error();
  return OpenLocked(0);
}

// Expects mu_ held and fd_ negative. incoming is the size of the write about to follow, or 0 from
// Open. A failure before the file is open leaves fd_ at -1, so the next write comes back here.
core::Error RotatingFileWriter::OpenLocked(size_t incoming) {
  // No stand-in file in a shared folder such as the temporary one, where
  // another user could have made it first and read every line.
  if (path_.empty()) return core::Error("log file path is empty");
  std::error_code ec;
  fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) {
      return core::Errorf("failed to create log directory {} for {}: {}", dir.string(), path_,
                          ec.message());
    }
  }
  int fd = OpenLogFile(path_, 0);
  if (fd < 0) return core::Errorf("failed to open log file {}: {}", path_, std::strerror(errno));
  struct stat st {};
  fd_ = fd;
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  // A file left nearly full by an earlier run is rotated before the new data goes in. fd_ is
  // already set because RotateLocked closes it, and RotateLocked makes its own maintenance
  // request.
  if (size_ > 0 && size_ + static_cast<int64_t>(incoming) > max_size_) return RotateLocked();
  // Leftovers of an earlier run are trimmed and compressed too.
  RequestMaintenance();
  return core::Error();
}

// Expects mu_ held. On success fd_ is a fresh file and size_ is 0. If the new file cannot be
// opened, fd_ stays -1 and the next write starts again from OpenLocked.
core::Error RotatingFileWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  NameParts parts = SplitName(path_);
  auto t = clock_.Now();
  fs::path backup;
  // Two rotations within one millisecond would share a name and the
  // second rename would replace the first file: move on to a free name.
  for (int i = 0; i < 1000; ++i) {
    backup = parts.dir / (parts.stem + "-" + FormatRotationTime(t) + parts.ext);
    std::error_code ec;
    fs::path gz = backup;
    gz += kGz;
    // The ".gz" name is checked as well, since the earlier rotation may already have been
    // compressed and its plain name freed.
    if (!fs::exists(backup, ec) && !fs::exists(gz, ec)) break;
    t += std::chrono::milliseconds(1);
  }
  std::error_code renamed;
  fs::rename(path_, backup, renamed);
  // A missing file means that something else removed or moved it; there is nothing to keep, so a
  // new one is simply started.
  if (renamed && renamed != std::errc::no_such_file_or_directory) {
    // Keep logging into the old file rather than losing lines.
    int fd = OpenLogFile(path_, 0);
    // size_ keeps its old value, so the next write that does not fit tries the rotation again.
    if (fd >= 0) fd_ = fd;
    return core::Errorf("failed to rotate log file {}: {}", path_, renamed.message());
  }
  // Truncating keeps size_ = 0 true even if the path was created again after the rename.
  int fd = OpenLogFile(path_, O_TRUNC);
  if (fd < 0) return core::Errorf("failed to open log file {}: {}", path_, std::strerror(errno));
  fd_ = fd;
  size_ = 0;
  RequestMaintenance();
  return core::Error();
}

void RotatingFileWriter::RequestMaintenance() {
  {
    core::MutexLock lock(mill_mu_);
    ++requested_;
  }
  mill_cv_.NotifyAll();
}

// The target is fixed on entry, so rotations that come later do not prolong the wait.
void RotatingFileWriter::WaitForMaintenance() {
  core::MutexLock lock(mill_mu_);
  uint64_t target = requested_;
  mill_cv_.Wait(lock, [&] {
    mill_mu_.AssertHeld();
    return done_ >= target;
  });
}

void RotatingFileWriter::MaintenanceLoop(std::stop_token stop) {
  while (true) {
    uint64_t round;
    {
      core::MutexLock lock(mill_mu_);
      if (!mill_cv_.Wait(lock, stop, [&] {
            mill_mu_.AssertHeld();
            return requested_ > done_;
          }))
        return;
      // The count is taken before the work starts. One round serves all requests up to it, and a
      // later one gets another round: if requested_ goes from 3 to 4 during Maintain, done_
      // becomes 3 and the loop runs again.
      round = requested_;
    }
    // No lock is held here, so writes and rotations go on during slow compression.
    Maintain();
    {
      core::MutexLock lock(mill_mu_);
      done_ = round;
    }
    mill_cv_.NotifyAll();
  }
}

// Called only from the maintenance thread, so rounds do not overlap.
void RotatingFileWriter::Maintain() {
  if (opts_.max_files <= 0 && opts_.max_age.count() <= 0 && !opts_.compress) return;
  NameParts parts = SplitName(path_);
  std::string prefix = parts.stem + "-";
  std::vector<Backup> backups;
  std::error_code ec;
  fs::path dir = parts.dir.empty() ? fs::path(".") : parts.dir;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    bool gz = name.size() > kGz.size() && name.ends_with(kGz);
    std::string plain = gz ? name.substr(0, name.size() - kGz.size()) : name;
    // For agent.log, "agent-2025-03-01T10-15-30.123.log.gz" loses ".gz", then the prefix "agent-"
    // and the extension ".log", leaving the time to parse. The live file has no "-" after the stem
    // and is passed over.
    if (!plain.starts_with(prefix) || !plain.ends_with(parts.ext)) continue;
    // In a short name the prefix and the extension can overlap; without this check the unsigned
    // subtraction below would wrap.
    if (plain.size() < prefix.size() + parts.ext.size()) continue;
    std::string_view middle(plain);
    middle = middle.substr(prefix.size(), middle.size() - prefix.size() - parts.ext.size());
    std::chrono::system_clock::time_point t;
    if (!ParseRotationTime(middle, &t)) continue;
    fs::path plain_path = dir / plain;
    auto it = std::find_if(backups.begin(), backups.end(),
                           [&](const Backup& b) { return b.plain == plain_path; });
    if (it == backups.end()) {
      backups.push_back(Backup{plain_path, t});
      it = backups.end() - 1;
    }
    (gz ? it->has_gz : it->has_plain) = true;
  }
  // Newest first, so an entry's index is the number of newer rotations. The name settles ties, to
  // keep the order fixed.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.plain > b.plain;
  });
  // Tries both forms; removing a file that does not exist is not an error.
  auto remove = [&](const Backup& b) {
    fs::path gz = b.plain;
    gz += kGz;
    fs::remove(b.plain, ec);
    fs::remove(gz, ec);
  };
  std::vector<Backup> kept;
  auto cutoff = clock_.Now() - opts_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    // With max_files = 2, indexes 0 and 1 stay and the rest go. The live file is not counted.
    bool too_many = opts_.max_files > 0 && static_cast<int64_t>(i) >= opts_.max_files;
    bool too_old = opts_.max_age.count() > 0 && b.time < cutoff;
    if (too_many || too_old) {
      remove(b);
    } else {
      kept.push_back(b);
    }
  }
  // Compression comes after the removals, so no time is spent on files about to be deleted.
  if (!opts_.compress) return;
  for (const Backup& b : kept) {
    if (!b.has_plain) continue;
    fs::path gz = b.plain;
    gz += kGz;
    if (b.has_gz) {
      // An earlier compression finished its file but not the removal.
      fs::remove(b.plain, ec);
      continue;
    }
    // A failure leaves the plain file for the next round; nothing else
    // can be done from inside the log writer.
    (void)GzipFile(b.plain, gz);
  }
}

}  // namespace kelmoria::logging
