// File access of the configuration package: absolute paths, reading, and
// replacing a file through a temporary file beside it.
//
// A replacement is crash-safe and does not follow planted links: the
// temporary file "<target>.tmp.<pid>" is created exclusively without
// following a link (a stale one is removed first only when it is a regular
// file of ours; otherwise a fresh name is picked), written, given its exact
// mode, flushed to disk, renamed over the target, and the folder is flushed
// after the rename. Stateless; thread-safe.
#ifndef KELMORIA_CONFIG_FILE_UTIL_H_
#define KELMORIA_CONFIG_FILE_UTIL_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace kelmoria::config {

// "<op> <path>: <reason>", the reason being the C library's text for `err`
// starting in lower case.
core::Error OsError(std::string_view op, std::string_view path, int err);

// `path` made absolute against the current folder and cleaned of "." and
// ".." parts and trailing separators.
core::Result<std::string> AbsolutePath(std::string_view path);
// What the system joins a folder and a name with.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The folder part of an absolute path.
std::string DirName(std::string_view path);

struct FileStatus {
  bool exists = false;
  mode_t permissions = 0;  // permission bits when it exists
};
// A missing file is no error; any other failure is ("stat <path>: ...").
core::Result<FileStatus> StatFile(const std::string& path);
// "the file could not be opened": what a failure of ReadWholeFile to open
// its file matches, so that callers can tell it from a failed read.
const core::Error& ErrOpenFailed();
// The whole content; fails with ("open <path>: ...", matching
// ErrOpenFailed()) or ("read <path>: ...").
core::Result<std::string> ReadWholeFile(const std::string& path);

// Creates `path` and its missing parents with `mode`.
core::Error MakeDirs(const std::string& path, mode_t mode);

// Creates `path` exclusively (never through a link), writes `data`, sets
// the mode to exactly `mode` whatever the creation mask, and flushes it to
// disk. The first failure is returned; a partly written file stays for the
// caller to remove.
core::Error WriteFileWithExactMode(const std::string& path, std::string_view data, mode_t mode);
// The same; `*created` tells whether the file was made here, so that a
// caller removes its own partial file and never one that took the name.
core::Error WriteFileWithExactMode(const std::string& path, std::string_view data, mode_t mode,
                                   bool* created);

// Writes `data` into a new temporary file beside `target` (see above).
// Returns the temporary file's path; on failure nothing is left behind.
core::Result<std::string> WriteTempFile(const std::string& target, std::string_view data,
                                        mode_t mode);

// Removes the temporary files "<target>.tmp.<pid>" and
// "<target>.tmp.<pid>.<suffix>" that writers whose process no longer runs
// left behind (killed between the write and the rename). Only plain files
// of this user are removed (POSIX); a name that fails to parse, a link or a
// live writer's file stays. For a writer holding the target's lock, so
// that no writer of it is between its write and its rename.
void RemoveStaleTempFiles(const std::string& target);

// Removes the file `path` names, when it can; for clean-ups whose failure
// changes nothing.
void RemoveFile(const std::string& path);

// Flushes the folder entry list to disk (nothing to do on Windows, where
// platform::RenameOver is durable by itself).
core::Error SyncDir(const std::string& dir);

// The file that `path` names once every symbolic link in its last part is
// followed (a relative link target counts from the link's folder), so that
// a replacement lands on the target and the link stays. A path that cannot
// be examined, or a link whose target is missing, ends the walk there.
// Fails only on a loop of links ("resolve <path>: ...").
core::Result<std::string> FollowLinks(const std::string& path);

}  // namespace kelmoria::config

#endif  // KELMORIA_CONFIG_FILE_UTIL_H_
