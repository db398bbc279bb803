// A yamux session: many byte streams multiplexed over one pair of pipe ends
// (platform::PipeEnd: descriptors on POSIX systems, where one socket used
// for both directions works too; anonymous-pipe HANDLEs on Windows).
//
// The client role opens odd stream ids, the server role even ones. A
// session owns its pipe ends from creation on and closes them when it is
// destroyed or CloseFds() is called (Close() alone leaves them open). The
// ends are read and written through platform::PipeReader and PipeWriter
// (platform/pipe_io.h: what each system needs, e.g. SIGPIPE ignored on
// POSIX systems).
//
// Threads: two per session. One reader thread owns the read end and never
// waits on a stream (data goes into a buffer bounded by the stream's
// window); one control thread writes window updates, ping answers and other
// control frames ahead of any queued data, then the data frames queued by
// Stream::WriteSome, and runs keep-alive and the open and close time-outs.
// Both sleep until there is work, their stop or the next deadline that is
// really due. (The reader must never wait for room in the pipe, and Windows
// pipes have no non-blocking writes: the frames the reader owes the peer
// need a thread of their own; one such thread per session, not one shared
// by all, so that a peer that reads slowly holds back only its own
// session.) Stream::Write goes straight to the pipe from the writing
// thread. Every public method of Session and Stream is safe to call from
// any thread, concurrently, except from inside a Stream::DirectSink or a
// notifier.
//
// Ownership: Sessions are shared (Client/Server return a shared_ptr);
// streams refer to their session weakly, so a stream kept after its session
// is gone fails with ErrSessionShutdown(). A stream stays registered until
// both sides sent FIN or either reset it: Close() or Reset() every stream.
#ifndef KELMORIA_YAMUX_SESSION_H_
#define KELMORIA_YAMUX_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/signal.h"
#include "core/thread_annotations.h"
#include "logging/logger.h"
#include "platform/pipe_end.h"
#include "platform/pipe_io.h"
#include "yamux/errors.h"
#include "yamux/frame.h"

namespace kelmoria::yamux {

using SteadyTime = std::chrono::steady_clock::time_point;

// Session settings; the defaults are those of the agent's plugin sessions.
// Tests shorten the durations.
struct Config {
  // Streams opened by the peer that this side still holds, accepted or
  // waiting to be accepted: a stream beyond it is refused with RST and
  // costs nothing more, and each burst of refusals logs one warning. Only
  // the peer's streams count, since they are what a peer can make this side
  // hold (and keep: every stream the agent serves costs it descriptors);
  // the streams this side opens are its own choice. Also bounds this side's
  // opened streams that the peer has not acknowledged yet (Open waits for a
  // free slot).
  int accept_backlog = 256;
  bool enable_keep_alive = true;
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(30);
  // A frame write that does not complete in this long, and a ping without
  // answer in this long, end the session.
  std::chrono::nanoseconds connection_write_timeout = std::chrono::seconds(10);
  // Receive window of each stream, at least kInitialStreamWindow; anything
  // above the initial window is announced on the SYN or ACK.
  uint32_t max_stream_window_size = kInitialStreamWindow;
  // How long Open waits for a free slot, and how long an opened stream may
  // stay without any answer from the peer (ACK or any other frame) before it
  // is reset with ErrStreamOpenTimeout().
  std::chrono::nanoseconds stream_open_timeout = std::chrono::seconds(75);
  // How long a stream closed with Close() waits for the peer's FIN before
  // it is reset.
  std::chrono::nanoseconds stream_close_timeout = std::chrono::seconds(300);
  // The clock the open and close time-outs and the spacing of warnings run
  // on; null is the real clock. A clock whose time jumps (core::FakeClock)
  // wakes the control thread through Clock::OnJump. Must outlive the
  // session's Close().
  core::Clock* timer_clock = nullptr;
  // Receives the session's own diagnostic lines; empty writes them to
  // standard error.
  std::function<void(std::string_view)> diagnostics;
  // Takes the session's warnings (streams refused over the backlog); empty
  // is the process default logger. The agent's names the plugin.
  std::optional<logging::Logger> logger;
};

// Fails with ErrInvalidInput() for settings a session cannot run with.
core::Error ValidateConfig(const Config& config);

class Session;

// One multiplexed byte stream. Thread-safe: a reader and a writer may work
// at once; concurrent writers are serialised whole (one Write's bytes stay
// together).
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  using TimePoint = SteadyTime;
  static constexpr TimePoint kNoDeadline = TimePoint::max();

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t ID() const { return id_; }

  // Blocks until data is there and copies up to buf.size() bytes of it.
  // 0 means the peer sent FIN and every byte was read (or buf is empty).
  // Fails with ErrStreamReset(), ErrStreamClosed() after Close(),
  // ErrTimeout() at the read deadline, ErrSessionShutdown() once the
  // session ended (bytes that arrived before are still returned first).
  // Credit goes back to the peer once half the window was consumed.
  core::Result<size_t> Read(std::span<char> buf);
  // As Read, but the bytes keep counting against the receive window until
  // ReturnCredit(): for relays that must hand the bytes on before the peer
  // may send more.
  core::Result<size_t> ReadHoldingCredit(std::span<char> buf);
  void ReturnCredit(size_t n);
  // As Read or ReadHoldingCredit, but fails with ErrWouldBlock() instead of
  // waiting (and ignores the read deadline): for event loops, woken by the
  // notifier.
  core::Result<size_t> TryRead(std::span<char> buf, bool hold_credit);

  // A consumer that takes received bytes straight from the session's reader
  // thread, in order, whenever nothing is buffered or held ahead of them:
  // it must not block and returns how many of the bytes it took (the rest
  // is buffered for Read). Taken bytes count as consumed. An empty sink
  // detaches; detaching waits for a call in progress to return, so that the
  // caller may then release what the sink used.
  using DirectSink = std::function<size_t(std::string_view)>;
  void SetDirectSink(DirectSink sink);

  // Called, without any lock of the stream held, whenever a TryRead or a
  // WriteSome that found nothing to do may now succeed or fail: bytes were
  // buffered, FIN or RST arrived, the stream was reset here, credit came,
  // or the session ended. Runs on whichever thread caused it (mostly the
  // session's reader) and must not block; it may run once more after it
  // was replaced. An empty notifier detaches.
  using Notifier = std::function<void()>;
  void SetNotifier(Notifier notifier);

  // Writes every byte, blocking while the peer's window is exhausted.
  // Fails with ErrStreamClosed() after CloseWrite()/Close(),
  // ErrStreamReset(), ErrTimeout() at the write deadline (some bytes may
  // have been sent), or the session's end.
  core::Error Write(std::string_view data);
  // Never waits: takes as many leading bytes of `data` as the peer's window
  // allows (0 when it is exhausted; the notifier tells when credit comes)
  // and queues them for the session's control thread to write, in order.
  // Fails as Write does. After one WriteSome, use no Write on the stream:
  // its FIN then follows the queued frames.
  core::Result<size_t> WriteSome(std::string_view data);

  // Sends FIN: no more data from this side; reading goes on. Idempotent.
  core::Error CloseWrite();
  // CloseWrite, and stop reading: buffered data is dropped and data that
  // still arrives resets the stream. Without the peer's FIN within the
  // close time-out the stream is reset. Idempotent.
  core::Error Close();
  // Sends RST and fails every pending and later call with ErrStreamReset().
  core::Error Reset();

  // kNoDeadline clears a deadline. A change wakes blocked calls.
  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

 private:
  friend class Session;
  Stream(std::weak_ptr<Session> session, uint32_t id, uint32_t max_window, bool opened_here);

  core::Result<size_t> ReadImpl(std::span<char> buf, bool hold_credit, bool wait);
  void Notify();
  // Adds consumed bytes to the credit owed to the peer; returns the window
  // update to send, 0 for none.
  uint32_t TakeCreditLocked(size_t n) KELMORIA_REQUIRES(mu_);
  void SendWindowUpdate(uint32_t delta);

  // What the session must do after a frame was applied to the stream.
  struct FrameOutcome {
    bool remove = false;         // the stream is finished: unregister it
    bool send_rst = false;       // answer with RST (data after our Close)
    bool acknowledged = false;   // first answer on a stream we opened
    uint32_t window_update = 0;  // credit for bytes the direct sink took
  };
  // Applies one received frame (flags, window increment or payload). The
  // payload is `payload`; `owned`, when not null, holds the same bytes and
  // may be taken instead of copied (a view into the session's read buffer
  // comes without one).
  FrameOutcome OnFrame(FrameType type, uint16_t flags, uint32_t length, std::string_view payload,
                       std::string* owned);
  // Hands `payload` to the direct sink, buffering what it does not take
  // (and then sets *wake_readers); returns the window update owed. mu_ is
  // released during the sink call and held again on return.
  uint32_t DeliverLocked(std::string_view payload, std::string* owned, bool* wake_readers)
      KELMORIA_REQUIRES(mu_);
  // True when `length` more payload bytes fit the receive window.
  bool FitsWindow(uint32_t length);
  // The session ended: fail everything that waits.
  void OnSessionEnd();
  // Marks the stream reset by this side with `reason` for the application;
  // true when it was not reset or finished before (so RST must be sent).
  bool ResetLocally(const core::Error& reason);
  // State checks for the session's timers and control thread.
  bool AwaitingAck();
  bool IsReset();
  bool Finished();
  // Clears the awaiting-ACK mark; true when it was set.
  bool ClearAwaitingAck();
  // The window above the initial one, granted on SYN or ACK; 0 for none.
  uint32_t GrowWindowToMax();

  const std::weak_ptr<Session> session_;
  const uint32_t id_;
  const uint32_t max_window_;

  // Serialises whole Write calls and orders FIN after them.
  core::Mutex write_mu_ KELMORIA_ACQUIRED_BEFORE(mu_);

  mutable core::Mutex mu_;  // guards every field below
  core::CondVar read_cv_;
  core::CondVar write_cv_;
  std::deque<std::string> chunks_ KELMORIA_GUARDED_BY(mu_);  // received, unread payload
  size_t front_offset_ KELMORIA_GUARDED_BY(mu_) = 0;  // bytes of chunks_.front() already read
  size_t buffered_ KELMORIA_GUARDED_BY(mu_) = 0;      // unread bytes in chunks_
  size_t held_ KELMORIA_GUARDED_BY(mu_) = 0;  // read with ReadHoldingCredit, not yet returned
  std::shared_ptr<DirectSink> sink_ KELMORIA_GUARDED_BY(mu_);    // empty: none
  std::shared_ptr<Notifier> notifier_ KELMORIA_GUARDED_BY(mu_);  // empty: none
  bool queued_writes_ KELMORIA_GUARDED_BY(mu_) = false;  // WriteSome was used: FIN goes behind
  bool sink_busy_ KELMORIA_GUARDED_BY(mu_) = false;      // the reader thread is inside the sink
  core::CondVar sink_cv_;                                // signalled when sink_busy_ clears
  uint32_t recv_window_ KELMORIA_GUARDED_BY(mu_);        // bytes the peer may still send
  uint32_t owed_credit_ KELMORIA_GUARDED_BY(mu_) = 0;    // consumed bytes not yet credited back
  uint32_t send_window_ KELMORIA_GUARDED_BY(mu_) = kInitialStreamWindow;  // bytes we may still send
  bool awaiting_ack_ KELMORIA_GUARDED_BY(mu_);         // opened here, no answer yet
  bool local_fin_ KELMORIA_GUARDED_BY(mu_) = false;    // FIN sent
  bool remote_fin_ KELMORIA_GUARDED_BY(mu_) = false;   // FIN received
  bool read_closed_ KELMORIA_GUARDED_BY(mu_) = false;  // Close() called
  bool reset_ KELMORIA_GUARDED_BY(mu_) = false;        // RST sent or received
  bool session_ended_ KELMORIA_GUARDED_BY(mu_) = false;
  core::Error reset_reason_ KELMORIA_GUARDED_BY(mu_);  // what calls fail with once reset_
  TimePoint read_deadline_ KELMORIA_GUARDED_BY(mu_) = kNoDeadline;
  TimePoint write_deadline_ KELMORIA_GUARDED_BY(mu_) = kNoDeadline;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Role { kClient, kServer };

  // Starts a session over `read_end` and `write_end` (equal for a socket),
  // taking ownership of both. Fails with ErrInvalidInput() for a bad
  // config or pipe end; the ends are closed then too.
  static core::Result<std::shared_ptr<Session>> Client(platform::PipeEnd read_end,
                                                       platform::PipeEnd write_end,
                                                       Config config = {});
  static core::Result<std::shared_ptr<Session>> Server(platform::PipeEnd read_end,
                                                       platform::PipeEnd write_end,
                                                       Config config = {});

  // Close(), then closes the pipe ends.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new stream towards the peer; its SYN is sent at once and data may
  // follow before the peer acknowledges. Fails with ErrSessionShutdown(),
  // ErrLocalGoAway() / ErrRemoteGoAway() after a go-away, ErrTimeout() when
  // no open slot frees within the open time-out, ErrStreamsExhausted().
  core::Result<std::shared_ptr<Stream>> Open();
  // The next stream the peer opened, acknowledged on return. Fails with
  // ErrSessionShutdown() or the context's error (ErrCanceled(),
  // ErrDeadlineExceeded()).
  core::Result<std::shared_ptr<Stream>> Accept(const core::Context& ctx = core::Context());
  // As Accept, but never waits: null when no stream is waiting.
  core::Result<std::shared_ptr<Stream>> TryAccept();
  // Called from the reader thread, without locks held, each time the peer
  // opened a stream that waits to be accepted; must not block. Set it
  // before the peer can open streams (or TryAccept once after setting).
  void SetAcceptNotifier(std::function<void()> notifier);

  // Round-trip time of one ping; ErrTimeout() without answer within the
  // connection write time-out.
  core::Result<std::chrono::nanoseconds> Ping();
  // Tells the peer (normal termination) that this side accepts and opens no
  // new streams; existing streams go on.
  core::Error GoAway();

  // Ends the session: every stream and waiting call fails, threads are
  // joined. Control frames still queued (a go-away from GoAway() just
  // before) get one write attempt that never waits. The
  // pipe ends stay open until CloseFds() or destruction, so that a child
  // process on the other end keeps its pipes until its owner releases them.
  // Idempotent; must not be called from inside a DirectSink.
  void Close();
  // Close(), then closes both pipe ends.
  void CloseFds();

  bool IsClosed() const;
  // Closed once the session ended, for whatever reason.
  core::Signal Done() const { return done_; }
  // Why the session ended: ErrSessionShutdown() after Close(),
  // ErrPeerClosed() at end of input or when a write finds the peer gone
  // (EPIPE, ECONNRESET), ErrKeepAliveTimeout(),
  // ErrConnectionWriteTimeout(), an ErrProtocol() violation, an
  // ErrRemoteGoAway() error code, or a read/write error. Empty while live.
  core::Error Err() const;
  size_t NumStreams() const;
  Role role() const { return role_; }

 private:
  friend class Stream;
  Session(Role role, Config config);
  static core::Result<std::shared_ptr<Session>> Start(Role role, platform::PipeEnd read_end,
                                                      platform::PipeEnd write_end, Config config);

  // --- writing (any thread) ---
  // Queues a control frame for the control thread (or the next data write)
  // to send; never blocks.
  void QueueControl(const Header& h);
  // Queues a data frame (or a FIN behind data) of `stream` for the control
  // thread, behind the data frames queued before; never blocks.
  void QueueData(std::shared_ptr<Stream> stream, const Header& h, std::string payload);
  // Writes the queued data frames, each behind the control frames queued
  // by then. False once the session failed.
  bool WriteQueuedData();
  // Writes one data frame, queued control frames first. Blocks up to the
  // connection write time-out; a time-out ends the session.
  core::Error WriteData(uint32_t id, uint16_t flags, std::string_view payload);
  // Writes queued control frames plus an optional data frame.
  core::Error WriteFramesLocked(const Header* data_header, std::string_view payload)
      KELMORIA_REQUIRES(write_mu_);
  // One non-blocking attempt to write the queued control frames.
  void FlushControlNoWait();

  // --- reading (reader thread) ---
  void ReadLoop(std::stop_token stop);
  // One read from the peer: the bytes read (waiting for some), 0 once the
  // session failed (end of input, a read error or the session's end).
  size_t ReadSome(char* dst, size_t len);
  // Fills the read buffer with at least `need` bytes; false at the end.
  bool FillAtLeast(size_t need);
  // Reads `n` payload bytes (from the buffer, then the pipe).
  bool ReadPayload(uint32_t n, std::string* out);
  bool DiscardPayload(uint32_t n);
  // Handles one header; false ends the loop.
  bool HandleFrame(const Header& h);
  bool HandleStreamFrame(const Header& h);
  void HandlePing(const Header& h);
  bool HandleGoAway(const Header& h);
  // Sends a protocol-error go-away (bounded by the write time-out) and ends
  // the session with `err`.
  void ProtocolFailure(core::Error err);

  // --- control thread ---
  void ControlLoop(std::stop_token stop);
  // Now on the clock the open and close timers run on.
  SteadyTime TimerNow() const;
  // Queues the keep-alive ping that is due.
  void SendKeepAlivePing();
  // True when `id` answers the keep-alive ping that is out.
  bool KeepAliveAnswered(uint32_t id);
  // Wakes the control thread to look at its timers again.
  void WakeControl();
  void OnOpenTimeout(uint32_t id);
  void OnCloseTimeout(uint32_t id);

  // --- shared helpers ---
  // Ends the session once with `err`; wakes every waiter.
  void Fail(core::Error err);
  void RemoveStream(uint32_t id);
  void StreamAcknowledged();
  void ArmCloseTimer(uint32_t id);
  void SendReset(uint32_t id);
  void Diagnostic(std::string_view line) const;
  bool IsLocalId(uint32_t id) const;

  // The peer's streams refused over the backlog, and which refusal starts
  // a burst worth a warning: the first; after that the first once a stream
  // of the peer was admitted again and the last warning is a minute old, so
  // that a peer that keeps opening streams at the bound costs a log line
  // now and then, never one per stream. The reader thread's alone.
  class RefusalBursts {
   public:
    // Counts one refusal at `now` (on the timer clock); true when it
    // starts a burst.
    bool Refused(SteadyTime now);
    void Admitted() { admitted_ = true; }
    uint64_t total() const { return total_; }

   private:
    uint64_t total_ = 0;
    bool warned_ = false;
    bool admitted_ = false;  // since the last warning
    SteadyTime last_warning_{};
  };

  const Role role_;
  const Config config_;
  // The pipe ends: set by Start, stopped by Fail (under io_mu_), closed and
  // dropped by CloseFds (under write_mu_ and io_mu_, once the reader
  // thread is joined). The reader is used by the reader thread alone, the
  // writer under write_mu_.
  core::Mutex io_mu_ KELMORIA_ACQUIRED_AFTER(write_mu_);
  std::unique_ptr<platform::PipeReader> reader_io_;
  std::unique_ptr<platform::PipeWriter> writer_io_;

  mutable core::Mutex mu_ KELMORIA_ACQUIRED_BEFORE(ctl_mu_);  // guards every field in this block
  core::CondVar accept_cv_;
  core::CondVar open_cv_;
  core::CondVar ping_cv_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_ KELMORIA_GUARDED_BY(mu_);
  // Opened by the peer, not accepted.
  std::deque<std::shared_ptr<Stream>> accept_queue_ KELMORIA_GUARDED_BY(mu_);
  int peer_streams_ KELMORIA_GUARDED_BY(mu_) = 0;   // of streams_, those the peer opened
  uint64_t next_id_ KELMORIA_GUARDED_BY(mu_);       // wider than ids so that exhaustion is visible
  int unacked_opens_ KELMORIA_GUARDED_BY(mu_) = 0;  // streams opened here awaiting ACK
  bool local_go_away_ KELMORIA_GUARDED_BY(mu_) = false;
  bool remote_go_away_ KELMORIA_GUARDED_BY(mu_) = false;
  std::atomic<bool> ended_ = false;  // written under mu_; read anywhere
  core::Error err_ KELMORIA_GUARDED_BY(mu_);
  uint32_t next_ping_id_ KELMORIA_GUARDED_BY(mu_) = 1;
  std::map<uint32_t, bool> pings_ KELMORIA_GUARDED_BY(mu_);  // ping id -> answered
  std::shared_ptr<std::function<void()>> accept_notifier_ KELMORIA_GUARDED_BY(mu_);

  // Held while bytes go to writer_io_; a write that fails ends the session
  // (Fail) under it.
  core::Mutex write_mu_ KELMORIA_ACQUIRED_BEFORE(mu_, ctl_mu_);
  // The control frames being written; kept to reuse its room.
  std::vector<Header> write_control_ KELMORIA_GUARDED_BY(write_mu_);

  core::Mutex ctl_mu_;  // guards every field in this block
  core::CondVar ctl_cv_;
  std::vector<Header> ctl_queue_ KELMORIA_GUARDED_BY(ctl_mu_);
  // Data frames queued by WriteSome: bounded by the peer's windows.
  struct QueuedFrame {
    std::shared_ptr<Stream> stream;
    Header header;
    std::string payload;
  };
  std::deque<QueuedFrame> data_queue_ KELMORIA_GUARDED_BY(ctl_mu_);
  bool ctl_wake_ KELMORIA_GUARDED_BY(ctl_mu_) = false;  // timers changed or the timer clock jumped
  struct Timer {
    enum Kind { kOpen, kClose } kind;
    uint32_t id;
  };
  std::multimap<SteadyTime, Timer> timers_ KELMORIA_GUARDED_BY(ctl_mu_);  // on the timer clock
  // Keep-alive, on the steady clock: when the next ping is due (max while
  // one is out or without keep-alive), and by when the ping that is out
  // must be answered (max while none is out).
  SteadyTime keep_alive_next_ KELMORIA_GUARDED_BY(ctl_mu_) = SteadyTime::max();
  SteadyTime keep_alive_deadline_ KELMORIA_GUARDED_BY(ctl_mu_) = SteadyTime::max();
  uint32_t keep_alive_ping_ KELMORIA_GUARDED_BY(ctl_mu_) = 0;
  // Wakes the control thread when the timer clock jumps; set before the
  // threads start, dropped by Close() (under close_mu_). Declared after
  // ctl_mu_ and ctl_cv_, so it is destroyed before them.
  std::unique_ptr<core::Clock::JumpWake> clock_wake_;

  // Read buffer of the reader thread: bytes [rpos_, rend_) are unparsed.
  std::unique_ptr<unsigned char[]> rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  // The reader thread's too.
  RefusalBursts refusals_;
  bool go_away_refusal_noted_ = false;

  // Serialises Close/CloseFds (joins, pipe closes).
  core::Mutex close_mu_ KELMORIA_ACQUIRED_BEFORE(write_mu_);
  core::Signal done_;
  std::jthread reader_;
  std::jthread control_;
};

}  // namespace kelmoria::yamux

#endif  // KELMORIA_YAMUX_SESSION_H_
