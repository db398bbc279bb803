// Our client session against hashicorp's Go yamux server, run as a child
// process over pipes (conformance/peer.go lists its commands).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testsupport/built_program.h"
#include "yamux/session.h"
#include "yamux/testing/testutil.h"

extern char** environ;

namespace kelmoria::yamux {
namespace {

using namespace std::chrono_literals;
using testing::In;
using testing::ReadAll;
using testing::ReadExactly;
using testing::WaitUntil;

constexpr uint32_t kStreamWindow = kInitialStreamWindow;

// The Go peer as a child process whose stdin and stdout carry the session.
class GoPeer {
 public:
  // Both sides keep-alive every 20 ms all through each test, so a ping left
  // unanswered on either side ends the session and fails the test. The
  // bounds on answers are long: the peer may be slow on a busy machine.
  static Config ClientConfig() {
    Config c = testing::FastConfig();
    c.enable_keep_alive = true;
    c.keep_alive_interval = 20ms;
    c.connection_write_timeout = 10s;
    c.stream_open_timeout = 30s;
    c.diagnostics = {};  // standard error, beside the peer's own log
    return c;
  }

  explicit GoPeer(std::vector<std::string> args = {}, Config config = ClientConfig()) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    std::vector<std::string> argv_s = {testsupport::BuiltProgram("KELMORIA_YAMUX_PEER"),
                                       "-keepalive", "20ms", "-writetimeout", "10s"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
      pid_ = -1;
      ::close(to_child[1]);
      ::close(from_child[0]);
      return;
    }
    auto s = Session::Client(from_child[0], to_child[1], std::move(config));
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return;
    }
    session_ = *s;
  }

  ~GoPeer() {
    if (session_) session_->CloseFds();
    if (pid_ > 0 && !WaitExit(5s)) {
      ::kill(pid_, SIGKILL);
      WaitExit(5s);
    }
  }

  Session& session() { return *session_; }
  bool ok() const { return session_ != nullptr; }
  pid_t pid() const { return pid_; }

  // The exit status once the child ended within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    std::optional<int> result;
    WaitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          pid_ = -1;
          return true;
        },
        timeout);
    return result;
  }

  // A new stream carrying `command` as its first line.
  std::shared_ptr<Stream> Command(const std::string& command) {
    auto st = session_->Open();
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    if (!st) return nullptr;
    EXPECT_FALSE((*st)->Write(command + "\n"));
    return *st;
  }

  // The peer's whole answer to a command, sent with our FIN after it.
  std::string Ask(const std::string& command) {
    auto st = Command(command);
    if (!st) return "<no stream>";
    EXPECT_FALSE(st->CloseWrite());
    st->SetReadDeadline(In(5000ms));
    auto answer = ReadAll(*st);
    (void)st->Close();
    return answer ? *answer : "<" + answer.error().Message() + ">";
  }

 private:
  pid_t pid_ = -1;
  std::shared_ptr<Session> session_;
};

std::string Mod251(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(YamuxConformanceTest, EchoFarPastTheWindowInBothDirectionsWithHalfClose) {
  GoPeer peer;
  ASSERT_TRUE(peer.ok());
  auto st = peer.Command("echo");
  ASSERT_TRUE(st);
  const std::string data = testing::Pattern(4 * kStreamWindow + 4321, 5);
  std::jthread writer([&] {
    EXPECT_FALSE(st->Write(data));
    // After our FIN the peer still sends the rest of the echo.
    EXPECT_FALSE(st->CloseWrite());
  });
  auto echoed = ReadAll(*st);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->size(), data.size());
  EXPECT_TRUE(*echoed == data);
  writer.join();
  EXPECT_TRUE(WaitUntil([&] { return peer.session().NumStreams() == 0; }));
  EXPECT_FALSE(peer.session().IsClosed()) << peer.session().Err().Message();
}

TEST(YamuxConformanceTest, PeerSendsFarPastOurWindowAndWaitsForCredit) {
  // Our FIN reaches the peer before it accepts, so it never sets ACK; its
  // data must count as the answer, or the open time-out would reset the
  // stream while it waits for credit below. The time-out runs on a fake
  // clock that moves past it only once the peer's data is in.
  core::FakeClock clock;
  Config config = GoPeer::ClientConfig();
  config.stream_open_timeout = 1s;
  config.timer_clock = &clock;
  GoPeer peer({}, config);
  ASSERT_TRUE(peer.ok());
  auto st = peer.Command("source " + std::to_string(4 * kStreamWindow));
  ASSERT_TRUE(st);
  ASSERT_FALSE(st->CloseWrite());
  // Take a whole window without giving credit back: the peer must stop.
  // (Had it sent past the window, our session would end with a protocol
  // error.)
  std::string got(kStreamWindow, '\0');
  size_t held = 0;
  st->SetReadDeadline(In(5000ms));
  while (held < kStreamWindow) {
    auto n = st->ReadHoldingCredit(std::span<char>(got.data() + held, kStreamWindow - held));
    ASSERT_TRUE(n && *n > 0) << (n ? "FIN" : n.error().Message());
    held += *n;
  }
  EXPECT_EQ(peer.Ask("sink"), "0\n");
  // A stream the peer never accepts is opened at the same fake time, so its
  // open time-out fires right after the source stream's: once it is reset,
  // the source stream's time-out has been handled too.
  auto hold = peer.Command("hold");
  ASSERT_TRUE(hold);
  ASSERT_EQ(ReadExactly(*hold, 5).value_or(""), "held\n");
  auto unanswered = peer.session().Open();
  ASSERT_TRUE(unanswered);
  clock.Advance(config.stream_open_timeout);
  char b[1];
  (*unanswered)->SetReadDeadline(In(5000ms));
  ASSERT_TRUE(core::ErrorOf((*unanswered)->Read(b)).Is(ErrStreamOpenTimeout()));
  st->SetReadDeadline(In(100ms));
  EXPECT_TRUE(core::ErrorOf(st->Read(b)).Is(ErrTimeout()));
  // Credit back: the peer sends the rest.
  st->ReturnCredit(held);
  st->SetReadDeadline(In(5000ms));
  auto rest = ReadAll(*st);
  ASSERT_TRUE(rest) << rest.error().Message();
  got += *rest;
  EXPECT_TRUE(got == Mod251(4 * kStreamWindow)) << "got " << got.size() << " bytes";
  EXPECT_FALSE(peer.session().IsClosed()) << peer.session().Err().Message();
}

TEST(YamuxConformanceTest, PeerOpensAnEvenStreamTowardsUs) {
  GoPeer peer;
  ASSERT_TRUE(peer.ok());
  auto answer = peer.Ask("open");
  auto in = peer.session().Accept();
  ASSERT_TRUE(in);
  EXPECT_EQ(answer, "opened " + std::to_string((*in)->ID()) + "\n");
  EXPECT_EQ((*in)->ID() % 2, 0u);
  const std::string data = testing::Pattern(kStreamWindow + 17, 3);
  std::jthread writer([&, in = *in] {
    EXPECT_FALSE(in->Write(data));
    EXPECT_FALSE(in->CloseWrite());
  });
  auto echoed = ReadAll(**in);
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(*echoed == data);
}

TEST(YamuxConformanceTest, PingsAreAnsweredBothWays) {
  GoPeer peer;
  ASSERT_TRUE(peer.ok());
  auto rtt = peer.session().Ping();
  EXPECT_TRUE(rtt) << rtt.error().Message();
  EXPECT_EQ(peer.Ask("ping"), "ok\n");
  // Keep-alive has been running on both sides meanwhile.
  EXPECT_FALSE(peer.session().IsClosed()) << peer.session().Err().Message();
}

TEST(YamuxConformanceTest, OurResetReachesThePeer) {
  GoPeer peer;
  ASSERT_TRUE(peer.ok());
  auto st = peer.Command("waitreset");
  ASSERT_TRUE(st);
  // Reset only once the peer reads: a reset before its accept would never
  // reach the command.
  EXPECT_EQ(ReadExactly(*st, 6).value_or(""), "ready\n");
  ASSERT_FALSE(st->Write("some bytes first"));
  ASSERT_FALSE(st->Reset());
  EXPECT_EQ(peer.Ask("lastreset"), "connection reset\n");
}

TEST(YamuxConformanceTest, PeerRefusesStreamsBeyondItsBacklog) {
  GoPeer peer({"-backlog", "2"});
  ASSERT_TRUE(peer.ok());
  auto hold = peer.Command("hold");
  ASSERT_TRUE(hold);
  EXPECT_EQ(ReadExactly(*hold, 5).value_or(""), "held\n");
  std::vector<std::shared_ptr<Stream>> waiting;
  for (int i = 0; i < 2; ++i) waiting.push_back(peer.Command("echo"));
  // The third is refused on its opening frame alone, so it carries no
  // command: a write after the peer's reset has arrived fails, and when
  // that happens depends only on the scheduler.
  auto refused = peer.session().Open();
  ASSERT_TRUE(refused) << refused.error().Message();
  waiting.push_back(*refused);
  char b[4];
  waiting[2]->SetReadDeadline(In(5000ms));
  EXPECT_TRUE(core::ErrorOf(waiting[2]->Read(b)).Is(ErrStreamReset()));
  // The two in the backlog are not refused.
  for (int i = 0; i < 2; ++i) {
    waiting[i]->SetReadDeadline(In(50ms));
    EXPECT_TRUE(core::ErrorOf(waiting[i]->Read(b)).Is(ErrTimeout()));
  }
}

TEST(YamuxConformanceTest, PeerGoAwayRefusesOurOpens) {
  GoPeer peer;
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer.Ask("goaway"), "ok\n");
  EXPECT_TRUE(core::ErrorOf(peer.session().Open()).Is(ErrRemoteGoAway()));
  EXPECT_FALSE(peer.session().IsClosed());
}

TEST(YamuxConformanceTest, OurGoAwayRefusesPeerOpens) {
  GoPeer peer;
  ASSERT_TRUE(peer.ok());
  auto st = peer.session().Open();
  ASSERT_TRUE(st);
  ASSERT_FALSE(peer.session().GoAway());
  // The go-away goes out ahead of the command.
  ASSERT_FALSE((*st)->Write("tryopen\n"));
  (*st)->SetReadDeadline(In(5000ms));
  EXPECT_EQ(ReadAll(**st).value_or("<error>"), "error: remote end is not accepting connections\n");
}

TEST(YamuxConformanceTest, PeerDeathEndsOurSessionAndStreams) {
  GoPeer peer;
  ASSERT_TRUE(peer.ok());
  auto st = peer.Command("echo");
  ASSERT_TRUE(st);
  core::Error read_err;
  std::jthread reader([&] {
    char b[16];
    read_err = core::ErrorOf(st->Read(b));
  });
  ASSERT_EQ(::kill(peer.pid(), SIGKILL), 0);
  ASSERT_TRUE(peer.session().Done().WaitFor(5s));
  reader.join();
  EXPECT_TRUE(read_err.Is(ErrSessionShutdown())) << read_err.Message();
  EXPECT_TRUE(peer.session().Err().Is(ErrPeerClosed())) << peer.session().Err().Message();
}

TEST(YamuxConformanceTest, ClosingOurEndLetsThePeerExitCleanly) {
  GoPeer peer;
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer.Ask("echo"), "");
  peer.session().CloseFds();
  EXPECT_EQ(peer.WaitExit(5s), std::optional<int>(0));
}

}  // namespace
}  // namespace kelmoria::yamux
