#include "packagestore/kpkg/zstd_reader.h"

#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <utility>

#include "packagestore/os_error.h"

namespace kelmoria::packagestore {
namespace {

core::Error ZstdError(size_t code) { return core::Errorf("zstd: {}", ZSTD_getErrorName(code)); }

}  // namespace

// libzstd's streaming decoder is single-threaded and allocates only its
// window and one block, which is already the low-memory form; the window
// cap is what bounds it.
core::Result<std::unique_ptr<ZstdReader>> ZstdReader::Create(int fd, std::string path) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return core::Unexpected(core::Error("zstd: cannot allocate decoder"));
  size_t rc = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kWindowLogMax);
  if (ZSTD_isError(rc)) {
    ZSTD_freeDCtx(dctx);
    return core::Unexpected(ZstdError(rc));
  }
  return std::unique_ptr<ZstdReader>(new ZstdReader(fd, std::move(path), dctx));
}

ZstdReader::ZstdReader(int fd, std::string path, ZSTD_DCtx_s* dctx)
    : fd_(fd), path_(std::move(path)), dctx_(dctx), in_(kReadBufferSize) {}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(dctx_); }

core::Result<size_t> ZstdReader::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  while (true) {
    if (in_pos_ == in_len_ && !file_ended_) {
      ssize_t got = ::read(fd_, in_.data(), in_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return core::Unexpected(OsError("read", path_, errno));
      }
      in_pos_ = 0;
      in_len_ = static_cast<size_t>(got);
      if (got == 0) file_ended_ = true;
    }
    const bool drained = in_pos_ == in_len_ && file_ended_;
    // Right after a frame's end the stream may stop; a call now would only
    // announce the next frame's header.
    if (drained && frame_open_ == 0) return 0;
    ZSTD_inBuffer in{in_.data(), in_len_, in_pos_};
    ZSTD_outBuffer out{buf, n, 0};
    size_t rc = ZSTD_decompressStream(dctx_, &out, &in);
    in_pos_ = in.pos;
    if (ZSTD_isError(rc)) return core::Unexpected(ZstdError(rc));
    frame_open_ = rc;
    if (out.pos > 0) return out.pos;
    // Nothing left to feed and nothing came out: the frame was cut short.
    if (drained) return core::Unexpected(core::Error("zstd: unexpected end of stream"));
  }
}

}  // namespace kelmoria::packagestore
