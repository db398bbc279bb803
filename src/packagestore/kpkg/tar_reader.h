// A reader of tar archives in the ustar and pax forms (with the GNU long
// name as well), pulling from a ByteSource in one pass.
//
// Next() yields logical entries: a pax extended header ("x") and a GNU
// long name ("L") are merged into the entry that follows them and never
// show; a pax global header ("g") is yielded as an entry of its own with
// its records. Every special header's content is capped at 1 MiB before it
// is read; over the whole archive, the special headers (pax "x" and "g",
// GNU "L" and "K") are counted and their sizes and pax records summed, so
// a flood of them fails instead of growing memory or running on. Links and
// devices are yielded like any entry; deciding what to do with them is the
// caller's.
//
// One thread at a time; not copyable. The source must outlive the reader.
#ifndef KELMORIA_PACKAGESTORE_KPKG_TAR_READER_H_
#define KELMORIA_PACKAGESTORE_KPKG_TAR_READER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "packagestore/kpkg/byte_source.h"

namespace kelmoria::packagestore {

struct TarEntry {
  // The type byte; the old regular-file type (NUL) is reported as '5'
  // when the name ends in "/" and as '0' otherwise.
  char type = '0';
  // As stored: the pax "path", a GNU long name, or ustar prefix "/" name.
  std::string name;
  std::string linkname;
  // Declared size (the pax "size" record wins over the header field).
  int64_t size = 0;
  uint32_t mode = 0;
  // Global records for a "g" entry; the merged extended records otherwise.
  std::map<std::string, std::string> records;
};

class TarReader {
 public:
  static constexpr size_t kBlockSize = 512;
  static constexpr int64_t kMaxSpecialHeaderSize = 1 << 20;
  // Caps over the whole archive, far above what an honest writer needs for
  // a package's hundred entries.
  static constexpr int kMaxSpecialHeaders = 512;
  static constexpr int64_t kMaxSpecialHeaderBytes = int64_t{4} << 20;
  static constexpr int64_t kMaxPaxRecords = 4096;

  explicit TarReader(ByteSource* source) : source_(source) {}
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry, skipping what is left of the current one; nullopt at
  // the end of the archive (two zero blocks, or the stream ending on a
  // block boundary).
  core::Result<std::optional<TarEntry>> Next();

  // Content of the current entry; 0 at its end. Links, devices, folders
  // and fifos carry no content whatever their declared size.
  core::Result<size_t> Read(char* buf, size_t n);

 private:
  // Reads exactly `n` bytes; `*at_end` (when given) is set instead of an
  // error when the stream ends before the first byte.
  core::Error ReadFull(char* buf, size_t n, bool* at_end);
  core::Error Skip(int64_t n);
  // Counts one special header of `size` content bytes against the
  // archive's caps, then reads its content.
  core::Result<std::string> ReadSpecial(int64_t size, char type);
  core::Error ParseRecords(std::string_view data, std::map<std::string, std::string>* out,
                           bool erase_empty);

  ByteSource* source_;
  int64_t remaining_ = 0;  // content bytes of the current entry not yet read
  int64_t padding_ = 0;    // zero bytes after that content up to the block end
  bool ended_ = false;
  int special_headers_ = 0;    // special headers seen so far
  int64_t special_bytes_ = 0;  // their declared content sizes, summed
  int64_t pax_records_ = 0;    // pax records parsed so far
};

}  // namespace kelmoria::packagestore

#endif  // KELMORIA_PACKAGESTORE_KPKG_TAR_READER_H_
