// A Zstandard stream read from an open file, one bounded pass: a 1 MiB
// read buffer over the file and a decoder whose window is capped at
// 256 MiB, so memory stays fixed whatever the archive's size. Concatenated
// frames read as one stream. The file descriptor stays the caller's.
// One thread at a time; not copyable.
#ifndef KELMORIA_PACKAGESTORE_KPKG_ZSTD_READER_H_
#define KELMORIA_PACKAGESTORE_KPKG_ZSTD_READER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "packagestore/kpkg/byte_source.h"

struct ZSTD_DCtx_s;

namespace kelmoria::packagestore {

class ZstdReader : public ByteSource {
 public:
  // The decoder's largest accepted window (log2 of 256 MiB).
  static constexpr int kWindowLogMax = 28;
  static constexpr size_t kReadBufferSize = 1 << 20;

  // Fails when the decoder cannot be made or configured.
  static core::Result<std::unique_ptr<ZstdReader>> Create(int fd, std::string path);
  ~ZstdReader() override;
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  // Decoded bytes; 0 once the file ends after a complete frame. A file
  // that ends inside a frame (or holds no frame) is an error.
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  ZstdReader(int fd, std::string path, ZSTD_DCtx_s* dctx);

  int fd_;
  std::string path_;  // for read errors
  ZSTD_DCtx_s* dctx_;
  std::vector<char> in_;
  size_t in_pos_ = 0;
  size_t in_len_ = 0;
  bool file_ended_ = false;
  // The decoder's last hint: 0 right after a frame ended, so the stream
  // may end there; anything else means a frame is still open.
  size_t frame_open_ = 1;
};

}  // namespace kelmoria::packagestore

#endif  // KELMORIA_PACKAGESTORE_KPKG_ZSTD_READER_H_
