// Reading and writing one pipe end for a protocol that runs over it for a
// long time (the plugins' yamux session over their standard streams): reads
// that block until bytes come, writes bounded by a deadline, and a Stop()
// that ends either from another thread at once.
//
// POSIX systems: the end is made non-blocking and close-on-exec; waits are
// poll() on the end and on an eventfd that Stop() signals. A socket works
// too, read and written through one descriptor (sockets are written with
// MSG_NOSIGNAL; pipes need SIGPIPE ignored). Windows: anonymous pipes have no
// overlapped or non-blocking mode, so ReadFile and WriteFile block on the
// calling thread, and Stop() or a passed deadline ends them with
// CancelSynchronousIo on that thread (a write deadline through a system
// thread-pool timer, no thread of ours).
//
// Threads: one thread at a time reads (writes); Stop() may come from any
// thread, also while a read or write is in progress, and is idempotent.
#ifndef KELMORIA_PLATFORM_PIPE_IO_H_
#define KELMORIA_PLATFORM_PIPE_IO_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"
#include "platform/pipe_end.h"

namespace kelmoria::platform {

// "pipe stopped": the call ended because Stop() was called.
const core::Error& ErrPipeStopped();
// "pipe write timed out": the bytes were not all written by the deadline;
// some may have been, so the stream of bytes is broken.
const core::Error& ErrPipeWriteTimeout();
// "pipe peer gone": the other end is closed (EPIPE, ECONNRESET,
// ERROR_BROKEN_PIPE, ERROR_NO_DATA) where a read or write needed it.
const core::Error& ErrPipePeerGone();

class PipeReader {
 public:
  // Takes `end`; the destructor closes it unless `owns_end` is false (a
  // socket read and written through one descriptor is closed once).
  // ErrInvalidInput() for kNoPipeEnd or an end the system refuses.
  static core::Result<std::unique_ptr<PipeReader>> Open(PipeEnd end, bool owns_end = true);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Blocks until some bytes arrive (returns how many, never 0 for a
  // non-empty `buf`), the end of the stream (0: the writer closed its end),
  // Stop() (ErrPipeStopped()), or fails (ErrPipePeerGone(), or "read pipe:
  // <reason>").
  core::Result<size_t> Read(std::span<char> buf);
  void Stop();

 private:
  struct State;
  explicit PipeReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class PipeWriter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // As PipeReader::Open.
  static core::Result<std::unique_ptr<PipeWriter>> Open(PipeEnd end, bool owns_end = true);
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes every byte of `parts`, in order, waiting while the pipe is full.
  // Fails with ErrPipeWriteTimeout() once `deadline` passes (a deadline
  // already past makes one attempt that does not wait for room),
  // ErrPipeStopped(), ErrPipePeerGone(), or "write pipe: <reason>".
  core::Error Write(std::span<const std::string_view> parts, TimePoint deadline);
  void Stop();

 private:
  struct State;
  explicit PipeWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_PIPE_IO_H_
