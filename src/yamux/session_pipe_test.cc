// Sessions over the system's own anonymous pipes, through the platform's
// pipe reader and writer: built and run on every system (on Windows the
// blocking ReadFile/WriteFile side with its cancellation).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "testsupport/log_capture.h"
#include "yamux/session.h"
#include "yamux/testing/testutil.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace kelmoria::yamux {
namespace {

using namespace std::chrono_literals;
using platform::PipeEnd;

struct Pipe {
  PipeEnd read = platform::kNoPipeEnd;
  PipeEnd write = platform::kNoPipeEnd;
};

Pipe MakePipe() {
  Pipe p;
#ifdef _WIN32
  HANDLE r = nullptr, w = nullptr;
  if (::CreatePipe(&r, &w, nullptr, 0)) p = {r, w};
#else
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) p = {fds[0], fds[1]};
#endif
  return p;
}

void CloseEnd(PipeEnd& end) {
  if (end == platform::kNoPipeEnd) return;
#ifdef _WIN32
  ::CloseHandle(end);
#else
  ::close(end);
#endif
  end = platform::kNoPipeEnd;
}

// The far ends of one session's pipes, held by the test: nothing is read or
// written there unless a test does.
struct SilentPeer {
  Pipe to_session;    // the test may write; the session reads
  Pipe from_session;  // the session writes; the test may read
  ~SilentPeer() {
    CloseEnd(to_session.write);
    CloseEnd(from_session.read);
  }
};

Config TestConfig() {
  Config c;
  c.enable_keep_alive = false;
  c.connection_write_timeout = 60s;
  c.stream_close_timeout = 60s;
  c.diagnostics = [](std::string_view) {};
  return c;
}

class SessionOverPipesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifndef _WIN32
    ::signal(SIGPIPE, SIG_IGN);
#endif
  }

  // A client over pipes whose far ends the test holds in `peer_`.
  std::shared_ptr<Session> StartAgainstSilentPeer(Config c) {
    peer_.to_session = MakePipe();
    peer_.from_session = MakePipe();
    auto s = Session::Client(peer_.to_session.read, peer_.from_session.write, std::move(c));
    peer_.to_session.read = peer_.from_session.write = platform::kNoPipeEnd;  // the session's
    return s ? *s : nullptr;
  }

  SilentPeer peer_;
};

TEST_F(SessionOverPipesTest, StreamsCarryDataBothWaysPastTheWindowAndEndWithThePipes) {
  Pipe ab = MakePipe(), ba = MakePipe();
  auto client = Session::Client(ba.read, ab.write, TestConfig());
  auto server = Session::Server(ab.read, ba.write, TestConfig());
  ASSERT_TRUE(client && server);
  auto out = (*client)->Open();
  ASSERT_TRUE(out);
  auto in = (*server)->Accept();
  ASSERT_TRUE(in);

  // Both directions at once, each well past a window and any pipe buffer.
  const std::string up = testing::Pattern(4 * kInitialStreamWindow + 123, 1);
  const std::string down = testing::Pattern(3 * kInitialStreamWindow + 7, 2);
  std::jthread client_writer([&] {
    EXPECT_FALSE((*out)->Write(up));
    EXPECT_FALSE((*out)->CloseWrite());
  });
  std::jthread server_writer([&] {
    EXPECT_FALSE((*in)->Write(down));
    EXPECT_FALSE((*in)->CloseWrite());
  });
  auto got_up = testing::ReadAll(**in);
  auto got_down = testing::ReadAll(**out);
  ASSERT_TRUE(got_up && got_down);
  EXPECT_TRUE(*got_up == up) << got_up->size();
  EXPECT_TRUE(*got_down == down) << got_down->size();
  client_writer.join();
  server_writer.join();
  EXPECT_TRUE((*client)->Ping());

  // The server side's process is gone: the client reads the end of its pipe.
  (*server)->CloseFds();
  ASSERT_TRUE((*client)->Done().WaitFor(30s));
  EXPECT_TRUE((*client)->Err().Is(ErrPeerClosed())) << (*client)->Err().Message();
}

TEST_F(SessionOverPipesTest, CloseEndsABlockedReadAndABlockedWriteAtOnce) {
  // The peer neither writes nor reads: the reader waits in its read, and a
  // write past what the pipe holds waits in the write, far from the write
  // time-out. Close must end both (else it would not return).
  auto session = StartAgainstSilentPeer(TestConfig());
  ASSERT_TRUE(session);
  auto st = session->Open();
  ASSERT_TRUE(st);
  std::atomic<bool> writing = false;
  core::Error write_err;
  std::jthread writer([&] {
    writing = true;
    write_err = (*st)->Write(testing::Pattern(kInitialStreamWindow, 3));
  });
  while (!writing) std::this_thread::yield();
  session->Close();
  writer.join();
  EXPECT_TRUE(write_err.Is(ErrSessionShutdown())) << write_err.Message();
  EXPECT_TRUE(session->Err().Is(ErrSessionShutdown()));
}

TEST_F(SessionOverPipesTest, SessionsCloseWhileOthersThreadsHaveEnded) {
  // Several sessions at once, each reader waiting in its read; they close
  // one after the other, so each close ends threads while the others still
  // wait. Every later close must still end its reader (once a thread's end
  // closed a handle of a thread still waiting, whose read could then never
  // be cancelled).
  constexpr int kRounds = 5;
  constexpr int kSessions = 6;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<SilentPeer>> peers;
    std::vector<std::shared_ptr<Session>> sessions;
    for (int i = 0; i < kSessions; ++i) {
      peers.push_back(std::make_unique<SilentPeer>());
      SilentPeer& peer = *peers.back();
      peer.to_session = MakePipe();
      peer.from_session = MakePipe();
      auto s = Session::Client(peer.to_session.read, peer.from_session.write, TestConfig());
      ASSERT_TRUE(s) << s.error().Message();
      peer.to_session.read = peer.from_session.write = platform::kNoPipeEnd;
      sessions.push_back(*s);
    }
    for (int i = 0; i < kSessions; ++i) {
      // On a thread of its own, so that a close that never ends fails the
      // test instead of holding it.
      auto closed = std::make_shared<std::atomic<bool>>(false);
      std::thread([session = sessions[i], closed] {
        session->Close();
        *closed = true;
      }).detach();
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!*closed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(*closed) << "round " << round << ": session " << i << " did not close";
      EXPECT_TRUE(sessions[i]->Err().Is(ErrSessionShutdown())) << sessions[i]->Err().Message();
    }
  }
}

TEST_F(SessionOverPipesTest, APeerThatStopsReadingIsCutOffAfterTheWriteTimeout) {
  Config c = TestConfig();
  c.connection_write_timeout = 200ms;
  auto session = StartAgainstSilentPeer(c);
  ASSERT_TRUE(session);
  auto st = session->Open();
  ASSERT_TRUE(st);
  // A window is more than the pipe holds, and the peer reads nothing.
  core::Error err = (*st)->Write(testing::Pattern(kInitialStreamWindow, 4));
  EXPECT_TRUE(err.Is(ErrConnectionWriteTimeout())) << err.Message();
  ASSERT_TRUE(session->Done().WaitFor(30s));
  EXPECT_TRUE(session->Err().Is(ErrConnectionWriteTimeout())) << session->Err().Message();
}

TEST(SessionStreamBoundTest, PeerStreamsOverTheBoundAreResetAndEachBurstWarnsOnce) {
  constexpr char kRefusal[] = "refusing streams over the session's bound of open streams";
  testsupport::ScopedLogCapture<testsupport::LogRecorder<testsupport::TextEntry>> logs;
  core::FakeClock clock;
  // As in the agent: the client side serves the streams the plugin opens.
  Config agent_config = testing::FastConfig();
  agent_config.accept_backlog = 2;
  agent_config.timer_clock = &clock;
  agent_config.logger = logging::NewComponentLogger("test", {{"plugin_id", "p.ab12cd34"}});
  auto pair = testing::MakeSessionPair(testing::Transport::kPipes, agent_config);
  ASSERT_TRUE(pair.client && pair.server);
  Session& agent = *pair.client;
  Session& plugin = *pair.server;

  auto open = [&] {
    auto s = plugin.Open();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  };
  auto accept = [&] {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 10s);
    auto s = agent.Accept(ctx);
    cancel();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  };
  auto refused = [](Stream& s) {
    s.SetReadDeadline(testing::In(10000ms));
    char b[1];
    return core::ErrorOf(s.Read(b)).Is(ErrStreamReset());
  };
  auto carries = [](Stream& a, Stream& b) {
    return !a.Write("ping") && testing::ReadExactly(b, 4).value_or("") == "ping" &&
           !b.Write("pong") && testing::ReadExactly(a, 4).value_or("") == "pong";
  };
  auto warnings = [&] {
    std::vector<testsupport::TextEntry> found;
    for (auto& e : logs->Find(kRefusal)) {
      if (e.level == logging::kLevelWarn) found.push_back(e);
    }
    return found;
  };

  // Accepted streams count as much as waiting ones.
  auto p1 = open(), p2 = open();
  ASSERT_TRUE(p1 && p2);
  auto a1 = accept(), a2 = accept();
  ASSERT_TRUE(a1 && a2);
  auto p3 = open(), p4 = open();
  ASSERT_TRUE(p3 && p4);
  EXPECT_TRUE(refused(*p3));
  EXPECT_TRUE(refused(*p4));
  auto seen = warnings();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].At("plugin_id"), "p.ab12cd34");
  EXPECT_EQ(seen[0].At("bound"), "2");
  EXPECT_EQ(seen[0].At("refused"), "1");
  EXPECT_EQ(agent.NumStreams(), 2u);
  EXPECT_TRUE(carries(*p1, *a1));
  EXPECT_TRUE(carries(*p2, *a2));

  // A stream that both sides closed frees its place.
  ASSERT_FALSE(p1->Close());
  EXPECT_EQ(testing::ReadAll(*a1).value_or("<error>"), "");
  ASSERT_FALSE(a1->Close());
  ASSERT_TRUE(testing::WaitUntil([&] { return agent.NumStreams() == 1; }));
  auto p5 = open();
  ASSERT_TRUE(p5);
  auto a5 = accept();
  ASSERT_TRUE(a5);
  EXPECT_TRUE(carries(*p5, *a5));

  // At the bound again: a new burst, but a minute after the last warning
  // at the earliest; meanwhile the refusals are counted.
  auto p6 = open();
  ASSERT_TRUE(p6);
  EXPECT_TRUE(refused(*p6));
  EXPECT_EQ(warnings().size(), 1u);
  clock.Advance(std::chrono::minutes(1));
  auto p7 = open(), p8 = open();
  ASSERT_TRUE(p7 && p8);
  EXPECT_TRUE(refused(*p7));
  EXPECT_TRUE(refused(*p8));
  seen = warnings();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].At("refused"), "4");
  EXPECT_TRUE(carries(*p2, *a2));
}

}  // namespace
}  // namespace kelmoria::yamux
