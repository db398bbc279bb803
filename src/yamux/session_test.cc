/*
 * Exercises yamux sessions from two angles. The parameterised suite joins a client session to a
 * server session over either transport and checks streams, flow control, half-close, reset and
 * shutdown as a user sees them. The limits tests vary the Config, and the raw-peer tests put one
 * client session opposite a RawPeer that writes and reads frames by hand, to reach time-outs and
 * protocol errors. Calls that would block each other run in jthreads, which join when they go out
 * of scope. Results that depend on the other end are waited for with WaitUntil, ReadUntil or a
 * deadline.
 */
#include "yamux/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "yamux/frame.h"
#include "yamux/testing/testutil.h"

namespace kelmoria::yamux {
namespace {

using namespace std::chrono_literals;
using testing::FastConfig;
using testing::In;
using testing::MakeSessionPair;
using testing::MakeTransport;
using testing::Pattern;
using testing::RawPeer;
using testing::ReadAll;
using testing::ReadExactly;
using testing::Transport;
using testing::WaitUntil;

// Payload sizes are given in multiples of this, because with the default window a write of more
// than kWindow bytes can finish only after the receiver has given credit back.
constexpr uint32_t kWindow = kInitialStreamWindow;

// The bytes within the id and the length all differ, so a swapped byte order shows in the
// comparison. The expected array reads as version 0, type 1, flags 0x0005 (SYN and FIN together),
// then id and length, most significant byte first.
TEST(FrameTest, HeaderIsBigEndianAndRoundTrips) {
  Header h;
  h.type = static_cast<uint8_t>(FrameType::kWindowUpdate);
  h.flags = kFlagSyn | kFlagFin;
  h.stream_id = 0x01020304;
  h.length = 0xA0B0C0D0;
  auto b = EncodeHeader(h);
  const HeaderBytes want = {0, 1, 0, 5, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(b, want);
  EXPECT_EQ(DecodeHeader(b.data()), h);
}

// Behaviour that must hold on sockets and on pipes alike.
class SessionTest : public ::testing::TestWithParam<Transport> {
 protected:
  // MakeSessionPair returns an empty pair when either session could not be made. A fatal failure
  // in SetUp keeps the test body from running, so the tests can use pair_ without checking it
  // again.
  void SetUp() override {
    pair_ = MakeSessionPair(GetParam());
    ASSERT_TRUE(pair_.client && pair_.server);
  }
  // A stream opened by the client and accepted by the server.
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> Connect() {
    // Both calls run on one thread, so this relies on Open returning before the server accepts.
    // The checks are EXPECT because ASSERT needs a function that returns void. After a failure the
    // result is two null pointers, which callers must test before use.
    auto c = pair_.client->Open();
    EXPECT_TRUE(c.has_value());
    auto s = pair_.server->Accept();
    EXPECT_TRUE(s.has_value());
    if (!c || !s) return {};
    return {*c, *s};
  }
  testing::SessionPair pair_;
};

// Each round opens one stream from either side and sends bytes over it. Two rounds are the least
// that show the step between ids as well as the first one: 1 then 3 for the client, 2 then 4 for
// the server.
TEST_P(SessionTest, BothRolesOpenAndAcceptWithTheirIdParity) {
  std::vector<uint32_t> client_ids, server_ids;
  for (int i = 0; i < 2; ++i) {
    auto opened = pair_.client->Open();
    ASSERT_TRUE(opened);
    // The write comes before the server's Accept, so data sent on a stream not yet accepted has to
    // be kept for whoever accepts it.
    ASSERT_FALSE((*opened)->Write("from client"));
    auto accepted = pair_.server->Accept();
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)->ID(), (*opened)->ID());
    EXPECT_EQ(ReadExactly(**accepted, 11).value_or(""), "from client");
    client_ids.push_back((*opened)->ID());

    auto back = pair_.server->Open();
    ASSERT_TRUE(back);
    auto got = pair_.client->Accept();
    ASSERT_TRUE(got);
    ASSERT_FALSE((*got)->Write("from client to server-opened"));
    EXPECT_EQ(ReadExactly(**back, 28).value_or(""), "from client to server-opened");
    server_ids.push_back((*back)->ID());
  }
  EXPECT_EQ(client_ids, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(server_ids, (std::vector<uint32_t>{2, 4}));
}

// Each payload is over four windows long, so neither writer can finish unless credit keeps coming
// back. The two seeds and lengths differ, so bytes that end up in the wrong direction are noticed.
TEST_P(SessionTest, DataFarPastTheWindowFlowsBothWaysAtOnce) {
  auto [c, s] = Connect();
  ASSERT_TRUE(c && s);
  const std::string up = Pattern(4 * kWindow + 123, 1);
  const std::string down = Pattern(4 * kWindow + 77, 2);
  // The init capture copies the shared_ptr, so the thread holds its own reference to the stream.
  // The payload is captured by reference, which works because the jthread is declared after it and
  // therefore joins before it is destroyed.
  std::jthread client_writer([&, c = c] {
    EXPECT_FALSE(c->Write(up));
    EXPECT_FALSE(c->CloseWrite());
  });
  std::jthread server_writer([&, s = s] {
    EXPECT_FALSE(s->Write(down));
    EXPECT_FALSE(s->CloseWrite());
  });
  // While this drains the client's data nobody reads at the client, so the server's writer stalls
  // after one window. The upward direction must still run to its end, or the second ReadAll is
  // never reached.
  auto at_server = ReadAll(*s);
  auto at_client = ReadAll(*c);
  ASSERT_TRUE(at_server && at_client);
  EXPECT_TRUE(*at_server == up) << "server got " << at_server->size() << " bytes";
  EXPECT_TRUE(*at_client == down) << "client got " << at_client->size() << " bytes";
  client_writer.join();
  server_writer.join();
  // Both FINs seen: the streams leave both sessions.
  EXPECT_TRUE(WaitUntil(
      [&] { return pair_.client->NumStreams() == 0 && pair_.server->NumStreams() == 0; }));
}

// Follows the credit of one stream. A full window leaves none, a quarter read gives none back, and
// the second quarter brings the total consumed to half a window, at which point the writer may
// send again.
TEST_P(SessionTest, ExhaustedWindowBlocksTheWriterUntilTheReaderConsumes) {
  auto [c, s] = Connect();
  ASSERT_TRUE(c && s);
  c->SetWriteDeadline(In(2000ms));
  ASSERT_FALSE(c->Write(Pattern(kWindow)));
  // The peer has read nothing: not one more byte may go.
  c->SetWriteDeadline(In(100ms));
  EXPECT_TRUE(c->Write("x").Is(ErrTimeout()));
  // Reading less than half a window returns no credit yet.
  auto first = ReadExactly(*s, kWindow / 4);
  ASSERT_TRUE(first);
  // In gives a fixed point in time, not a duration, so the deadline that has just expired must be
  // replaced before another write is tried.
  c->SetWriteDeadline(In(100ms));
  EXPECT_TRUE(c->Write("x").Is(ErrTimeout()));
  // Half a window consumed: credit goes back and the writer moves on.
  ASSERT_TRUE(ReadExactly(*s, kWindow / 4));
  c->SetWriteDeadline(In(2000ms));
  EXPECT_FALSE(c->Write("y"));
  // Half of the first window is still unread, and one byte follows it, hence kWindow / 2 + 1. The
  // last byte is 'y' only if neither timed-out "x" was sent, so this also shows that a write that
  // timed out left nothing behind and the stream stayed usable.
  auto rest = ReadExactly(*s, kWindow / 2 + 1);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->back(), 'y');
}

// Shows that taking bytes out and giving credit back are separate steps with ReadHoldingCredit.
// The whole window is read, yet the writer stays blocked until ReturnCredit is called for the
// bytes held.
TEST_P(SessionTest, HeldCreditGoesBackOnlyWhenReturned) {
  auto [c, s] = Connect();
  ASSERT_TRUE(c && s);
  ASSERT_FALSE(c->Write(Pattern(kWindow)));
  std::string buf(kWindow, '\0');
  size_t held = 0;
  // One call may return less than was asked for, so the loop goes on until the full window is in
  // buf. With less taken, the time-out below would not show that the credit is being held.
  while (held < kWindow) {
    auto n = s->ReadHoldingCredit(std::span<char>(buf.data() + held, kWindow - held));
    ASSERT_TRUE(n && *n > 0);
    held += *n;
  }
  c->SetWriteDeadline(In(100ms));
  EXPECT_TRUE(c->Write("x").Is(ErrTimeout()));
  s->ReturnCredit(kWindow);
  c->SetWriteDeadline(In(2000ms));
  EXPECT_FALSE(c->Write("x"));
  EXPECT_EQ(ReadExactly(*s, 1).value_or(""), "x");
}

TEST_P(SessionTest, AStalledStreamDoesNotStallTheOthers) {
  auto [stalled_c, stalled_s] = Connect();
  auto [c, s] = Connect();
  ASSERT_TRUE(stalled_c && c);
  // A full window that nobody reads sits in the receiver's buffer.
  ASSERT_FALSE(stalled_c->Write(Pattern(kWindow)));
  // Three windows on the second stream need credit to come back while the first stream's buffer
  // stays full. If the receiving session waited for room on the first stream, this transfer could
  // not finish.
  const std::string data = Pattern(3 * kWindow, 9);
  std::jthread writer([&, c = c] {
    EXPECT_FALSE(c->Write(data));
    EXPECT_FALSE(c->CloseWrite());
  });
  auto got = ReadAll(*s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
}

TEST_P(SessionTest, HalfCloseWorksInBothDirections) {
  auto [c, s] = Connect();
  ASSERT_TRUE(c && s);
  ASSERT_FALSE(c->Write("question"));
  ASSERT_FALSE(c->CloseWrite());
  // After CloseWrite the refusal is a local one, ErrStreamClosed, and the bytes "more" must not
  // show up in what the server reads next.
  EXPECT_TRUE(c->Write("more").Is(ErrStreamClosed()));
  EXPECT_EQ(ReadAll(*s).value_or("<error>"), "question");
  // The server's direction is still open.
  ASSERT_FALSE(s->Write("answer"));
  // The client's FIN has been read, but the server has not sent its own, so the stream still
  // counts. It leaves the sessions only once both directions are finished.
  EXPECT_EQ(pair_.server->NumStreams(), 1u);
  ASSERT_FALSE(s->CloseWrite());
  EXPECT_EQ(ReadAll(*c).value_or("<error>"), "answer");
  EXPECT_TRUE(WaitUntil(
      [&] { return pair_.client->NumStreams() == 0 && pair_.server->NumStreams() == 0; }));
}

// A reset has to end a read on the far side and fail later calls on both sides, including reads by
// the end that asked for it. The test holds whether the reader is already waiting when Reset runs
// or gets to Read afterwards.
TEST_P(SessionTest, ResetFailsBothEndsAtOnce) {
  auto [c, s] = Connect();
  ASSERT_TRUE(c && s);
  core::Error blocked_read;
  std::jthread server_reader([&, s = s] {
    char b[16];
    blocked_read = core::ErrorOf(s->Read(b));
  });
  ASSERT_FALSE(c->Reset());
  // The join makes the thread's write to blocked_read visible here; reading the variable earlier
  // would be a data race.
  server_reader.join();
  EXPECT_TRUE(blocked_read.Is(ErrStreamReset())) << blocked_read.Message();
  EXPECT_TRUE(s->Write("late").Is(ErrStreamReset()));
  char b[4];
  EXPECT_TRUE(core::ErrorOf(c->Read(b)).Is(ErrStreamReset()));
  EXPECT_TRUE(WaitUntil(
      [&] { return pair_.client->NumStreams() == 0 && pair_.server->NumStreams() == 0; }));
}

TEST_P(SessionTest, GoAwayRefusesNewStreamsAndKeepsOldOnes) {
  auto [c, s] = Connect();
  ASSERT_TRUE(c && s);
  ASSERT_FALSE(pair_.server->GoAway());
  // The side that sent the go-away knows at once, so this is checked directly. The client learns
  // of it when the frame arrives, so its Open is polled; an attempt made before then may still
  // succeed, and that stream is simply dropped.
  EXPECT_TRUE(core::ErrorOf(pair_.server->Open()).Is(ErrLocalGoAway()));
  EXPECT_TRUE(WaitUntil([&] { return core::ErrorOf(pair_.client->Open()).Is(ErrRemoteGoAway()); }));
  ASSERT_FALSE(c->Write("still here"));
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_EQ(ReadAll(*s).value_or("<error>"), "still here");
  EXPECT_FALSE(pair_.client->IsClosed());
}

TEST_P(SessionTest, EndOfInputEndsTheSessionAndEveryStream) {
  auto [c, s] = Connect();
  ASSERT_TRUE(c && s);
  ASSERT_FALSE(s->Write("buffered before the end"));
  ASSERT_TRUE(WaitUntil([&] { return pair_.client->NumStreams() == 1; }));
  std::atomic<bool> accept_failed = false;
  // Accept is called on its own thread because no further stream will come: it has to be released
  // by the end of the session, and the result is checked after the join.
  std::jthread acceptor(
      [&] { accept_failed = core::ErrorOf(pair_.client->Accept()).Is(ErrSessionShutdown()); });
  // The peer process is gone: its descriptors close.
  pair_.server->CloseFds();
  ASSERT_TRUE(pair_.client->Done().WaitFor(5s));
  // Two errors are told apart here. Err gives the reason the session ended, ErrPeerClosed, while
  // calls on the session and its streams report ErrSessionShutdown.
  EXPECT_TRUE(pair_.client->Err().Is(ErrPeerClosed())) << pair_.client->Err().Message();
  acceptor.join();
  EXPECT_TRUE(accept_failed);
  // Bytes that arrived before the end are still delivered, then the end.
  EXPECT_EQ(ReadExactly(*c, 23).value_or(""), "buffered before the end");
  char b[8];
  EXPECT_TRUE(core::ErrorOf(c->Read(b)).Is(ErrSessionShutdown()));
  EXPECT_TRUE(c->Write("x").Is(ErrSessionShutdown()));
  EXPECT_TRUE(core::ErrorOf(pair_.client->Open()).Is(ErrSessionShutdown()));
}

// Every stream sends its own pattern and length, from exactly one window for stream 0 to kWindow +
// 11000 bytes for stream 11, and expects the same bytes back. A chunk delivered to the wrong
// stream breaks the comparison there.
TEST_P(SessionTest, ManyStreamsInParallelKeepTheirBytesApart) {
  constexpr int kStreams = 12;
  std::vector<std::jthread> workers;
  std::atomic<int> ok = 0;
  for (int i = 0; i < kStreams; ++i) {
    auto opened = pair_.client->Open();
    ASSERT_TRUE(opened);
    workers.emplace_back([&, st = *opened, i] {
      const std::string data = Pattern(kWindow + 1000 * i, i);
      // Writing and reading the echo run side by side, so the echoed bytes are consumed while the
      // upload is still going on. The inner thread uses data by reference and joins before the
      // worker's lambda returns.
      std::jthread w([&] {
        EXPECT_FALSE(st->Write(data));
        EXPECT_FALSE(st->CloseWrite());
      });
      auto echoed = ReadAll(*st);
      if (echoed && *echoed == data) ++ok;
    });
  }
  std::vector<std::jthread> echoes;
  for (int i = 0; i < kStreams; ++i) {
    auto accepted = pair_.server->Accept();
    ASSERT_TRUE(accepted);
    echoes.emplace_back([st = *accepted] {
      char buf[8192];
      for (;;) {
        auto n = st->Read(buf);
        // A count of 0 is the client's FIN. The loop also ends on an error, and the Close that
        // follows sends the FIN that lets the worker's ReadAll return.
        if (!n || *n == 0) break;
        if (st->Write(std::string_view(buf, *n))) break;
      }
      (void)st->Close();
    });
  }
  // Destroying a jthread joins it, so clearing both vectors waits for all the threads and the
  // value of ok is final when it is checked.
  workers.clear();
  echoes.clear();
  EXPECT_EQ(ok.load(), kStreams);
}

TEST_P(SessionTest, DeadlinesBoundReadsAndCanBeChanged) {
  auto [c, s] = Connect();
  ASSERT_TRUE(c && s);
  char b[4];
  // The first read has nothing to receive and must end by the deadline. The time-out belongs to
  // that call alone: the same stream reads normally once the deadline is cleared.
  s->SetReadDeadline(In(50ms));
  EXPECT_TRUE(core::ErrorOf(s->Read(b)).Is(ErrTimeout()));
  // Clearing the deadline lets a blocked read wait for data again.
  s->SetReadDeadline(Stream::kNoDeadline);
  std::jthread writer([c = c] { EXPECT_FALSE(c->Write("late")); });
  EXPECT_EQ(ReadExactly(*s, 4).value_or(""), "late");
}

TEST_P(SessionTest, DirectSinkTakesBytesInOrderAndTheyCountAsConsumed) {
  auto [c, s] = Connect();
  ASSERT_TRUE(c && s);
  std::mutex mu;
  std::string sunk;
  bool full = false;
  // Takes whole deliveries up to a window and a half, then half of one,
  // then nothing: what it left must come out of Read, in order, before
  // anything that arrived later.
  s->SetDirectSink([&](std::string_view b) -> size_t {
    // The sink is called while the test thread polls full, so both sides take the mutex for the
    // shared state.
    std::lock_guard lock(mu);
    if (full) return 0;
    size_t n = b.size();
    if (sunk.size() + n > kWindow + kWindow / 2) {
      n /= 2;
      full = true;
    }
    sunk.append(b.substr(0, n));
    return n;
  });
  const std::string data = Pattern(3 * kWindow, 11);
  // Bounds the test if the sink's bytes gave no credit back: the writer would stop after one
  // window and fail here rather than wait for ever.
  c->SetWriteDeadline(In(5000ms));
  std::jthread writer([&, c = c] {
    EXPECT_FALSE(c->Write(data));
    EXPECT_FALSE(c->CloseWrite());
  });
  // More than a window passed before anything was read: the sink's bytes
  // gave credit back.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return full;
  }));
  // Once full is set the sink returns before touching sunk, so it can be read here without the
  // mutex. The bound follows from the sink's arithmetic: a delivery n of at most one window that
  // takes the total past 1.5 windows leaves more than 1.5 - 0.5 = 1 window after half of it is
  // taken.
  EXPECT_GT(sunk.size(), kWindow);
  auto rest = ReadAll(*s);
  ASSERT_TRUE(rest);
  // The sink refers to mu, sunk and full on this stack frame, so it is removed before they go
  // away.
  s->SetDirectSink(nullptr);
  EXPECT_TRUE(sunk + *rest == data);
}

TEST_P(SessionTest, PingGetsAnAnswer) {
  auto rtt = pair_.client->Ping();
  ASSERT_TRUE(rtt) << rtt.error().Message();
  EXPECT_GT(rtt->count(), 0);
  EXPECT_TRUE(pair_.server->Ping());
}

// Runs each SessionTest once per transport and puts the transport's name in the test's name, so a
// failure shows which one it came from.
INSTANTIATE_TEST_SUITE_P(Transports, SessionTest,
                         ::testing::Values(Transport::kSocketPair, Transport::kPipes),
                         [](const auto& info) { return testing::TransportName(info.param); });

// Nothing is accepted while the three streams are opened, so two fill the backlog and the third is
// refused. The refusal must touch that stream alone: the first two are then accepted in the order
// they were opened, with their data intact.
TEST(SessionLimitsTest, StreamsBeyondTheAcceptBacklogAreRefusedWithReset) {
  Config server = FastConfig();
  server.accept_backlog = 2;
  auto pair = MakeSessionPair(Transport::kSocketPair, FastConfig(), server);
  std::vector<std::shared_ptr<Stream>> opened;
  for (int i = 0; i < 3; ++i) {
    auto st = pair.client->Open();
    ASSERT_TRUE(st);
    core::Error err = (*st)->Write("hello");
    if (i < 2) {
      ASSERT_FALSE(err) << err.Message();
    } else {
      // The refusal of the third may already be back.
      EXPECT_TRUE(!err || err.Is(ErrStreamReset())) << err.Message();
    }
    opened.push_back(*st);
  }
  char b[8];
  opened[2]->SetReadDeadline(In(5000ms));
  EXPECT_TRUE(core::ErrorOf(opened[2]->Read(b)).Is(ErrStreamReset()));
  for (int i = 0; i < 2; ++i) {
    auto st = pair.server->Accept();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->ID(), opened[i]->ID());
    EXPECT_EQ(ReadExactly(**st, 5).value_or(""), "hello");
  }
}

TEST(SessionLimitsTest, LargerWindowIsAnnouncedOnSynAndAck) {
  Config c = FastConfig();
  c.max_stream_window_size = 4 * kWindow;
  auto pair = MakeSessionPair(Transport::kSocketPair, c, c);
  auto opened = pair.client->Open();
  ASSERT_TRUE(opened);
  auto accepted = pair.server->Accept();
  ASSERT_TRUE(accepted);
  // Neither side reads: each may still send its peer's whole larger window.
  (*opened)->SetWriteDeadline(In(2000ms));
  (*accepted)->SetWriteDeadline(In(2000ms));
  // The server writes first, relying on the window the client announced with its SYN. The client's
  // write below needs the one announced with the server's ACK. With the initial window alone
  // either write would stop after a quarter of its bytes and time out.
  EXPECT_FALSE((*accepted)->Write(Pattern(4 * kWindow)));
  EXPECT_FALSE((*opened)->Write(Pattern(4 * kWindow)));
  (*opened)->SetWriteDeadline(In(100ms));
  EXPECT_TRUE((*opened)->Write("x").Is(ErrTimeout()));
}

// Each case changes a FastConfig that is otherwise usable, so the refusal can be put down to that
// one change.
TEST(SessionLimitsTest, RejectsConfigsItCannotRunWith) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"no backlog", [](Config& c) { c.accept_backlog = 0; }},
      {"window below initial", [](Config& c) { c.max_stream_window_size = kWindow - 1; }},
      {"zero keep-alive interval",
       [](Config& c) {
         // FastConfig turns keep-alive off, so the case turns it on to make the interval matter.
         c.enable_keep_alive = true;
         c.keep_alive_interval = 0s;
       }},
      {"zero write timeout", [](Config& c) { c.connection_write_timeout = 0s; }},
  };
  for (const auto& tc : cases) {
    Config c = FastConfig();
    tc.change(c);
    auto [a, b] = MakeTransport(Transport::kSocketPair);
    auto s = Session::Client(a.read, a.write, c);
    EXPECT_TRUE(core::ErrorOf(s).Is(core::ErrInvalidInput())) << tc.name;
    ::close(b.read);
  }
}

// --- against a raw peer: time-outs and what a correct session never sends

class RawPeerTest : public ::testing::Test {
 protected:
  // The session is the client, so its own streams get odd ids and the raw peer must use even ones
  // for streams it opens. Calling Start again within a test replaces both the session and the
  // peer.
  void Start(Config c, Transport t = Transport::kSocketPair) {
    auto [a, b] = MakeTransport(t);
    auto s = Session::Client(a.read, a.write, std::move(c));
    ASSERT_TRUE(s);
    session_ = *s;
    peer_ = std::make_unique<RawPeer>(b);
  }
  // Checks that the wanted bits are set and ignores the others: flags 0x0005 match a wanted
  // 0x0001, and a wanted 0 matches any flags.
  bool IsFrame(const RawPeer::Frame& f, FrameType type, uint16_t flag) {
    return f.header.type == static_cast<uint8_t>(type) && (f.header.flags & flag) == flag;
  }
  core::FakeClock clock_;  // outlives session_, which may run its timers on it
  std::shared_ptr<Session> session_;
  // Members are destroyed in reverse order, so the peer closes its descriptors first, then the
  // session reference goes, and the clock last.
  std::unique_ptr<RawPeer> peer_;
};

// A ping carries its value in the length field, where no payload follows. The answer has to return
// it unchanged with ACK in place of SYN.
TEST_F(RawPeerTest, PingIsEchoedWithTheSameValue) {
  Start(FastConfig());
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kPing, kFlagSyn, 0, 0xDEADBEEF));
  auto f = peer_->ReadUntil([&](const auto& f) { return IsFrame(f, FrameType::kPing, kFlagAck); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.length, 0xDEADBEEFu);
}

TEST_F(RawPeerTest, KeepAliveDetectsAPeerThatNeverAnswers) {
  Config c = FastConfig();
  c.enable_keep_alive = true;
  c.keep_alive_interval = 20ms;
  c.connection_write_timeout = 100ms;
  Start(c);
  auto ping =
      peer_->ReadUntil([&](const auto& f) { return IsFrame(f, FrameType::kPing, kFlagSyn); });
  ASSERT_TRUE(ping) << "keep-alive sent no ping";
  // The peer has read the ping, so the connection itself is not blocked; what ends the session is
  // the missing answer.
  ASSERT_TRUE(session_->Done().WaitFor(5s));
  EXPECT_TRUE(session_->Err().Is(ErrKeepAliveTimeout())) << session_->Err().Message();
}

TEST_F(RawPeerTest, KeepAliveAnsweredKeepsTheSessionAlive) {
  Config c = FastConfig();
  c.enable_keep_alive = true;
  c.keep_alive_interval = 10ms;
  c.connection_write_timeout = 200ms;
  Start(c);
  // Well past several write time-outs' worth of pings, all answered.
  for (int i = 0; i < 30; ++i) {
    auto ping =
        peer_->ReadUntil([&](const auto& f) { return IsFrame(f, FrameType::kPing, kFlagSyn); });
    ASSERT_TRUE(ping);
    // The answer repeats the value of the ping it belongs to, as the session sends it in the
    // length field.
    ASSERT_TRUE(peer_->WriteFrame(FrameType::kPing, kFlagAck, 0, ping->header.length));
  }
  EXPECT_FALSE(session_->IsClosed()) << session_->Err().Message();
}

// One window is within the stream's credit, so flow control does not hold the write back. It is
// the full pipe that does, and this ends the whole session, not just the stream.
TEST_F(RawPeerTest, APeerThatStopsReadingIsCutOffAfterTheWriteTimeout) {
  Config c = FastConfig();
  c.connection_write_timeout = 100ms;
  Start(c, Transport::kPipes);
  auto st = session_->Open();
  ASSERT_TRUE(st);
  // A window is more than a pipe holds, and the peer reads nothing.
  EXPECT_TRUE((*st)->Write(Pattern(kWindow)).Is(ErrConnectionWriteTimeout()));
  ASSERT_TRUE(session_->Done().WaitFor(5s));
  EXPECT_TRUE(session_->Err().Is(ErrConnectionWriteTimeout()));
}

TEST_F(RawPeerTest, UnacknowledgedOpenIsResetAfterTheOpenTimeout) {
  Config c = FastConfig();
  c.stream_open_timeout = 100ms;
  Start(c);
  auto st = session_->Open();
  ASSERT_TRUE(st);
  auto syn = peer_->ReadFrame();
  ASSERT_TRUE(syn && IsFrame(*syn, FrameType::kWindowUpdate, kFlagSyn));
  // The first frame was the SYN. With no ACK after it, the session gives up on this stream with a
  // RST, while the session itself goes on.
  auto rst = peer_->ReadUntil([&](const auto& f) { return f.header.flags & kFlagRst; });
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->header.stream_id, (*st)->ID());
  char b[4];
  EXPECT_TRUE(core::ErrorOf((*st)->Read(b)).Is(ErrStreamOpenTimeout()));
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(RawPeerTest, ClosedStreamWithoutPeerFinIsResetAfterTheCloseTimeout) {
  Config c = FastConfig();
  c.stream_close_timeout = 100ms;
  Start(c);
  auto st = session_->Open();
  ASSERT_TRUE(st);
  // The stream is acknowledged so that what is left to wait for is the peer's FIN, which this peer
  // does not send. After the time-out the RST lets the session forget the stream.
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kWindowUpdate, kFlagAck, (*st)->ID(), 0));
  ASSERT_FALSE((*st)->Close());
  auto fin = peer_->ReadUntil([&](const auto& f) { return f.header.flags & kFlagFin; });
  ASSERT_TRUE(fin);
  auto rst = peer_->ReadUntil([&](const auto& f) { return f.header.flags & kFlagRst; });
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->header.stream_id, (*st)->ID());
  EXPECT_TRUE(WaitUntil([&] { return session_->NumStreams() == 0; }));
}

TEST_F(RawPeerTest, TimersOnAnInjectedClockFireWhenItIsAdvanced) {
  // The time-outs are far beyond any test's patience: only the fake clock's
  // jump can fire them, and it must wake the session's timers at once.
  Config c = FastConfig();
  c.timer_clock = &clock_;
  c.stream_open_timeout = 1h;
  c.stream_close_timeout = 2h;
  Start(c);
  auto unanswered = session_->Open();
  auto closing = session_->Open();
  ASSERT_TRUE(unanswered && closing);
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kWindowUpdate, kFlagAck, (*closing)->ID(), 0));
  ASSERT_FALSE((*closing)->Close());
  // Gives 0 when no reset came in time, which matches neither stream, since the client's ids are
  // odd.
  auto next_reset = [&] {
    auto rst = peer_->ReadUntil([&](const auto& f) { return f.header.flags & kFlagRst; });
    return rst ? rst->header.stream_id : 0;
  };
  // Both timers start at fake time zero. The first jump reaches 1h, the open time-out of the
  // unanswered stream; the second reaches 2h, the close time-out of the other one. The order of
  // the resets therefore follows the clock.
  clock_.Advance(1h);
  EXPECT_EQ(next_reset(), (*unanswered)->ID());
  clock_.Advance(1h);
  EXPECT_EQ(next_reset(), (*closing)->ID());
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(RawPeerTest, DataAfterCloseIsAnsweredWithReset) {
  Start(FastConfig());
  auto st = session_->Open();
  ASSERT_TRUE(st);
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kWindowUpdate, kFlagAck, (*st)->ID(), 0));
  ASSERT_FALSE((*st)->Close());
  // The length field matches the four payload bytes, so the frame is well formed and the trouble
  // lies in its arriving after Close.
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kData, 0, (*st)->ID(), 4, "late"));
  auto rst = peer_->ReadUntil([&](const auto& f) { return f.header.flags & kFlagRst; });
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->header.stream_id, (*st)->ID());
}

TEST_F(RawPeerTest, ProtocolViolationsEndTheSession) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
    const core::Error& want;
    bool we_send_go_away;  // a violation we detect: the peer is told why
  };
  // The peer plays the server, so id 2 is a valid stream for it to open and id 1 is not. Go-away
  // codes 1 and 2 are reports from the peer and end the session with ErrRemoteGoAway, whereas 9 is
  // not a known code and counts as a violation itself.
  const Case cases[] = {
      {"bad version",
       [](RawPeer& p) {
         // The length is given because the text contains zero bytes; without it the string would
         // stop after the first byte. The bytes are written directly since WriteFrame has no
         // parameter for the version.
         p.WriteBytes(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12));
       },
       ErrProtocol(), true},
      {"bad type", [](RawPeer& p) { p.WriteFrame(static_cast<FrameType>(7), 0, 0, 0); },
       ErrProtocol(), true},
      // The header alone gives it away; the session reads no payload then.
      {"data past the window",
       [](RawPeer& p) { p.WriteFrame(FrameType::kData, kFlagSyn, 2, kWindow + 1, "xx"); },
       ErrProtocol(), true},
      {"duplicate stream",
       [](RawPeer& p) {
         p.WriteFrame(FrameType::kWindowUpdate, kFlagSyn, 2, 0);
         p.WriteFrame(FrameType::kWindowUpdate, kFlagSyn, 2, 0);
       },
       ErrProtocol(), true},
      {"stream id of our parity",
       [](RawPeer& p) { p.WriteFrame(FrameType::kWindowUpdate, kFlagSyn, 1, 0); }, ErrProtocol(),
       true},
      {"data on stream 0", [](RawPeer& p) { p.WriteFrame(FrameType::kData, 0, 0, 1, "x"); },
       ErrProtocol(), true},
      {"unknown go-away code", [](RawPeer& p) { p.WriteFrame(FrameType::kGoAway, 0, 0, 9); },
       ErrProtocol(), true},
      {"go-away protocol error", [](RawPeer& p) { p.WriteFrame(FrameType::kGoAway, 0, 0, 1); },
       ErrRemoteGoAway(), false},
      {"go-away internal error", [](RawPeer& p) { p.WriteFrame(FrameType::kGoAway, 0, 0, 2); },
       ErrRemoteGoAway(), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Start(FastConfig());
    tc.send(*peer_);
    ASSERT_TRUE(session_->Done().WaitFor(5s));
    EXPECT_TRUE(session_->Err().Is(tc.want)) << session_->Err().Message();
    if (tc.we_send_go_away) {
      // The session has already ended, but the frame it sent before that can still be read from
      // the peer's end of the socket pair.
      auto ga = peer_->ReadUntil([&](const auto& f) { return IsFrame(f, FrameType::kGoAway, 0); });
      ASSERT_TRUE(ga);
      EXPECT_EQ(ga->header.length, static_cast<uint32_t>(GoAwayCode::kProtocolError));
    }
  }
}

// A stream reset while it waits in the accept queue keeps its place there. The caller gets it
// first and learns of the reset from Read, and the stream behind it is accepted as usual.
TEST_F(RawPeerTest, AStreamResetBeforeItsAcceptIsHandedOutWithoutAck) {
  Start(FastConfig());
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kWindowUpdate, kFlagSyn, 2, 0));
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kWindowUpdate, kFlagRst, 2, 0));
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kWindowUpdate, kFlagSyn, 4, 0));
  // The answer to a ping comes only after every earlier frame was handled.
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kPing, kFlagSyn, 0, 99));
  ASSERT_TRUE(
      peer_->ReadUntil([&](const auto& f) { return IsFrame(f, FrameType::kPing, kFlagAck); }));
  auto reset = session_->Accept();
  auto live = session_->Accept();
  ASSERT_TRUE(reset && live);
  char b[4];
  EXPECT_TRUE(core::ErrorOf((*reset)->Read(b)).Is(ErrStreamReset()));
  // ACKs go out in accept order: one for 2 would come before the one for 4.
  auto ack = peer_->ReadUntil(
      [&](const auto& f) { return IsFrame(f, FrameType::kWindowUpdate, kFlagAck); });
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->header.stream_id, 4u);
}

// Close follows GoAway at once, so a frame still waiting to be written must go out before the
// connection is shut.
TEST_F(RawPeerTest, GoAwayJustBeforeCloseStillReachesThePeer) {
  Start(FastConfig());
  ASSERT_FALSE(session_->GoAway());
  session_->Close();
  auto ga = peer_->ReadUntil([&](const auto& f) { return IsFrame(f, FrameType::kGoAway, 0); });
  ASSERT_TRUE(ga);
  EXPECT_EQ(ga->header.length, static_cast<uint32_t>(GoAwayCode::kNormal));
}

TEST_F(RawPeerTest, FramesForUnknownStreamsAreIgnored) {
  Start(FastConfig());
  // The session has to consume the five payload bytes even though no stream 40 exists. If it left
  // them, they would be taken for the next header and the ping below would go unanswered.
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kData, 0, 40, 5, "stray"));
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kWindowUpdate, 0, 42, 100));
  ASSERT_TRUE(peer_->WriteFrame(FrameType::kPing, kFlagSyn, 0, 7));
  auto pong =
      peer_->ReadUntil([&](const auto& f) { return IsFrame(f, FrameType::kPing, kFlagAck); });
  ASSERT_TRUE(pong);
  EXPECT_FALSE(session_->IsClosed()) << session_->Err().Message();
}

}  // namespace
}  // namespace kelmoria::yamux
