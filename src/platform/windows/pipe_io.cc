#include "platform/pipe_io.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "core/mutex.h"

namespace kelmoria::platform {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kLeastWait = std::chrono::milliseconds(5);

std::string ErrorText(DWORD code) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n > 0 ? std::string(text, n) : "Windows error " + std::to_string(code);
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

bool IsPeerGone(DWORD err) { return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA; }

// Cancels the blocking call thread `id` is in. The caller knows the thread
// is inside it, so alive and its id not yet reused. Opened for each cancel
// rather than kept per thread in a thread_local: mingw-w64 runs a
// thread_local object's destructor after its storage is freed, so the
// handle it closed was read from freed memory, at times another thread's.
void CancelCallOf(DWORD id) {
  HANDLE thread = ::OpenThread(THREAD_TERMINATE, FALSE, id);
  if (thread == nullptr) return;
  ::CancelSynchronousIo(thread);
  ::CloseHandle(thread);
}

// One end, and the one blocking call on it that another thread may cancel.
class Blocking {
 public:
  Blocking(HANDLE end, bool owns) : end_(end), owns_(owns) {}
  ~Blocking() {
    if (owns_) ::CloseHandle(end_);
  }
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;

  HANDLE end() const { return end_; }

  // Before the blocking call: false once stopped or timed out (then *why
  // says which).
  bool Enter(core::Error* why) {
    core::MutexLock lock(mu_);
    if (stopped_ || timed_out_) {
      *why = stopped_ ? ErrPipeStopped() : ErrPipeWriteTimeout();
      return false;
    }
    thread_ = ::GetCurrentThreadId();
    busy_ = true;
    return true;
  }
  // After it: why a cancelled call ended, or empty.
  core::Error Leave() {
    core::MutexLock lock(mu_);
    busy_ = false;
    cv_.NotifyAll();
    if (stopped_) return ErrPipeStopped();
    if (timed_out_) return ErrPipeWriteTimeout();
    return {};
  }
  void Stop() { Cancel(&stopped_); }
  void TimeOut() { Cancel(&timed_out_); }
  void ClearTimeOut() {
    core::MutexLock lock(mu_);
    timed_out_ = false;
  }

 private:
  // `flag` is one of the fields mu_ guards.
  void Cancel(bool* flag) {
    core::MutexLock lock(mu_);
    *flag = true;
    // A cancel that comes before the thread is inside the system call finds
    // nothing to cancel: try again until the call has returned. Only a
    // stop or a passed deadline gets here.
    while (busy_) {
      CancelCallOf(thread_);
      cv_.WaitUntil(lock, steady_clock::now() + std::chrono::milliseconds(1));
    }
  }

  const HANDLE end_;
  const bool owns_;
  core::Mutex mu_;
  core::CondVar cv_;                           // busy_ cleared
  DWORD thread_ KELMORIA_GUARDED_BY(mu_) = 0;  // the thread inside the call while busy_
  bool busy_ KELMORIA_GUARDED_BY(mu_) = false;
  bool stopped_ KELMORIA_GUARDED_BY(mu_) = false;
  bool timed_out_ KELMORIA_GUARDED_BY(mu_) = false;
};

core::Error BadEnd() {
  return core::Error(fmt::format("{}: no pipe end", core::ErrInvalidInput().Message()),
                     core::ErrInvalidInput());
}

}  // namespace

struct PipeReader::State {
  Blocking io;
};

struct PipeWriter::State {
  explicit State(HANDLE end, bool owns) : io(end, owns) {}
  ~State() {
    if (timer) {
      ::SetThreadpoolTimer(timer, nullptr, 0, 0);
      ::WaitForThreadpoolTimerCallbacks(timer, TRUE);
      ::CloseThreadpoolTimer(timer);
    }
  }
  Blocking io;
  // Ends a write at its deadline, on a thread of the system's pool.
  PTP_TIMER timer = nullptr;
};

core::Result<std::unique_ptr<PipeReader>> PipeReader::Open(PipeEnd end, bool owns_end) {
  if (end == nullptr || end == INVALID_HANDLE_VALUE) return core::Unexpected(BadEnd());
  return std::unique_ptr<PipeReader>(
      new PipeReader(std::unique_ptr<State>(new State{Blocking(end, owns_end)})));
}

PipeReader::PipeReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeReader::~PipeReader() = default;

core::Result<size_t> PipeReader::Read(std::span<char> buf) {
  const DWORD want =
      static_cast<DWORD>(std::min<size_t>(buf.size(), std::numeric_limits<DWORD>::max()));
  for (;;) {
    core::Error why;
    if (!state_->io.Enter(&why)) return core::Unexpected(why);
    if (want == 0) {
      if (core::Error cancelled = state_->io.Leave()) return core::Unexpected(cancelled);
      return size_t{0};
    }
    DWORD got = 0;
    const BOOL ok = ::ReadFile(state_->io.end(), buf.data(), want, &got, nullptr);
    const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (core::Error cancelled = state_->io.Leave()) return core::Unexpected(cancelled);
    if (!ok) {
      // The writer closed its end: the end of the stream.
      if (err == ERROR_BROKEN_PIPE) return size_t{0};
      if (err == ERROR_OPERATION_ABORTED) continue;  // not ours: nothing was read
      return core::Unexpected(core::Errorf("read pipe: {}", ErrorText(err)));
    }
    // A zero-byte write on the other side is no end of stream.
    if (got > 0) return static_cast<size_t>(got);
  }
}

void PipeReader::Stop() { state_->io.Stop(); }

core::Result<std::unique_ptr<PipeWriter>> PipeWriter::Open(PipeEnd end, bool owns_end) {
  if (end == nullptr || end == INVALID_HANDLE_VALUE) return core::Unexpected(BadEnd());
  auto state = std::make_unique<State>(end, owns_end);
  state->timer = ::CreateThreadpoolTimer(
      [](PTP_CALLBACK_INSTANCE, void* ctx, PTP_TIMER) { static_cast<Blocking*>(ctx)->TimeOut(); },
      &state->io, nullptr);
  if (!state->timer) {
    const DWORD err = ::GetLastError();
    return core::Unexpected(core::Errorf("write pipe: thread-pool timer: {}", ErrorText(err)));
  }
  return std::unique_ptr<PipeWriter>(new PipeWriter(std::move(state)));
}

PipeWriter::PipeWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeWriter::~PipeWriter() = default;

core::Error PipeWriter::Write(std::span<const std::string_view> parts, TimePoint deadline) {
  Blocking& io = state_->io;
  const bool armed = deadline != TimePoint::max();
  if (armed) {
    io.ClearTimeOut();
    // Relative due time in 100 ns units, negative. A deadline already past
    // still gets the few milliseconds a write that fits needs: the timer
    // cannot tell "inside WriteFile" from "about to call it".
    const auto left =
        std::max<std::chrono::nanoseconds>(deadline - steady_clock::now(), kLeastWait);
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-(left.count() / 100));
    FILETIME ft;
    ft.dwLowDateTime = due.LowPart;
    ft.dwHighDateTime = due.HighPart;
    ::SetThreadpoolTimer(state_->timer, &ft, 0, 0);
  }
  core::Error result;
  for (std::string_view part : parts) {
    while (!part.empty() && !result) {
      if (!io.Enter(&result)) break;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(part.size(), 1u << 30));
      DWORD done = 0;
      const BOOL ok = ::WriteFile(io.end(), part.data(), chunk, &done, nullptr);
      const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      if (core::Error cancelled = io.Leave()) {
        result = cancelled;
      } else if (!ok) {
        result =
            IsPeerGone(err) ? ErrPipePeerGone() : core::Errorf("write pipe: {}", ErrorText(err));
      }
      part.remove_prefix(std::min<size_t>(done, part.size()));
    }
    if (result) break;
  }
  if (armed) {
    ::SetThreadpoolTimer(state_->timer, nullptr, 0, 0);
    ::WaitForThreadpoolTimerCallbacks(state_->timer, TRUE);
  }
  return result;
}

void PipeWriter::Stop() { state_->io.Stop(); }

}  // namespace kelmoria::platform
