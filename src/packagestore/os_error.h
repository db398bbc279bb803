// File helpers of the package store: errors in the "<op> <path>: <reason>"
// form (a missing entry matching ErrNotExist()), and whole-file reads and
// writes that never follow a link planted at the written name. Stateless.
#ifndef KELMORIA_PACKAGESTORE_OS_ERROR_H_
#define KELMORIA_PACKAGESTORE_OS_ERROR_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelmoria::packagestore {

// "<op> <path>: <the C library's text for err, in lower case>"; matches
// ErrNotExist() when err is ENOENT.
core::Error OsError(std::string_view op, std::string_view path, int err);

// The whole file; "open ...", "read ..." or "read <path>: file too large"
// past `max_bytes`.
core::Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes = 1 << 20);

// Replaces the file's content (created with `mode` when new). A link at
// `path` is removed first, never written through.
core::Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode);

// True when an entry of that name exists, without following a link (a
// link whose target is gone still exists).
bool EntryExists(const std::string& path);

#ifdef _WIN32
// The UTF-16 form of a UTF-8 path, for the wide calls.
std::wstring WidePath(std::string_view utf8);
// The errno value closest to a Windows error, so that messages and
// ErrNotExist() read as on POSIX.
int ErrnoOf(unsigned long windows_error);
#endif

// Creates the folder and its missing parents with `mode` (before the
// umask); an existing folder is fine. "mkdir <path>: <reason>". On Windows
// a mode that grants others nothing gives each new folder the owner-only
// access list (platform::CreatePrivateFolder, whose error it returns);
// other modes leave them the access their parent hands down.
core::Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace kelmoria::packagestore

#endif  // KELMORIA_PACKAGESTORE_OS_ERROR_H_
