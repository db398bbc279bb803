// The steps of a file replacement that survives a crash, and the writers'
// lock, in one form for both builds:
//
//   write "<target>.tmp..." -> SyncFile -> close -> RenameOver -> SyncFolder
//
// A reader then sees the old file or the new one, never a mix, and after
// SyncFolder the new one survives a power cut. POSIX: fsync, rename(2) and
// an fsync of the folder. Windows: FlushFileBuffers, then
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), which
// returns only once the rename is on disk, so SyncFolder has nothing left
// to do there.
//
// WriterLock serialises read-modify-write cycles of one file between
// processes: an exclusive lock on "<target>.lock" (flock, LockFileEx),
// held while the object lives and released by the system if the process
// dies. Free functions are thread-safe; a WriterLock belongs to one owner.
#ifndef KELMORIA_PLATFORM_DURABLE_FILE_H_
#define KELMORIA_PLATFORM_DURABLE_FILE_H_

#include <string>

#include "core/error.h"

namespace kelmoria::platform {

// Creates `path` for writing and returns its C runtime descriptor; fails
// when any entry of that name exists, a link or junction included, so a
// planted link is never written through. `owner_only`: nobody but the owner
// (and, on Windows, SYSTEM and the Administrators) may open it: mode 0600 on
// POSIX (the caller sets another mode afterwards when it wants one), a
// protected access list on Windows; otherwise the folder's inherited access
// applies on Windows. "open <path>: <reason>"; *taken tells that the name
// existed (the file is then not ours).
core::Result<int> CreateNewFile(const std::string& path, bool owner_only, bool* taken);

// Creates the folder `path` (its parent exists) closed to others: mode
// `posix_mode` on POSIX; on Windows the access list an `owner_only` file
// gets, handed down to what is made inside. An entry that exists already
// is left as it is. "create folder <path>: <reason>".
core::Error CreatePrivateFolder(const std::string& path, unsigned posix_mode);

// Closes the existing folder `path` to others: on POSIX its mode becomes
// `posix_mode` when it grants more; on Windows it gets the access list of
// CreatePrivateFolder in place of what it had or inherited. "restrict
// folder <path>: <reason>".
core::Error RestrictFolder(const std::string& path, unsigned posix_mode);

// Opens `path` for appending, created (0644 on POSIX) when missing, and
// returns its C runtime descriptor; a link or junction at the name is
// refused, never written through. "open <path>: <reason>".
core::Result<int> OpenForAppend(const std::string& path);

// Flushes the data of the open file `fd` (a C runtime descriptor on both
// builds) to disk. "sync <path>: <reason>"; `path` only names it in errors.
core::Error SyncFile(int fd, const std::string& path);

// Renames `from` over `to`, replacing `to` in one step when it exists.
// "rename <from> <to>: <reason>".
core::Error RenameOver(const std::string& from, const std::string& to);

// Makes a rename inside `folder` durable. "sync <folder>: <reason>" (or
// "open ..."); nothing to do on Windows.
core::Error SyncFolder(const std::string& folder);

// "the lock is held by another holder": what TryAcquire fails with when
// the lock is taken.
const core::Error& ErrLockHeld();

// An exclusive advisory lock on "<target>.lock" beside `target`, never
// removed (removing it would let two writers lock different files). Writers
// of one file hold it for their whole read-modify-write; readers never take
// it. Released when the object goes away.
class WriterLock {
 public:
  // Blocks until the lock on "<target>.lock" is ours (the file is created,
  // owner-only, when missing). "open <target>.lock: ..." or "lock ...".
  static core::Result<WriterLock> Acquire(const std::string& target);
  // As Acquire, but returns at once: while another holder (in this process
  // or any other) has the lock, fails with an error matching ErrLockHeld().
  static core::Result<WriterLock> TryAcquire(const std::string& target);

  WriterLock(WriterLock&& other) noexcept;
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

 private:
  explicit WriterLock(int fd) : fd_(fd) {}
  int fd_ = -1;  // the lock file, open for as long as the lock is held
};

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_DURABLE_FILE_H_
