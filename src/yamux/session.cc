/*
 * Multiplexes yamux streams over one pair of pipe ends. A reader thread decodes frames and hands
 * each to its Stream; a control thread writes queued control frames and queued data, runs the
 * stream timers and sends keep-alive pings. Stream::Write sends from the caller's thread, under
 * the write_mu_ it shares with the control thread, and each batch written puts waiting control
 * frames ahead of data. Windows limit both directions: writes spend send_window_, and bytes
 * consumed here return credit to the peer. Fail ends a session, once: it sets ended_, empties the
 * stream tables, stops the pipes and wakes every waiter. A session's mu_ may be held while a
 * stream's is taken, so streams release theirs before they call the session.
 */
#include "yamux/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "core/thread_name.h"

namespace kelmoria::yamux {
namespace {

using std::chrono::steady_clock;

// Larger frames save system calls but hold the descriptor longer, delaying
// other streams' frames and control frames behind them.
constexpr uint32_t kMaxFramePayload = 64 * 1024;
// Half of this, 65536 bytes, also decides how HandleStreamFrame reads a payload: 65535 bytes are
// viewed in place, 65536 get a string of their own. FillAtLeast cannot be asked for more than the
// whole.
constexpr size_t kReadBufferSize = 128 * 1024;
// Control frames pile up only while the peer stops reading (answers to its
// pings, mostly); past this many the session is beyond saving.
constexpr size_t kMaxQueuedControl = 64 * 1024;

// `length` means something different for each type: payload bytes for data, added credit for a
// window update, the id for a ping and the code for a go-away.
Header StreamHeader(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  Header h;
  h.type = static_cast<uint8_t>(type);
  h.flags = flags;
  h.stream_id = id;
  h.length = length;
  return h;
}

}  // namespace

// Reports the first setting that fails. Each error wraps ErrInvalidInput, so callers can test for
// that one kind. The keep-alive interval is checked only when keep-alive is on.
core::Error ValidateConfig(const Config& c) {
  auto bad = [](std::string_view what) {
    return core::Error(fmt::format("{}: {}", core::ErrInvalidInput().Message(), what),
                       core::ErrInvalidInput());
  };
  if (c.accept_backlog <= 0) return bad("accept backlog must be positive");
  if (c.enable_keep_alive && c.keep_alive_interval <= std::chrono::nanoseconds::zero()) {
    return bad("keep-alive interval must be positive");
  }
  if (c.connection_write_timeout <= std::chrono::nanoseconds::zero()) {
    return bad("connection write timeout must be positive");
  }
  // GrowWindowToMax subtracts kInitialStreamWindow from this value in unsigned arithmetic; a
  // smaller maximum would wrap round to a huge credit.
  if (c.max_stream_window_size < kInitialStreamWindow) {
    return bad(fmt::format("max stream window must be at least {}", kInitialStreamWindow));
  }
  if (c.stream_open_timeout <= std::chrono::nanoseconds::zero() ||
      c.stream_close_timeout <= std::chrono::nanoseconds::zero()) {
    return bad("stream open and close timeouts must be positive");
  }
  return {};
}

// ---------------------------------------------------------------- Stream

Stream::Stream(std::weak_ptr<Session> session, uint32_t id, uint32_t max_window, bool opened_here)
    : session_(std::move(session)),
      id_(id),
      max_window_(max_window),
      recv_window_(kInitialStreamWindow),
      awaiting_ack_(opened_here) {}

Stream::~Stream() = default;

core::Result<size_t> Stream::Read(std::span<char> buf) { return ReadImpl(buf, false, true); }

// The bytes read count in held_ until ReturnCredit. Until then the peer gets no credit for them,
// and new data is buffered instead of going to the direct sink, which keeps the order.
core::Result<size_t> Stream::ReadHoldingCredit(std::span<char> buf) {
  return ReadImpl(buf, true, true);
}

core::Result<size_t> Stream::TryRead(std::span<char> buf, bool hold_credit) {
  return ReadImpl(buf, hold_credit, false);
}

// The order of the checks sets what a reader sees. A reset or a local close hides data still
// buffered, whereas buffered data is handed out before the peer's FIN (0) or the session's end is
// reported. Each wake-up runs all checks again. An empty `buf` returns 0 at once, whatever the
// state.
core::Result<size_t> Stream::ReadImpl(std::span<char> buf, bool hold_credit, bool wait) {
  if (buf.empty()) return 0;
  core::MutexLock lock(mu_);
  for (;;) {
    if (reset_) return core::Unexpected(reset_reason_);
    if (read_closed_) return core::Unexpected(ErrStreamClosed());
    if (buffered_ > 0) {
      size_t n = 0;
      // Copies across chunk borders. With chunks of 5 and 10 bytes and room for 8, it takes the
      // first whole and 3 bytes of the second, and front_offset_ stays at 3 for the next read.
      while (n < buf.size() && !chunks_.empty()) {
        const std::string& front = chunks_.front();
        size_t take = std::min(buf.size() - n, front.size() - front_offset_);
        std::memcpy(buf.data() + n, front.data() + front_offset_, take);
        n += take;
        front_offset_ += take;
        if (front_offset_ == front.size()) {
          chunks_.pop_front();
          front_offset_ = 0;
        }
      }
      buffered_ -= n;
      if (hold_credit) held_ += n;
      uint32_t delta = hold_credit ? 0 : TakeCreditLocked(n);
      // mu_ must be free here: a window update that finds the control queue full fails the
      // session, which calls OnSessionEnd and takes mu_.
      lock.Unlock();
      if (delta > 0) SendWindowUpdate(delta);
      return n;
    }
    if (remote_fin_) return 0;
    if (session_ended_) return core::Unexpected(ErrSessionShutdown());
    if (!wait) return core::Unexpected(ErrWouldBlock());
    if (read_deadline_ == kNoDeadline) {
      read_cv_.Wait(lock);
    } else {
      // Checked after the data, so bytes that arrived by the deadline are still returned. The
      // deadline is read afresh on each pass, which lets SetReadDeadline change a wait already
      // under way.
      if (steady_clock::now() >= read_deadline_) return core::Unexpected(ErrTimeout());
      read_cv_.WaitUntil(lock, read_deadline_);
    }
  }
}

// Settles bytes read with their credit held, once the consumer is done with them. All of `n` is
// credited, so it must count bytes that such a read returned.
void Stream::ReturnCredit(size_t n) {
  uint32_t delta;
  {
    core::MutexLock lock(mu_);
    held_ -= std::min(held_, n);
    delta = TakeCreditLocked(n);
  }
  if (delta > 0) SendWindowUpdate(delta);
}

// Adds `n` consumed bytes to the credit owed and returns the amount to announce now, or 0. With
// max_window_ at 262144, 100000 bytes owed return 0; 50000 more pass the half of 131072, so 150000
// is returned and the debt starts again from 0. Called with mu_ held; the caller sends the update.
uint32_t Stream::TakeCreditLocked(size_t n) {
  // Once either side is finished with receiving, credit means nothing.
  if (remote_fin_ || reset_ || read_closed_ || session_ended_ || n == 0) return 0;
  owed_credit_ += static_cast<uint32_t>(n);
  // Batching updates to half the window keeps them rare while the peer
  // always has at least half a window of credit in hand.
  if (owed_credit_ < max_window_ / 2) return 0;
  uint32_t delta = owed_credit_;
  owed_credit_ = 0;
  // Raised before the update is sent, so the peer cannot use credit that FitsWindow does not yet
  // know of.
  recv_window_ += delta;
  return delta;
}

void Stream::SendWindowUpdate(uint32_t delta) {
  if (auto s = session_.lock())
    s->QueueControl(StreamHeader(FrameType::kWindowUpdate, 0, id_, delta));
}

// Waits for a sink call in progress, so the old sink is not running any more when this returns.
// For the same reason a sink must not call this itself: it would wait for its own end. An empty
// `sink` switches direct delivery off.
void Stream::SetDirectSink(DirectSink sink) {
  core::MutexLock lock(mu_);
  sink_cv_.Wait(lock, [&] {
    mu_.AssertHeld();
    return !sink_busy_;
  });
  sink_ = sink ? std::make_shared<DirectSink>(std::move(sink)) : nullptr;
}

// Unlike SetDirectSink, this does not wait: a call already under way may still run the old
// notifier, which its shared pointer keeps alive.
void Stream::SetNotifier(Notifier notifier) {
  core::MutexLock lock(mu_);
  notifier_ = notifier ? std::make_shared<Notifier>(std::move(notifier)) : nullptr;
}

// Copies the pointer under the lock and calls without it, so a notifier may call back into the
// stream or replace itself.
void Stream::Notify() {
  std::shared_ptr<Notifier> notifier;
  {
    core::MutexLock lock(mu_);
    notifier = notifier_;
  }
  if (notifier) (*notifier)();
}

// Offers the payload to the direct sink and buffers what the sink leaves; returns the credit to
// announce. With `owned` set, `payload` is a view of that string, which can be moved into chunks_.
// When it is null the bytes lie in the session's read buffer and must be copied. Entered and left
// with mu_ held, but mu_ is released while the sink runs.
uint32_t Stream::DeliverLocked(std::string_view payload, std::string* owned, bool* wake_readers) {
  auto buffer = [&](size_t from) {
    mu_.AssertHeld();
    buffered_ += payload.size() - from;
    if (owned) {
      owned->erase(0, from);
      chunks_.push_back(std::move(*owned));
    } else {
      chunks_.emplace_back(payload.substr(from));
    }
    *wake_readers = true;
  };
  // Only with nothing ahead: bytes buffered or held by a reader must reach
  // the consumer first.
  if (!sink_ || buffered_ > 0 || held_ > 0) {
    buffer(0);
    return 0;
  }
  std::shared_ptr<DirectSink> sink = sink_;
  sink_busy_ = true;
  mu_.Unlock();
  // A sink that claims more than it was offered counts as having taken everything.
  size_t taken = std::min((*sink)(payload), payload.size());
  mu_.Lock();
  sink_busy_ = false;
  sink_cv_.NotifyAll();
  // The stream may have been closed or reset while mu_ was free, and then the rest is dropped.
  // Otherwise, of 1000 bytes with 600 taken, 400 are buffered here and 600 go towards credit
  // below.
  if (taken < payload.size() && !read_closed_ && !reset_) buffer(taken);
  return TakeCreditLocked(taken);
}

// Returns once all of `data` is written, or at the first failure, when earlier parts may already
// have gone out. write_mu_ is held throughout, waits for window included, so the bytes of two
// writers do not mix.
core::Error Stream::Write(std::string_view data) {
  core::MutexLock write_lock(write_mu_);
  size_t off = 0;
  while (off < data.size()) {
    uint32_t n;
    {
      core::MutexLock lock(mu_);
      for (;;) {
        if (reset_) return reset_reason_;
        if (local_fin_) return ErrStreamClosed();
        if (session_ended_) return ErrSessionShutdown();
        if (send_window_ > 0) break;
        if (write_deadline_ == kNoDeadline) {
          write_cv_.Wait(lock);
        } else {
          if (steady_clock::now() >= write_deadline_) return ErrTimeout();
          write_cv_.WaitUntil(lock, write_deadline_);
        }
      }
      // A frame is bounded by the window, the data left and the frame limit. For 150000 bytes and
      // a window of 100000, the frames are 65536 and 34464 bytes; the remaining 50000 wait for a
      // window update.
      n = static_cast<uint32_t>(
          std::min<size_t>({send_window_, data.size() - off, kMaxFramePayload}));
      send_window_ -= n;
    }
    // mu_ is released before the pipe write, which may block; the reader thread needs it to
    // deliver this stream's frames meanwhile.
    auto s = session_.lock();
    if (!s) return ErrSessionShutdown();
    if (auto err = s->WriteData(id_, 0, data.substr(off, n))) return err;
    off += n;
  }
  return {};
}

// Takes as much as the send window allows and returns that count, 0 when the window is empty. It
// waits neither for credit nor for the pipe: the frames are queued for the control thread.
core::Result<size_t> Stream::WriteSome(std::string_view data) {
  core::MutexLock write_lock(write_mu_);
  auto s = session_.lock();
  if (!s) return core::Unexpected(ErrSessionShutdown());
  size_t off = 0;
  while (off < data.size()) {
    uint32_t n;
    {
      core::MutexLock lock(mu_);
      if (reset_) return core::Unexpected(reset_reason_);
      if (local_fin_) return core::Unexpected(ErrStreamClosed());
      if (session_ended_) return core::Unexpected(ErrSessionShutdown());
      if (send_window_ == 0) break;
      n = static_cast<uint32_t>(
          std::min<size_t>({send_window_, data.size() - off, kMaxFramePayload}));
      send_window_ -= n;
      // Tells CloseWrite to send the FIN through the data queue, behind these bytes.
      queued_writes_ = true;
    }
    s->QueueData(shared_from_this(), StreamHeader(FrameType::kData, 0, id_, n),
                 std::string(data.substr(off, n)));
    off += n;
  }
  return off;
}

// Taking write_mu_ first lets a Write in progress finish, so the FIN follows its last byte; a
// Write that waits for window therefore holds this call back too. The FIN travels on a window
// update that adds no credit. A repeated call succeeds without sending a second one.
core::Error Stream::CloseWrite() {
  core::MutexLock write_lock(write_mu_);
  bool finished;
  bool behind_data;
  {
    core::MutexLock lock(mu_);
    if (local_fin_) return {};
    if (reset_) return reset_reason_;
    if (session_ended_) return ErrSessionShutdown();
    // Set under the same lock as remote_fin_ in OnFrame, so whichever FIN comes second sees the
    // first, and that side removes the stream.
    local_fin_ = true;
    finished = remote_fin_;
    behind_data = queued_writes_;
  }
  auto s = session_.lock();
  if (!s) return ErrSessionShutdown();
  const Header fin = StreamHeader(FrameType::kWindowUpdate, kFlagFin, id_, 0);
  if (behind_data) {
    // Control frames overtake queued data; the FIN must not.
    s->QueueData(shared_from_this(), fin, {});
  } else {
    s->QueueControl(fin);
  }
  if (finished) s->RemoveStream(id_);
  return {};
}

// Ends both directions for the caller: sends a FIN, drops what is buffered and makes later reads
// fail. Data that still arrives is answered with a reset by OnFrame.
core::Error Stream::Close() {
  core::Error err = CloseWrite();
  bool arm_timer;
  {
    core::MutexLock lock(mu_);
    if (read_closed_) return {};
    read_closed_ = true;
    chunks_.clear();
    front_offset_ = 0;
    buffered_ = 0;
    // The peer still owes a FIN. If it does not come within stream_close_timeout, OnCloseTimeout
    // resets the stream, so a silent peer cannot keep its entry in the session for good.
    arm_timer = !reset_ && !remote_fin_ && !session_ended_;
    read_cv_.NotifyAll();
  }
  Notify();
  if (arm_timer) {
    if (auto s = session_.lock()) s->ArmCloseTimer(id_);
  }
  // A stream that was already reset or whose session ended is closed all
  // the same: that is what the caller asked for.
  if (err.Is(ErrStreamReset()) || err.Is(ErrSessionShutdown())) return {};
  return err;
}

core::Error Stream::Reset() {
  // False when the stream was already reset, both sides had finished or the session ended; the
  // peer then needs no RST.
  if (!ResetLocally(ErrStreamReset())) return {};
  if (auto s = session_.lock()) s->SendReset(id_);
  return {};
}

// Blocked calls are waiting for the old time, so both are woken to read the new one. A time
// already past makes them return ErrTimeout, unless their data or window has arrived.
void Stream::SetDeadline(TimePoint t) {
  core::MutexLock lock(mu_);
  read_deadline_ = t;
  write_deadline_ = t;
  read_cv_.NotifyAll();
  write_cv_.NotifyAll();
}

void Stream::SetReadDeadline(TimePoint t) {
  core::MutexLock lock(mu_);
  read_deadline_ = t;
  read_cv_.NotifyAll();
}

void Stream::SetWriteDeadline(TimePoint t) {
  core::MutexLock lock(mu_);
  write_deadline_ = t;
  write_cv_.NotifyAll();
}

// HandleStreamFrame asks this before it takes in a payload, and OnFrame then subtracts the length.
// In between, the window can only grow, as OnFrame alone lowers it, on the same thread; the
// unsigned subtraction therefore cannot wrap.
bool Stream::FitsWindow(uint32_t length) {
  core::MutexLock lock(mu_);
  return length <= recv_window_;
}

// Applies one frame in a fixed order: credit, data, FIN, RST. A data frame that carries a FIN thus
// delivers its bytes before the stream ends. What concerns the session is returned in
// FrameOutcome, for the caller to do with mu_ free.
Stream::FrameOutcome Stream::OnFrame(FrameType type, uint16_t flags, uint32_t length,
                                     std::string_view payload, std::string* owned) {
  FrameOutcome out;
  // Waiters are woken after the unlock: woken under the lock they would
  // only run into it and sleep again, a second hand-off on every frame.
  bool wake_readers = false;
  bool wake_writers = false;
  core::MutexLock lock(mu_);
  // Any answer counts as acceptance, not only ACK: a peer that got our FIN
  // before it accepted the stream may never set ACK (hashicorp's does not).
  if (awaiting_ack_ && !(flags & kFlagRst)) {
    awaiting_ack_ = false;
    out.acknowledged = true;
  }
  if (type == FrameType::kWindowUpdate && length > 0) {
    // Added in 64 bits and capped. A window of 4294967000 plus 1000 would wrap to 704 in 32 bits;
    // here it stays at 4294967295.
    uint64_t sum = uint64_t{send_window_} + length;
    send_window_ =
        static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
    wake_writers = true;
  }
  bool refused = false;
  if (type == FrameType::kData && length > 0) {
    recv_window_ -= length;
    if (reset_) {
      // In flight when we reset: nothing to do.
    } else if (read_closed_ || remote_fin_) {
      // Nobody will read it: tell the peer, as TCP does for data after close.
      reset_ = true;
      reset_reason_ = ErrStreamReset();
      out.send_rst = true;
      out.remove = true;
      wake_readers = wake_writers = true;
      // The stream is already being reset and removed, so the frame's FIN and RST flags have
      // nothing left to change.
      refused = true;
    } else {
      // May release mu_ while a sink runs, so the flags below are tested against the state as it
      // is afterwards.
      out.window_update = DeliverLocked(payload, owned, &wake_readers);
    }
  }
  if (!refused && (flags & kFlagFin) && !remote_fin_) {
    remote_fin_ = true;
    wake_readers = true;
    if (local_fin_ && !reset_) out.remove = true;
  }
  if (!refused && (flags & kFlagRst) && !reset_) {
    reset_ = true;
    reset_reason_ = ErrStreamReset();
    wake_readers = wake_writers = true;
    out.remove = true;
  }
  std::shared_ptr<Notifier> notifier = (wake_readers || wake_writers) ? notifier_ : nullptr;
  lock.Unlock();
  if (wake_readers) read_cv_.NotifyAll();
  if (wake_writers) write_cv_.NotifyAll();
  if (notifier) (*notifier)();
  return out;
}

// Leaves chunks_ alone: readers can still drain what arrived before the end, and get
// ErrSessionShutdown after it.
void Stream::OnSessionEnd() {
  {
    core::MutexLock lock(mu_);
    session_ended_ = true;
    read_cv_.NotifyAll();
    write_cv_.NotifyAll();
  }
  Notify();
}

// Returns true to one caller at most, and that caller sends the RST. When a timeout and Reset
// race, the second finds reset_ set and does nothing, and the first reason is kept.
bool Stream::ResetLocally(const core::Error& reason) {
  {
    core::MutexLock lock(mu_);
    if (reset_ || session_ended_ || (local_fin_ && remote_fin_)) return false;
    reset_ = true;
    reset_reason_ = reason;
    read_cv_.NotifyAll();
    write_cv_.NotifyAll();
  }
  Notify();
  return true;
}

bool Stream::AwaitingAck() {
  core::MutexLock lock(mu_);
  return awaiting_ack_ && !reset_;
}

bool Stream::IsReset() {
  core::MutexLock lock(mu_);
  return reset_;
}

bool Stream::Finished() {
  core::MutexLock lock(mu_);
  return reset_ || (local_fin_ && remote_fin_);
}

// Returns the old value, so RemoveStream knows whether this stream still held one of the
// unacked_opens_ slots.
bool Stream::ClearAwaitingAck() {
  core::MutexLock lock(mu_);
  bool was = awaiting_ack_;
  awaiting_ack_ = false;
  return was;
}

// Called once for each stream, as its SYN or ACK is queued: the window starts at
// kInitialStreamWindow on both ends, and that frame carries the difference. recv_window_ rises
// first, so the peer cannot use the credit too early. If the maximum equals the initial window,
// the result is 0 and the frame carries just its flag.
uint32_t Stream::GrowWindowToMax() {
  core::MutexLock lock(mu_);
  uint32_t delta = max_window_ - kInitialStreamWindow;
  recv_window_ += delta;
  return delta;
}

// ---------------------------------------------------------------- Session

bool Session::RefusalBursts::Refused(SteadyTime now) {
  // After the first warning, another needs both an admitted stream and a minute since the last.
  // With refusals at 0, 30 and 70 seconds and an admission at 20, the first and third warn. The
  // total counts the silent ones as well.
  constexpr auto kWarningGap = std::chrono::minutes(1);
  ++total_;
  if (warned_ && !(admitted_ && now - last_warning_ >= kWarningGap)) return false;
  warned_ = true;
  admitted_ = false;
  last_warning_ = now;
  return true;
}

core::Result<std::shared_ptr<Session>> Session::Client(platform::PipeEnd read_end,
                                                       platform::PipeEnd write_end, Config config) {
  return Start(Role::kClient, read_end, write_end, std::move(config));
}

core::Result<std::shared_ptr<Session>> Session::Server(platform::PipeEnd read_end,
                                                       platform::PipeEnd write_end, Config config) {
  return Start(Role::kServer, read_end, write_end, std::move(config));
}

core::Result<std::shared_ptr<Session>> Session::Start(Role role, platform::PipeEnd read_end,
                                                      platform::PipeEnd write_end, Config config) {
  // Both ends are taken either way: each Open closes its end on failure,
  // and a reader or writer that opened closes it when dropped below.
  auto reader = platform::PipeReader::Open(read_end);
  auto writer = platform::PipeWriter::Open(write_end, write_end != read_end);
  if (auto err = ValidateConfig(config)) return core::Unexpected(err);
  for (const core::Error& err : {core::ErrorOf(reader), core::ErrorOf(writer)}) {
    if (!err) continue;
    // An error that is already of this kind passes unchanged; others are wrapped below, so that
    // each failure of Start tests as ErrInvalidInput.
    if (err.Is(core::ErrInvalidInput())) return core::Unexpected(err);
    return core::Unexpected(
        core::Error(fmt::format("{}: {}", core::ErrInvalidInput().Message(), err.Message()),
                    core::ErrInvalidInput()));
  }
  std::shared_ptr<Session> s(new Session(role, std::move(config)));
  s->reader_io_ = std::move(*reader);
  s->writer_io_ = std::move(*writer);
  // A shared pointer held by the session's own threads would keep the session from being
  // destroyed. The raw one is good for as long as they run, since the destructor joins them
  // through Close.
  Session* raw = s.get();
  s->reader_ = core::StartNamedThread("ymx-read", [raw](std::stop_token st) { raw->ReadLoop(st); });
  if (s->config_.timer_clock) {
    s->clock_wake_ = s->config_.timer_clock->OnJump([raw] { raw->WakeControl(); });
  }
  if (s->config_.enable_keep_alive) {
    // The reader thread is already running and looks at the keep-alive fields under this lock.
    core::MutexLock lock(s->ctl_mu_);
    s->keep_alive_next_ = steady_clock::now() + s->config_.keep_alive_interval;
  }
  s->control_ =
      core::StartNamedThread("ymx-control", [raw](std::stop_token st) { raw->ControlLoop(st); });
  return s;
}

Session::Session(Role role, Config config)
    : role_(role), config_(std::move(config)), next_id_(role == Role::kClient ? 1 : 2) {
  // Uninitialised: a page of it costs memory only once frames filled it,
  // and an idle session's frames are small.
  rbuf_ = std::make_unique_for_overwrite<unsigned char[]>(kReadBufferSize);
}

Session::~Session() { CloseFds(); }

// Clients number their streams 1, 3, 5 and servers 2, 4, 6, so ids chosen at both ends cannot
// collide. Id 7 is local to a client and the peer's to a server.
bool Session::IsLocalId(uint32_t id) const { return (id % 2 == 1) == (role_ == Role::kClient); }

void Session::Diagnostic(std::string_view line) const {
  if (config_.diagnostics) {
    config_.diagnostics(line);
    return;
  }
  std::string text = fmt::format("yamux: {}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

bool Session::IsClosed() const { return ended_.load(); }

core::Error Session::Err() const {
  core::MutexLock lock(mu_);
  return err_;
}

size_t Session::NumStreams() const {
  core::MutexLock lock(mu_);
  return streams_.size();
}

// Returns a stream without waiting for the peer to accept it; data may be written at once. What it
// may wait for is a free slot: with accept_backlog streams unacknowledged, it blocks until one is
// acknowledged or removed, or until stream_open_timeout passes.
core::Result<std::shared_ptr<Stream>> Session::Open() {
  std::shared_ptr<Stream> stream;
  {
    core::MutexLock lock(mu_);
    const auto deadline = steady_clock::now() + config_.stream_open_timeout;
    for (;;) {
      if (ended_) return core::Unexpected(ErrSessionShutdown());
      if (local_go_away_) return core::Unexpected(ErrLocalGoAway());
      if (remote_go_away_) return core::Unexpected(ErrRemoteGoAway());
      if (unacked_opens_ < config_.accept_backlog) break;
      // The count is looked at again after a timeout, as a slot may have come free just as the
      // time ran out.
      if (!open_cv_.WaitUntil(lock, deadline) && unacked_opens_ >= config_.accept_backlog) {
        return core::Unexpected(ErrTimeout());
      }
    }
    // next_id_ is wider than an id on the wire. After 4294967295 a client's next value is
    // 4294967297, which fails here instead of wrapping round to an id used before.
    if (next_id_ > std::numeric_limits<uint32_t>::max()) {
      return core::Unexpected(ErrStreamsExhausted());
    }
    uint32_t id = static_cast<uint32_t>(next_id_);
    next_id_ += 2;
    stream.reset(new Stream(weak_from_this(), id, config_.max_stream_window_size, true));
    // Entered before the SYN is queued, so the reader thread finds the stream when the peer
    // answers.
    streams_[id] = stream;
    ++unacked_opens_;
  }
  QueueControl(
      StreamHeader(FrameType::kWindowUpdate, kFlagSyn, stream->ID(), stream->GrowWindowToMax()));
  {
    core::MutexLock lock(ctl_mu_);
    timers_.emplace(TimerNow() + config_.stream_open_timeout, Timer{Timer::kOpen, stream->ID()});
    // The control loop's wait does not watch timers_. This flag makes it wake and work out its
    // waiting time again, now with the new timer.
    ctl_wake_ = true;
  }
  ctl_cv_.NotifyOne();
  return stream;
}

core::Result<std::shared_ptr<Stream>> Session::Accept(const core::Context& ctx) {
  std::shared_ptr<Stream> stream;
  {
    core::MutexLock lock(mu_);
    auto ready = [&] {
      mu_.AssertHeld();
      return ended_ || !accept_queue_.empty();
    };
    std::stop_token stop = ctx.StopToken();
    if (auto deadline = ctx.Deadline()) {
      accept_cv_.WaitUntil(lock, *deadline, ready, stop);
    } else {
      accept_cv_.Wait(lock, stop, ready);
    }
    // Comes before the queue check: a session that ended has emptied its queue, and the caller
    // should learn of the end, not of a timeout.
    if (ended_) return core::Unexpected(ErrSessionShutdown());
    if (accept_queue_.empty()) {
      core::Error err = ctx.Err();
      // The timed wait can run out before the context itself reports an error; the deadline is
      // then the reason.
      return core::Unexpected(err ? err : core::ErrDeadlineExceeded());
    }
    stream = std::move(accept_queue_.front());
    accept_queue_.pop_front();
  }
  // A stream the peer reset while it waited is handed out as it is (its
  // calls fail with ErrStreamReset); the peer has forgotten it, so no ACK.
  if (!stream->Finished()) {
    QueueControl(
        StreamHeader(FrameType::kWindowUpdate, kFlagAck, stream->ID(), stream->GrowWindowToMax()));
  }
  return stream;
}

// An empty queue is a success with a null pointer, which keeps "nothing yet" apart from the
// session's end.
core::Result<std::shared_ptr<Stream>> Session::TryAccept() {
  std::shared_ptr<Stream> stream;
  {
    core::MutexLock lock(mu_);
    if (ended_) return core::Unexpected(ErrSessionShutdown());
    if (accept_queue_.empty()) return std::shared_ptr<Stream>();
    stream = std::move(accept_queue_.front());
    accept_queue_.pop_front();
  }
  if (!stream->Finished()) {
    QueueControl(
        StreamHeader(FrameType::kWindowUpdate, kFlagAck, stream->ID(), stream->GrowWindowToMax()));
  }
  return stream;
}

// Streams queued before this call cause no notification, so a caller that sets a notifier should
// also drain TryAccept once.
void Session::SetAcceptNotifier(std::function<void()> notifier) {
  core::MutexLock lock(mu_);
  accept_notifier_ =
      notifier ? std::make_shared<std::function<void()>>(std::move(notifier)) : nullptr;
}

core::Result<std::chrono::nanoseconds> Session::Ping() {
  uint32_t id;
  {
    core::MutexLock lock(mu_);
    if (ended_) return core::Unexpected(ErrSessionShutdown());
    // Keep-alive pings draw from the same counter, so an answer's id tells HandlePing which of the
    // two it belongs to. The entry exists before the ping is queued; an answer cannot come too
    // early for it.
    id = next_ping_id_++;
    pings_[id] = false;
  }
  const auto start = steady_clock::now();
  QueueControl(StreamHeader(FrameType::kPing, kFlagSyn, 0, id));
  core::MutexLock lock(mu_);
  bool answered = ping_cv_.WaitUntil(lock, start + config_.connection_write_timeout, [&] {
    mu_.AssertHeld();
    return ended_ || pings_[id];
  });
  // The wait also ends as true when the session ends, so the answer itself is checked again. An
  // answer that had arrived by then still counts.
  answered = answered && pings_[id];
  pings_.erase(id);
  if (answered) return steady_clock::now() - start;
  if (ended_) return core::Unexpected(ErrSessionShutdown());
  return core::Unexpected(ErrTimeout());
}

// Stops new streams both ways: Open fails from here on, and HandleStreamFrame refuses the peer's
// SYNs. Streams already open carry on. A repeated call sends nothing.
core::Error Session::GoAway() {
  {
    core::MutexLock lock(mu_);
    if (ended_) return ErrSessionShutdown();
    if (local_go_away_) return {};
    local_go_away_ = true;
  }
  open_cv_.NotifyAll();
  QueueControl(StreamHeader(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kNormal)));
  return {};
}

// The flush comes before Fail, since Fail stops the pipes. Fail also makes both threads leave
// their waits, so the joins below can finish.
void Session::Close() {
  if (!ended_) FlushControlNoWait();
  Fail(ErrSessionShutdown());
  core::MutexLock lock(close_mu_);
  for (std::jthread* t : {&reader_, &control_}) {
    // A thread cannot join itself, and Close may be reached on the reader or control thread
    // through a callback such as a notifier.
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  // A closed session no longer needs the timer clock, which may go first.
  clock_wake_.reset();
}

void Session::CloseFds() {
  Close();
  core::MutexLock lock(close_mu_);
  // write_mu_ waits out a writer that is still inside a write call; later
  // writers see the session ended and never touch the pipe.
  core::MutexLock wlock(write_mu_);
  // Fail calls Stop on the pipes under io_mu_, so neither can be destroyed in the middle of that
  // call.
  core::MutexLock io_lock(io_mu_);
  writer_io_.reset();
  reader_io_.reset();
}

// The first error wins and later calls return at once. Callers must not hold mu_, io_mu_, ctl_mu_
// or a stream's mu_, as all of these are taken here; write_mu_ is not, so WriteFramesLocked may
// call this.
void Session::Fail(core::Error err) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    core::MutexLock lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = err;
    streams.reserve(streams_.size());
    // Copied out because OnSessionEnd runs notifiers, which may call back into the session and
    // need mu_.
    for (auto& [id, s] : streams_) streams.push_back(s);
    streams_.clear();
    accept_queue_.clear();
    peer_streams_ = 0;
    unacked_opens_ = 0;
  }
  {
    core::MutexLock lock(io_mu_);
    // Ends a read or write that is blocked in the pipe, which setting ended_ alone would not.
    if (reader_io_) reader_io_->Stop();
    if (writer_io_) writer_io_->Stop();
  }
  {
    // ended_ is not guarded by ctl_mu_. Taking the lock here ensures the control loop is not
    // between testing ended_ and going to sleep, where it would miss this wake-up.
    core::MutexLock lock(ctl_mu_);
    ctl_cv_.NotifyAll();
  }
  accept_cv_.NotifyAll();
  open_cv_.NotifyAll();
  ping_cv_.NotifyAll();
  for (auto& s : streams) s->OnSessionEnd();
  // A local close and the peer's exit are the normal ends; only the
  // others are worth a line.
  if (!err.Is(ErrSessionShutdown()) && !err.Is(ErrPeerClosed())) {
    Diagnostic(fmt::format("session ended: {}", err.Message()));
  }
  done_.Close();
}

// Does nothing for an id already gone, so the paths that end a stream need not agree on who comes
// first.
void Session::RemoveStream(uint32_t id) {
  // Declared outside the locked block: if this is the last reference, the stream is destroyed
  // after mu_ is released.
  std::shared_ptr<Stream> removed;
  bool freed_slot = false;
  {
    core::MutexLock lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    removed = std::move(it->second);
    streams_.erase(it);
    if (!IsLocalId(id)) --peer_streams_;
    if (removed->ClearAwaitingAck()) {
      --unacked_opens_;
      freed_slot = true;
    }
  }
  if (freed_slot) open_cv_.NotifyOne();
}

void Session::StreamAcknowledged() {
  {
    core::MutexLock lock(mu_);
    // Fail has already set the count to 0; a further decrement would take it below.
    if (ended_) return;
    --unacked_opens_;
  }
  open_cv_.NotifyOne();
}

// Timers are not cancelled when their stream finishes; OnCloseTimeout then finds no entry and
// returns.
void Session::ArmCloseTimer(uint32_t id) {
  {
    core::MutexLock lock(ctl_mu_);
    timers_.emplace(TimerNow() + config_.stream_close_timeout, Timer{Timer::kClose, id});
    ctl_wake_ = true;
  }
  ctl_cv_.NotifyOne();
}

void Session::SendReset(uint32_t id) {
  QueueControl(StreamHeader(FrameType::kWindowUpdate, kFlagRst, id, 0));
  RemoveStream(id);
}

// ---------------------------------------------------------------- writing

void Session::QueueControl(const Header& h) {
  bool overflow = false;
  {
    core::MutexLock lock(ctl_mu_);
    if (ctl_queue_.size() >= kMaxQueuedControl) {
      // Noted here and acted on after the unlock, because Fail takes ctl_mu_ itself.
      overflow = true;
    } else {
      ctl_queue_.push_back(h);
    }
  }
  if (overflow) {
    Fail(core::Error("control frames backed up: peer is not reading", ErrConnectionWriteTimeout()));
    return;
  }
  ctl_cv_.NotifyOne();
}

// WriteSome has already spent send window on each payload it queues, so a stream has no more bytes
// waiting here than its peer granted. The frame holds a reference to its stream for the reset
// check in WriteQueuedData.
void Session::QueueData(std::shared_ptr<Stream> stream, const Header& h, std::string payload) {
  {
    core::MutexLock lock(ctl_mu_);
    data_queue_.push_back(QueuedFrame{std::move(stream), h, std::move(payload)});
  }
  ctl_cv_.NotifyOne();
}

// Writes frames in the order they were queued, releasing write_mu_ after each, so blocking writers
// get their turn and fresh control frames go out ahead of the next one. False means a write failed
// and the session has ended.
bool Session::WriteQueuedData() {
  for (;;) {
    QueuedFrame f;
    {
      core::MutexLock lock(ctl_mu_);
      if (data_queue_.empty()) return true;
      f = std::move(data_queue_.front());
      data_queue_.pop_front();
    }
    // The peer has forgotten a reset stream; its queued bytes mean nothing.
    if (f.stream->IsReset()) continue;
    core::MutexLock lock(write_mu_);
    if (WriteFramesLocked(&f.header, f.payload)) return false;
  }
}

void Session::FlushControlNoWait() {
  // Never waits: not for a writer holding the descriptor, not for room in
  // it. A go-away queued just before Close usually fits and tells the peer
  // the end is intended.
  if (!write_mu_.TryLock()) return;
  std::vector<Header> control;
  {
    core::MutexLock ctl(ctl_mu_);
    control.swap(ctl_queue_);
  }
  if (!control.empty() && writer_io_) {
    std::string bytes(control.size() * kHeaderSize, '\0');
    for (size_t i = 0; i < control.size(); ++i) {
      EncodeHeader(control[i], reinterpret_cast<unsigned char*>(bytes.data()) + i * kHeaderSize);
    }
    const std::string_view parts[] = {bytes};
    // A deadline already past: one attempt that does not wait for room.
    [[maybe_unused]] core::Error err = writer_io_->Write(parts, steady_clock::now());
  }
  write_mu_.Unlock();
}

core::Error Session::WriteData(uint32_t id, uint16_t flags, std::string_view payload) {
  Header h = StreamHeader(FrameType::kData, flags, id, static_cast<uint32_t>(payload.size()));
  core::MutexLock lock(write_mu_);
  return WriteFramesLocked(&h, payload);
}

// Needs write_mu_. Takes every queued control frame and writes them, then the data frame if there
// is one, in a single call; a null `data_header` means control frames alone. A failed write ends
// the session, as the peer may have received part of a frame and could not find the start of the
// next.
core::Error Session::WriteFramesLocked(const Header* data_header, std::string_view payload) {
  if (ended_) return ErrSessionShutdown();
  // A member kept between calls: the swap trades storage with ctl_queue_, so steady traffic need
  // not allocate.
  std::vector<Header>& control = write_control_;
  control.clear();
  {
    core::MutexLock lock(ctl_mu_);
    control.swap(ctl_queue_);
  }
  if (control.empty() && data_header == nullptr) return {};

  size_t nheaders = control.size() + (data_header ? 1 : 0);
  // Up to seven control headers and a data header fit on the stack; a ninth header moves them all
  // to the heap.
  unsigned char small[kHeaderSize * 8];
  std::vector<unsigned char> large;
  unsigned char* hdrs = small;
  if (nheaders > 8) {
    large.resize(nheaders * kHeaderSize);
    hdrs = large.data();
  }
  for (size_t i = 0; i < control.size(); ++i) EncodeHeader(control[i], hdrs + i * kHeaderSize);
  if (data_header) EncodeHeader(*data_header, hdrs + control.size() * kHeaderSize);

  const std::string_view parts[] = {
      std::string_view(reinterpret_cast<const char*>(hdrs), nheaders * kHeaderSize), payload};
  const core::Error err =
      writer_io_->Write(parts, steady_clock::now() + config_.connection_write_timeout);
  if (!err) return {};
  // The pipe is stopped by Fail, so the session has ended already and there is no new failure to
  // record.
  if (err.Is(platform::ErrPipeStopped())) return ErrSessionShutdown();
  core::Error failure;
  if (err.Is(platform::ErrPipeWriteTimeout())) {
    failure = ErrConnectionWriteTimeout();
  } else if (err.Is(platform::ErrPipePeerGone())) {
    // A peer that went away is the same end whether a write or the reader
    // notices it first.
    failure = ErrPeerClosed();
  } else {
    failure = core::Wrap(err, "write to peer failed");
  }
  Fail(failure);
  return failure;
}

// ---------------------------------------------------------------- reading

void Session::ReadLoop(std::stop_token stop) {
  // The bytes from rpos_ up to rend_ in rbuf_ are read but not yet consumed, and the reader thread
  // alone moves the two. Each pass must consume exactly one frame, payload included, or the next
  // header would be decoded from the wrong place.
  while (!stop.stop_requested() && !ended_) {
    if (!FillAtLeast(kHeaderSize)) return;
    Header h = DecodeHeader(rbuf_.get() + rpos_);
    rpos_ += kHeaderSize;
    if (!HandleFrame(h)) return;
  }
}

// Returns 0 for every kind of end, having failed the session first, so callers just stop. A read
// of zero bytes is the peer closing its end. A stopped pipe is passed over, as Fail caused it.
size_t Session::ReadSome(char* dst, size_t len) {
  auto n = reader_io_->Read(std::span<char>(dst, len));
  if (n && *n > 0) return *n;
  if (n) {
    Fail(ErrPeerClosed());
  } else if (!n.error().Is(platform::ErrPipeStopped())) {
    Fail(n.error().Is(platform::ErrPipePeerGone())
             ? ErrPeerClosed()
             : core::Wrap(n.error(), "read from peer failed"));
  }
  return 0;
}

// Makes `need` bytes available at rpos_. With 72 bytes left at the end of the buffer and 1000
// needed, the 72 move to the front and up to 131000 more are read behind them. The move
// invalidates views into rbuf_, so a view must be taken after this call.
bool Session::FillAtLeast(size_t need) {
  if (rend_ - rpos_ >= need) return true;
  if (rpos_ > 0) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < need) {
    const size_t n =
        ReadSome(reinterpret_cast<char*>(rbuf_.get()) + rend_, kReadBufferSize - rend_);
    if (n == 0) return false;
    rend_ += n;
  }
  return true;
}

// Uses up buffered bytes first, then chooses by what is left. For a payload of 100000 with 20000
// buffered, 80000 remain and are read straight into the string; if that read yields 30000, the
// last 50000 go through the buffer.
bool Session::ReadPayload(uint32_t n, std::string* out) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
      // A large remainder goes straight into the payload: one copy less.
      const size_t want = n - got;
      if (want >= kReadBufferSize / 2) {
        const size_t r = ReadSome(out->data() + got, want);
        if (r == 0) return false;
        got += r;
        continue;
      }
      if (!FillAtLeast(1)) return false;
    }
    size_t take = std::min<size_t>(n - got, rend_ - rpos_);
    std::memcpy(out->data() + got, rbuf_.get() + rpos_, take);
    rpos_ += take;
    got += take;
  }
  return true;
}

// Skips the payload of a frame that has no stream here, which keeps the reader in step with the
// next header.
bool Session::DiscardPayload(uint32_t n) {
  size_t left = n;
  while (left > 0) {
    if (rpos_ == rend_ && !FillAtLeast(1)) return false;
    size_t take = std::min<size_t>(left, rend_ - rpos_);
    rpos_ += take;
    left -= take;
  }
  return true;
}

bool Session::HandleFrame(const Header& h) {
  if (h.version != kProtocolVersion) {
    ProtocolFailure(
        core::Error(fmt::format("invalid protocol version {}", h.version), ErrProtocol()));
    return false;
  }
  // A type outside the enum matches no case and falls through to the failure below.
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return HandleStreamFrame(h);
    case FrameType::kPing:
      HandlePing(h);
      return true;
    case FrameType::kGoAway:
      return HandleGoAway(h);
  }
  ProtocolFailure(core::Error(fmt::format("invalid msg type {}", h.type), ErrProtocol()));
  return false;
}

// Settles under mu_ which stream the frame belongs to, then acts with the lock free, since
// ProtocolFailure and QueueControl can reach Fail, which takes mu_. The payload is consumed even
// if the stream is refused. False ends the read loop.
bool Session::HandleStreamFrame(const Header& h) {
  const auto type = static_cast<FrameType>(h.type);
  const uint32_t id = h.stream_id;
  if (id == 0) {
    ProtocolFailure(core::Error("stream frame on stream 0", ErrProtocol()));
    return false;
  }
  std::shared_ptr<Stream> stream;
  bool created = false;
  bool going_away = false;
  bool over_bound = false;
  core::Error violation;
  {
    core::MutexLock lock(mu_);
    if (ended_) return false;
    auto it = streams_.find(id);
    if (h.flags & kFlagSyn) {
      const auto bound = static_cast<size_t>(config_.accept_backlog);
      if (it != streams_.end()) {
        violation = core::Error(fmt::format("duplicate stream {} initiated", id), ErrProtocol());
      } else if (IsLocalId(id)) {
        violation =
            core::Error(fmt::format("peer opened stream {} of our id parity", id), ErrProtocol());
      } else if (local_go_away_ || remote_go_away_) {
        // Not a violation: the peer may have sent its SYN before it saw our go-away. The stream is
        // refused with an RST and the session goes on.
        going_away = true;
      } else if (static_cast<size_t>(peer_streams_) >= bound ||
                 // Streams the peer reset while they waited are gone from
                 // streams_ but still wait here.
                 accept_queue_.size() >= bound) {
        over_bound = true;
      } else {
        // Findable from here on, but handed to Accept only after its first frame was applied
        // below, so the acceptor already sees data that came with the SYN.
        stream.reset(new Stream(weak_from_this(), id, config_.max_stream_window_size, false));
        streams_[id] = stream;
        ++peer_streams_;
        created = true;
      }
    } else if (it != streams_.end()) {
      // Without a SYN, an unknown id is most likely a stream removed while frames were in flight;
      // the frame is skipped and not treated as an error.
      stream = it->second;
    }
  }
  if (violation) {
    ProtocolFailure(violation);
    return false;
  }
  if (going_away && !std::exchange(go_away_refusal_noted_, true)) {
    Diagnostic(fmt::format("refusing stream {} and any later one: going away", id));
  }
  // Logged before the reset is queued: once the peer sees the reset, the
  // line is written.
  if (over_bound && refusals_.Refused(TimerNow())) {
    (config_.logger ? *config_.logger : logging::DefaultLogger())
        .Warn("refusing streams over the session's bound of open streams",
              {{"bound", config_.accept_backlog}, {"refused", refusals_.total()}});
  }
  if (going_away || over_bound) {
    QueueControl(StreamHeader(FrameType::kWindowUpdate, kFlagRst, id, 0));
  }
  if (created) refusals_.Admitted();

  // A payload that fits the read buffer is handed on as a view into it
  // (consumed once the stream took it): a direct sink then sends it on
  // without an allocation and a copy. A larger one is read into a string
  // of its own, mostly straight from the descriptor.
  std::string owned;
  std::string_view payload;
  bool in_buffer = false;
  if (type == FrameType::kData && h.length > 0) {
    if (stream) {
      // Tested before the payload is read, so a peer that overruns its window cannot make this
      // side allocate for it.
      if (!stream->FitsWindow(h.length)) {
        ProtocolFailure(
            core::Error(fmt::format("recv window exceeded on stream {} ({} bytes)", id, h.length),
                        ErrProtocol()));
        return false;
      }
      if (h.length < kReadBufferSize / 2) {
        if (!FillAtLeast(h.length)) return false;
        payload = std::string_view(reinterpret_cast<const char*>(rbuf_.get() + rpos_), h.length);
        in_buffer = true;
      } else {
        if (!ReadPayload(h.length, &owned)) return false;
        payload = owned;
      }
    } else if (!DiscardPayload(h.length)) {
      return false;
    }
  }
  if (!stream) return true;

  Stream::FrameOutcome out =
      stream->OnFrame(type, h.flags, h.length, payload, in_buffer ? nullptr : &owned);
  // Consumed only now: until OnFrame returned, `payload` pointed at these bytes.
  if (in_buffer) rpos_ += h.length;
  if (created) {
    std::shared_ptr<std::function<void()>> notifier;
    {
      core::MutexLock lock(mu_);
      // Fail has already emptied the queue and told this stream of the end; nothing would take it
      // from here.
      if (!ended_) {
        accept_queue_.push_back(stream);
        notifier = accept_notifier_;
      }
    }
    accept_cv_.NotifyOne();
    if (notifier) (*notifier)();
  }
  if (out.acknowledged) StreamAcknowledged();
  if (out.window_update > 0) {
    QueueControl(StreamHeader(FrameType::kWindowUpdate, 0, id, out.window_update));
  }
  if (out.send_rst) QueueControl(StreamHeader(FrameType::kWindowUpdate, kFlagRst, id, 0));
  if (out.remove) RemoveStream(id);
  return true;
}

void Session::HandlePing(const Header& h) {
  if (h.flags & kFlagSyn) {
    // Answered ahead of every queued data frame: the peer's keep-alive must
    // not depend on how busy our streams are.
    QueueControl(StreamHeader(FrameType::kPing, kFlagAck, 0, h.length));
    return;
  }
  if (h.flags & kFlagAck) {
    bool waited_for = false;
    {
      core::MutexLock lock(mu_);
      // Looks for a waiting Ping call first, then for the keep-alive. An answer that matches
      // neither, such as one that came after Ping gave up, is ignored.
      auto it = pings_.find(h.length);
      if (it != pings_.end()) {
        it->second = true;
        waited_for = true;
      }
    }
    if (waited_for) {
      ping_cv_.NotifyAll();
    } else if (KeepAliveAnswered(h.length)) {
      ctl_cv_.NotifyOne();
    }
  }
}

// A normal go-away stops new streams but leaves open ones running, so reading goes on. The two
// error codes end the session at once.
bool Session::HandleGoAway(const Header& h) {
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::kNormal: {
      core::MutexLock lock(mu_);
      remote_go_away_ = true;
    }
      open_cv_.NotifyAll();
      return true;
    case GoAwayCode::kProtocolError:
      Fail(core::Error("remote reported a protocol error", ErrRemoteGoAway()));
      return false;
    case GoAwayCode::kInternalError:
      Fail(core::Error("remote reported an internal error", ErrRemoteGoAway()));
      return false;
  }
  ProtocolFailure(core::Error(fmt::format("unexpected go away code {}", h.length), ErrProtocol()));
  return false;
}

// The go-away has to be written before Fail, since WriteFramesLocked refuses to write once ended_
// is set. The write runs on the reader thread and may wait up to connection_write_timeout.
void Session::ProtocolFailure(core::Error err) {
  Diagnostic(fmt::format("protocol error from peer: {}", err.Message()));
  QueueControl(
      StreamHeader(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kProtocolError)));
  {
    core::MutexLock lock(write_mu_);
    // Best effort: the session fails below either way.
    (void)WriteFramesLocked(nullptr, {});
  }
  Fail(std::move(err));
}

// ---------------------------------------------------------------- control

SteadyTime Session::TimerNow() const {
  // Serves the open and close timers and the refusal warnings. Keep-alive and write timeouts read
  // the real steady clock instead.
  return config_.timer_clock ? config_.timer_clock->SteadyNow() : steady_clock::now();
}

void Session::WakeControl() {
  {
    core::MutexLock lock(ctl_mu_);
    ctl_wake_ = true;
  }
  ctl_cv_.NotifyOne();
}

void Session::ControlLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<Timer> due;
    bool have_control;
    bool have_data;
    bool ping_due = false;
    {
      core::MutexLock lock(ctl_mu_);
      auto wake = [&] {
        ctl_mu_.AssertHeld();
        return ended_ || ctl_wake_ || !ctl_queue_.empty() || !data_queue_.empty();
      };
      // The first timer's time in real time: exact on the real clock; a
      // clock that jumps wakes this wait itself when it does.
      SteadyTime until = std::min(keep_alive_next_, keep_alive_deadline_);
      if (!timers_.empty()) {
        // Turns a time on the timer clock into a real wait. A timer due at 75 seconds on a clock
        // that reads 60 gives 15 seconds from now; one overdue gives 0, not a negative wait.
        const auto left =
            std::max<std::chrono::nanoseconds>(timers_.begin()->first - TimerNow(), {});
        until = std::min(until, steady_clock::now() + left);
      }
      if (until == SteadyTime::max()) {
        ctl_cv_.Wait(lock, wake);
      } else {
        ctl_cv_.WaitUntil(lock, until, wake);
      }
      if (ended_) return;
      // Cleared under the lock before the timers are read, so a wake-up that comes later sets it
      // again and is not lost.
      ctl_wake_ = false;
      const auto now = TimerNow();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        // Collected here and run after the unlock, because the handlers queue control frames and
        // so need ctl_mu_.
        due.push_back(timers_.begin()->second);
        timers_.erase(timers_.begin());
      }
      const auto steady_now = steady_clock::now();
      if (keep_alive_deadline_ <= steady_now) {
        // Fail takes ctl_mu_, so it must be released first.
        lock.Unlock();
        Diagnostic(fmt::format("keepalive failed: {}", ErrTimeout().Message()));
        Fail(ErrKeepAliveTimeout());
        return;
      }
      if (keep_alive_next_ <= steady_now) {
        keep_alive_next_ = SteadyTime::max();
        ping_due = true;
      }
      have_control = !ctl_queue_.empty();
      have_data = !data_queue_.empty();
    }
    // Queued before the write below, which then carries the ping out in the same pass.
    if (ping_due) SendKeepAlivePing();
    if (have_control || ping_due) {
      core::MutexLock lock(write_mu_);
      // A write that fails ends the session itself, which ends this loop.
      (void)WriteFramesLocked(nullptr, {});
    }
    if (have_data && !WriteQueuedData()) return;
    for (const Timer& t : due) {
      if (t.kind == Timer::kOpen) {
        OnOpenTimeout(t.id);
      } else {
        OnCloseTimeout(t.id);
      }
    }
  }
}

void Session::SendKeepAlivePing() {
  uint32_t id;
  {
    core::MutexLock lock(mu_);
    if (ended_) return;
    id = next_ping_id_++;
  }
  {
    // The id and deadline are recorded before the ping is queued, so its answer always finds them.
    // The deadline therefore also covers the time the ping waits to be written.
    core::MutexLock lock(ctl_mu_);
    keep_alive_ping_ = id;
    keep_alive_deadline_ = steady_clock::now() + config_.connection_write_timeout;
  }
  QueueControl(StreamHeader(FrameType::kPing, kFlagSyn, 0, id));
}

bool Session::KeepAliveAnswered(uint32_t id) {
  core::MutexLock lock(ctl_mu_);
  // A deadline at max means no keep-alive ping is out. An id that differs belongs to some other
  // ping and must not count as this one's answer.
  if (keep_alive_deadline_ == SteadyTime::max() || keep_alive_ping_ != id) return false;
  keep_alive_deadline_ = SteadyTime::max();
  // Makes the control loop drop the old deadline from its wait and count towards the next ping.
  ctl_wake_ = true;
  // The next interval starts once the answer is in, as it did while a ping
  // waited for its answer.
  keep_alive_next_ = steady_clock::now() + config_.keep_alive_interval;
  return true;
}

// The timer fires even if the stream was acknowledged long ago, so the state decides. The stream's
// methods are called with mu_ released, since resetting it runs its notifier.
void Session::OnOpenTimeout(uint32_t id) {
  std::shared_ptr<Stream> stream;
  {
    core::MutexLock lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    stream = it->second;
  }
  if (!stream->AwaitingAck() || !stream->ResetLocally(ErrStreamOpenTimeout())) return;
  Diagnostic(fmt::format("stream {} not acknowledged within the open timeout; resetting it", id));
  SendReset(id);
}

void Session::OnCloseTimeout(uint32_t id) {
  std::shared_ptr<Stream> stream;
  {
    core::MutexLock lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    stream = it->second;
  }
  // Both FINs, or a reset, may have come since Close armed the timer; there is then nothing left
  // to cut off.
  if (stream->Finished() || !stream->ResetLocally(ErrStreamReset())) return;
  Diagnostic(fmt::format("stream {} got no FIN within the close timeout; resetting it", id));
  SendReset(id);
}

}  // namespace kelmoria::yamux
