/*
 * Tests the participant side over a real in-process bus, mostly with a real streams controller,
 * and with bare pair sockets where a test needs the wrapper alone. The World fixture owns the bus
 * and controller, creates streams and joins them through the public entry point. Substitute clocks
 * passed in ParticipantOptions make dial pauses, pings and retries countable or let them pass
 * without real waiting. Declaration order matters throughout: worlds, buses and clocks come before
 * the wrappers using them, so the wrappers are destroyed and their threads joined first.
 */
#include "streamutil/stream_socket.h"

#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>

#include "bus/saferecv/saferecv.h"
#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "modules/streams_controller/streams_controller.h"

namespace kelmoria::streamutil {
namespace {

using namespace std::chrono_literals;
using bus::testing::ScopedLogCapture;
using modules::streams_controller::NewStreamsControllerModule;
using modules::streams_controller::StreamsController;

// Real time, every sleep counted; the sleep itself still happens.
class CountingClock : public core::Clock {
 public:
  WallTime Now() const override { return core::RealClock().Now(); }
  MonoTime SteadyNow() const override { return core::RealClock().SteadyNow(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    // Counted before sleeping, so a test waiting on the counter resumes while the sleeper is still
    // in its pause.
    sleeps_.Add();
    return core::RealClock().SleepFor(d, stop);
  }
  bus::testing::Counter sleeps_;
};

// A fake clock that also records how long each sleeper asked to sleep.
class RecordingFakeClock : public core::FakeClock {
 public:
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    // Recorded before the fake clock sees the sleeper, so once WaitForSleepers returns, the
    // matching request is already in the list.
    Record(d);
    return FakeClock::SleepFor(d, stop);
  }
  bool SleepUntil(MonoTime t, std::stop_token stop) override {
    // Turns the absolute deadline into the time left, so that both kinds of sleep can be compared
    // as durations.
    Record(t - SteadyNow());
    return FakeClock::SleepUntil(t, stop);
  }
  void Record(std::chrono::nanoseconds d) {
    // Sleepers record from the wrapper's threads while the test thread reads the list.
    std::lock_guard lock(mu_);
    asked_.push_back(d);
  }
  std::vector<std::chrono::nanoseconds> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> asked_;
};

// A real bus with a real streams controller on it.
class World {
 public:
  // Starts the controller on the bus before a test can create a stream, since Create and Join both
  // depend on its answers.
  World() : config_(10), logger_(logging::NewModuleLogger("agent-core:grpc-server")) {
    bus::v1::Bus::Options options;
    // A prefix of its own keeps this bus's addresses apart from those of other buses in the
    // process.
    options.address_prefix = bus::testing::UniquePrefix();
    bus_ = *bus::v1::Bus::NewBus(&config_, options);
    controller_ = NewStreamsControllerModule();
    EXPECT_FALSE(controller_->Start(core::Context::Background(), "agent-core:streams-controller",
                                    bus_, nullptr, nullptr));
  }
  // The controller stops first because it works on the bus that is closed next.
  ~World() {
    (void)controller_->Stop();
    (void)bus_->Close();
  }

  // Asks the controller for a new stream and returns its id. In these tests the initiator named
  // here is the one given the listen role when it joins.
  std::string Create(const std::string& initiator) {
    core::RpcResult r = bus_->Request(kControlExchange, "create", initiator, {}, {}, 5s);
    EXPECT_FALSE(r.error) << r.error.Message();
    return r.metadata["stream_id"];
  }
  // Goes through the full join, registration included, with the same logger serving as operator
  // and diagnostic logger.
  core::Result<WrappedStreamSocketPtr> Join(
      const std::string& id, const std::string& participant, const ParticipantOptions& options = {},
      std::optional<std::chrono::nanoseconds> interval = std::nullopt) {
    return EstablishAndRegisterHandle(core::Context::Background(), bus_, &logger_, &logger_, id,
                                      interval, participant, options);
  }

  bus::testing::StaticConfig config_;
  logging::Logger logger_;
  std::shared_ptr<bus::v1::Bus> bus_;
  std::shared_ptr<StreamsController> controller_;
};

// A pair socket that neither listens nor dials. That is enough for a test of the wrapper's own
// behaviour, because the factory does not check for a connection.
std::shared_ptr<bus::v1::NngSocket> LoosePairSocket() {
  nng_socket raw;
  EXPECT_EQ(nng_pair1_open(&raw), 0);
  return std::make_shared<bus::v1::NngSocket>(raw);
}

// True once `pred` holds, polling until `timeout`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The predicate is tried before the deadline on each pass, so a condition that already holds
    // succeeds without sleeping.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Follows one stream from creation to the end: roles, registration, frames in both directions,
// then one side's Close bringing down the other.
TEST(StreamSocketTest, ParticipantsExchangeWholeMessagesAndCloseTogether) {
  World w;
  std::string id = w.Create("plugin-a.aaaa1111");
  auto a = w.Join(id, "plugin-a.aaaa1111");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = w.Join(id, "plugin-b.bbbb2222");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*a)->role(), "listen");
  EXPECT_EQ((*b)->role(), "dial");
  EXPECT_TRUE(IsStreamHandleRegistered(id, "plugin-a.aaaa1111"));
  EXPECT_TRUE(IsStreamHandleRegistered(id, "plugin-b.bbbb2222"));

  // One MiB of pseudo-random bytes from a fixed seed, so the content is the same on each run.
  std::string big(1 << 20, '\0');
  std::mt19937 gen(7);
  for (char& c : big) c = static_cast<char>(gen());
  // The explicit lengths matter: built from a plain literal, "\x00hello" would stop at its leading
  // zero byte and be empty. The set covers a leading zero, single bytes, an empty message and a
  // large one, which have to arrive whole and in order.
  const std::vector<std::string> frames = {std::string("\x00hello", 6), std::string("\x01", 1),
                                           std::string(1, '\0'), std::string(), big};
  core::Context bg = core::Context::Background();
  for (const auto& [from, to] : {std::pair{*a, *b}, std::pair{*b, *a}}) {
    // Sends from another thread, so a send that has to wait for queue room can progress while this
    // thread receives.
    auto sender = std::async(std::launch::async, [&, from = from] {
      for (const std::string& f : frames) {
        if (core::Error err = from->Send(bg, f, 5s)) return err;
      }
      return core::Error();
    });
    for (const std::string& f : frames) {
      auto got = to->Receive(bg, 5s);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, f) << "frame of " << f.size() << " bytes, received " << got->size();
    }
    EXPECT_FALSE(sender.get()) << from->role();
  }

  // b waits with no deadline; a's Close deletes the stream, whose
  // "deleted." event closes b, which ends the wait.
  auto pending = std::async(std::launch::async, [&] { return (*b)->Receive(bg, 0s); });
  EXPECT_FALSE((*a)->Close());
  // The second call finds the work done and returns no error.
  EXPECT_FALSE((*a)->Close());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the other side did not close";
  auto ended = pending.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(core::ErrSocketClosed())) << ended.error().Message();
  // Already true here, because Close waits for the reply to its delete request before returning.
  EXPECT_FALSE(w.controller_->GetStream(id));
  // Polled because the other side closes on its own thread, which closes the socket before it
  // unregisters. The pending receive can therefore end while the handle is still listed.
  EXPECT_TRUE(Eventually([&] { return !IsStreamHandleRegistered(id, "plugin-b.bbbb2222"); }));
  EXPECT_FALSE(IsStreamHandleRegistered(id, "plugin-a.aaaa1111"));
  // Both sides must now refuse work with the closed error, whichever of them started the close.
  EXPECT_TRUE((*a)->Send(bg, "late", 1s).Is(core::ErrSocketClosed()));
  EXPECT_TRUE((*b)->Receive(bg, 1s).error().Is(core::ErrSocketClosed()));
}

// Checks the controller's refusals word for word, then that the two sides already joined still
// work and that no handle was registered for the refused newcomer.
TEST(StreamSocketTest, JoinRefusalsLeaveNothingBehind) {
  World w;
  std::string id = w.Create("plugin-a");
  auto a = w.Join(id, "plugin-a");
  ASSERT_TRUE(a);
  auto b = w.Join(id, "plugin-b");
  ASSERT_TRUE(b);
  std::string unknown = "5f0e8a2b-3c4d-4e5f-a6b7-c8d9e0f1a2b3";
  struct Case {
    std::string stream;
    std::string participant;
    std::string text;
  };
  // The refused joins are an id that was not created, both existing participants joining again,
  // and a third participant. The third is told that the dialer role is taken, the listener role
  // being reserved for the initiator.
  for (const Case& c :
       {Case{unknown, "plugin-c",
             "controller rejected connect: stream context not found: " + unknown},
        Case{id, "plugin-a",
             "controller rejected connect: listener role already provided for stream " + id},
        Case{id, "plugin-b",
             "controller rejected connect: dialer role already provided for stream " + id},
        Case{id, "plugin-c",
             "controller rejected connect: dialer role already provided for stream " + id}}) {
    SCOPED_TRACE(c.participant);
    auto r = w.Join(c.stream, c.participant);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
  }
  EXPECT_FALSE(IsStreamHandleRegistered(id, "plugin-c"));
  // The refused second joins did not disturb the first ones.
  EXPECT_TRUE(IsStreamHandleRegistered(id, "plugin-a"));
  // A message still crosses from listener to dialer, so the refusals did not close the existing
  // sockets.
  ASSERT_FALSE((*a)->Send(core::Context::Background(), "still here", 1s));
  EXPECT_EQ(*(*b)->Receive(core::Context::Background(), 1s), "still here");

  // The missing operator logger is reported on its own, although the diagnostic logger is present.
  auto nil = EstablishAndRegisterHandle(core::Context::Background(), w.bus_, nullptr, &w.logger_,
                                        id, std::nullopt, "plugin-d");
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "operator and diagnostic loggers cannot be nil");
}

TEST(StreamSocketTest, DialerRetriesUntilTheListenerListens) {
  World w;
  {
    // Nobody ever listens: 20 attempts, pauses of 10 ms to 190 ms.
    std::string id = w.Create("plugin-a");
    bus::testing::RecordingClock clock;
    ParticipantOptions options;
    options.clock = &clock;
    auto r = w.Join(id, "plugin-b", options);
    ASSERT_FALSE(r);
    // Read from the controller after the failed join, which leaves the stream's record in place.
    std::string address = w.controller_->GetStream(id)->inproc_address;
    EXPECT_EQ(r.error().Message(),
              "failed to dial pair socket " + address + ": Connection refused");
    std::vector<std::chrono::nanoseconds> expected;
    // Twenty attempts have nineteen pauses between them, 10 ms, 20 ms and so on up to 190 ms, 1.9
    // s in total. No pinger started, so the clock holds nothing but dial pauses.
    for (int n = 1; n <= 19; ++n) expected.push_back(n * 10ms);
    EXPECT_EQ(clock.Sleeps(), expected);
    EXPECT_FALSE(IsStreamHandleRegistered(id, "plugin-b"));
  }
  {
    // The dialer hears its role first; the listener joins after the
    // dialer's first failed attempt.
    std::string id = w.Create("plugin-a");
    CountingClock clock;
    ParticipantOptions options;
    options.clock = &clock;
    auto dialer = std::async(std::launch::async, [&] { return w.Join(id, "plugin-b", options); });
    // The first counted sleep is the dialer's pause after a failed attempt, so the listener is
    // certain to join late.
    ASSERT_TRUE(clock.sleeps_.WaitFor(1));
    auto a = w.Join(id, "plugin-a");
    ASSERT_TRUE(a) << a.error().Message();
    auto b = dialer.get();
    ASSERT_TRUE(b) << b.error().Message();
    ASSERT_FALSE((*a)->Send(core::Context::Background(), "late but joined", 1s));
    EXPECT_EQ(*(*b)->Receive(core::Context::Background(), 1s), "late but joined");
  }
}

// Covers the default interval together with the cadence: absent, zero and negative intervals must
// all behave as 15 s, and 250 ms must be used as given.
TEST(StreamSocketTest, PingsAtOnceThenEveryInterval) {
  struct Case {
    std::optional<std::chrono::nanoseconds> given;
    std::chrono::nanoseconds expected;
  };
  for (const Case& c :
       {Case{std::nullopt, 15s}, Case{0s, 15s}, Case{-3s, 15s}, Case{250ms, 250ms}}) {
    SCOPED_TRACE(std::to_string(c.given ? c.given->count() : -1) + " ns");
    World w;
    // Subscribed before the join, because the first ping goes out as soon as the wrapper starts
    // and would otherwise be missed.
    auto pings = *w.bus_->Subscribe(kEventExchange, {"ping."});
    // A real deadline, so a ping that does not come fails the test instead of hanging it.
    ASSERT_FALSE(pings->SetRecvDeadline(5s));
    RecordingFakeClock clock;
    ParticipantOptions options;
    options.clock = &clock;
    std::string id = w.Create("plugin-a");
    auto a = w.Join(id, "plugin-a", options, c.given);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->ping_interval(), c.expected);

    // Round 0 reads the ping sent at creation and moves the clock one interval; round 1 reads the
    // ping that this releases.
    for (int i = 0; i < 2; ++i) {
      auto frame = pings->Recv();
      ASSERT_TRUE(frame) << "ping " << i;
      auto ping = bus::v1::ParseFrame(*frame);
      ASSERT_TRUE(ping);
      EXPECT_EQ(ping->topic, "ping.listen." + id);
      EXPECT_EQ(ping->envelope.source, "plugin-a");
      EXPECT_EQ(ping->envelope.metadata, (core::Metadata{{"participant_id", "plugin-a"}}));
      EXPECT_TRUE(ping->envelope.payload.empty());
      // The pinger now sleeps one interval (nothing else sleeps on this
      // clock); moving the clock by that much brings the next ping.
      ASSERT_TRUE(clock.WaitForSleepers(1));
      // The fake clock stands still while the ping is published, so the time left to the next tick
      // is exactly one interval.
      EXPECT_EQ(clock.Asked().at(i), c.expected);
      clock.Advance(c.expected);
    }
    (void)pings->Close();
  }
}

// Covers the ways a send or receive ends without a close: its own deadline or its context. What
// follows each step shows whether the socket is still usable.
TEST(StreamSocketTest, SendAndReceiveBounds) {
  World w;
  std::string id = w.Create("plugin-a");
  auto a = *w.Join(id, "plugin-a");
  auto b = *w.Join(id, "plugin-b");
  core::Context bg = core::Context::Background();

  auto timed_out = b->Receive(bg, 30ms);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(core::ErrRecvTimeout()));

  // A receive that its context ends takes nothing off the socket.
  auto [ctx, cancel] = core::WithCancel(bg);
  // The cancel may land before the receive starts or while it waits. Both must give the same
  // error, so the test needs no timing.
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return b->Receive(ctx, 0s); });
  cancel();
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(core::ErrCanceled()));
  // The next message must reach the next receive. Had the cancelled one still been pending inside
  // nng, it could have taken this message.
  ASSERT_FALSE(a->Send(bg, "after the cancel", 1s));
  EXPECT_EQ(*b->Receive(bg, 1s), "after the cancel");

  // The context is already cancelled, so this returns before a message is queued and does not
  // disturb the filling below.
  EXPECT_TRUE(a->Send(ctx, "never", 1s).Is(core::ErrCanceled()));

  // With nobody reading, a send runs into its deadline once the queues are full.
  core::Error err;
  // Sends that find queue room return at once, so the 20 ms are spent just once, on the send that
  // finds the queues full. The limit of 1000 stops the loop if none does.
  for (int i = 0; i < 1000 && !err; ++i) err = a->Send(bg, "fill", 20ms);
  EXPECT_TRUE(err.Is(core::ErrSendTimeout())) << err.Message();
}

TEST(StreamSocketTest, RegistryReplacesAndRemovesByKey) {
  World w;
  ScopedLogCapture capture;
  std::string id = w.Create("plugin-a");
  auto a = *w.Join(id, "plugin-a");
  // A second wrapper with the same ids but its own socket. Building it does not touch the
  // registry; the explicit registration below does. The one-hour interval leaves just its initial
  // ping.
  auto twin =
      NewWrappedStreamSocket(LoosePairSocket(), id, "listen", "plugin-a", &w.logger_, w.bus_, 1h);
  ASSERT_TRUE(twin);
  ASSERT_FALSE(RegisterStreamHandle(id, "plugin-a", *twin));
  auto warned = capture->Find("stream handle registry entry replaced");
  // The replacement warns because the first wrapper is still alive, and it warns exactly once.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::kLevelWarn);
  EXPECT_EQ(warned[0].Text("reason"), "a handle already exists for the stream participant");
  EXPECT_EQ(warned[0].Text("action"),
            "inspect duplicate stream setup if the existing handle remains active");
  EXPECT_EQ(warned[0].Text("stream_id"), id);

  // Removes by key, whichever wrapper the entry points to; here that is the twin.
  UnregisterStreamHandle(id, "plugin-a");
  EXPECT_FALSE(IsStreamHandleRegistered(id, "plugin-a"));
  EXPECT_EQ(RegisterStreamHandle("", "plugin-a", a).Message(),
            "cannot register handle with empty stream ID, participant ID, or nil handle");
  EXPECT_EQ(RegisterStreamHandle(id, "plugin-a", nullptr).Message(),
            "cannot register handle with empty stream ID, participant ID, or nil handle");

  struct Bad {
    std::shared_ptr<bus::v1::NngSocket> socket;
    std::string stream, role, participant, text;
  };
  // Each case spoils one argument: no socket, an unknown role, an empty stream id and an empty
  // participant id. The last three share one message that quotes the values received.
  for (const Bad& c :
       {Bad{nullptr, id, "listen", "p", "socket, bus, and logger cannot be nil"},
        Bad{LoosePairSocket(), id, "relay", "p",
            "invalid streamID ('" + id + "'), role ('relay'), or participantID ('p')"},
        Bad{LoosePairSocket(), "", "dial", "p",
            "invalid streamID (''), role ('dial'), or participantID ('p')"},
        Bad{LoosePairSocket(), id, "dial", "",
            "invalid streamID ('" + id + "'), role ('dial'), or participantID ('')"}}) {
    auto r = NewWrappedStreamSocket(c.socket, c.stream, c.role, c.participant, &w.logger_, w.bus_,
                                    std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST(StreamSocketTest, CloseDuringSendAndReceiveEndsThemAsClosed) {
  // nng 1.5.2 corrupts memory or hangs when an operation starts on a socket
  // that another thread is closing, so every round puts the close in the
  // middle of a stream of operation starts that complete at once: both
  // sides have queue room, and the peer queued messages to receive.
  //
  // No streams controller: having no record of these streams, it would
  // close the wrappers itself. The delete request at each close fails.
  ScopedLogCapture quiet;
  bus::testing::StaticConfig config(10);
  bus::v1::Bus::Options bus_options;
  bus_options.address_prefix = bus::testing::UniquePrefix();
  auto bus = *bus::v1::Bus::NewBus(&config, bus_options);
  logging::Logger logger = logging::NewModuleLogger("agent-core:grpc-server");
  ParticipantOptions options;
  options.delete_timeout = 200ms;
  constexpr int kRounds = 300;
  // Both buffers hold 256 messages, twice this number. The loop below sends at most 256, so its
  // sends have room, and the 128 from the peer are waiting to be received.
  constexpr int kQueued = 128;
  std::mt19937 gen(11);
  std::atomic<int> finished{0};
  auto rounds = std::async(std::launch::async, [&] {
    core::Context bg = core::Context::Background();
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string address = bus::testing::UniquePrefix() + "hammer";
      auto peer = LoosePairSocket();
      auto mine = LoosePairSocket();
      for (const auto& s : {peer, mine}) {
        ASSERT_FALSE(s->SetInt(NNG_OPT_SENDBUF, 2 * kQueued));
        ASSERT_FALSE(s->SetInt(NNG_OPT_RECVBUF, 2 * kQueued));
      }
      ASSERT_EQ(nng_listen(peer->raw(), address.c_str(), nullptr, 0), 0);
      // Dialled after the peer listens, so the connection succeeds without a retry.
      ASSERT_FALSE(mine->Dial(address));
      for (int i = 0; i < kQueued; ++i) ASSERT_FALSE(peer->Send("queued"));
      // The round number is added to a twelve-digit base, so each round has its own id of constant
      // length; round 7 ends in 100000000007.
      auto wrapper = NewWrappedStreamSocket(
          mine, "7c1d2e3f-4a5b-4c6d-8e7f-" + std::to_string(100000000000 + round), "listen",
          "plugin-a", &logger, bus, 1h, options);
      ASSERT_TRUE(wrapper) << wrapper.error().Message();
      std::atomic<int> started{0};
      // Between 0 and 64 operation starts. Sends and receives both count, so by the 64th start at
      // most 32 of the 128 queued messages are taken and the operations are still completing at
      // once.
      const int close_after = std::uniform_int_distribution<int>(0, kQueued / 2)(gen);
      // Holds its own reference to the wrapper. As a jthread declared after `started`, it is also
      // joined before that counter goes away if an assertion leaves the round early.
      std::jthread closer([&, s = *wrapper] {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (started.load() < close_after && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        EXPECT_GE(started.load(), close_after) << "the operations ended before the close";
        EXPECT_FALSE(s->Close());
      });
      // Operations overlapping the close may end as closed or succeed;
      // once one ends as closed, every later one does too.
      bool closed = false;
      for (int i = 0; i < 2 * kQueued; ++i) {
        // Counted before the call, so the closer can act while the operation is starting and not
        // just between operations.
        started.fetch_add(1);
        core::Error sent = (*wrapper)->Send(bg, "hammer", 5s);
        started.fetch_add(1);
        auto got = (*wrapper)->Receive(bg, 5s);
        core::Error received = got ? core::Error() : got.error();
        // The send is checked before the receive, in the order they ran. A send that ended as
        // closed therefore requires the receive after it to end the same way.
        for (const core::Error* err : {&sent, &received}) {
          if (closed) {
            ASSERT_TRUE(err->Is(core::ErrSocketClosed())) << err->Message();
          } else if (*err) {
            ASSERT_TRUE(err->Is(core::ErrSocketClosed())) << err->Message();
            EXPECT_EQ(err->Message(), "object closed");
            closed = true;
          }
        }
        if (got) {
          EXPECT_EQ(*got, "queued");
        }
        if (closed) break;
      }
      // Without this, a round whose operations all finished before the close would pass and prove
      // nothing.
      ASSERT_TRUE(closed) << "the close never reached the operations";
      closer.join();
      (void)peer->Close();
      finished.fetch_add(1);
    }
  });
  // A hung nng operation cannot be ended from here. Every wait of a round
  // is bounded (5 s at most), so a round that does not end within 30 s
  // hangs; a busy machine only makes the 300 rounds take longer in all,
  // which is no fault.
  for (int seen = -1; rounds.wait_for(30s) != std::future_status::ready;) {
    const int now = finished.load();
    if (now == seen) {
      std::fprintf(stderr,
                   "FAILED: round %d of send/receive racing a close did not finish within 30 s\n",
                   now);
      // Aborts because the future from std::async waits for its thread on destruction, so an
      // ordinary test failure would hang here as well.
      std::abort();
    }
    seen = now;
  }
  rounds.get();
  (void)bus->Close();
}

// Shows that a wrapper stays up and keeps trying when nothing it depends on answers, and that
// closing it still succeeds.
TEST(StreamSocketTest, UnreachableControllerAndEventsAreReported) {
  // A bus on which "stream.v1.event" is a request exchange: neither pings
  // nor the deletion subscription can work, and nobody serves the control
  // exchange.
  ScopedLogCapture capture;
  bus::testing::StaticConfig config(10);
  bus::v1::Bus::Options bus_options;
  bus_options.address_prefix = bus::testing::UniquePrefix();
  auto bus = *bus::v1::Bus::NewBus(&config, bus_options);
  // Claims the event exchange for requests before the wrapper starts, so that its first ping and
  // first subscription already fail.
  ASSERT_FALSE(
      bus->Serve(kEventExchange, [](const core::RpcRequest&) { return core::RpcResult::Ok(""); }));
  RecordingFakeClock clock;
  ParticipantOptions options;
  options.clock = &clock;
  options.delete_timeout = 200ms;
  logging::Logger logger = logging::NewModuleLogger("agent-core:grpc-server");
  auto w = NewWrappedStreamSocket(LoosePairSocket(), "0f1e2d3c-4b5a-4968-8776-655443322110", "dial",
                                  "plugin-b", &logger, bus, 5s, options);
  ASSERT_TRUE(w);

  auto unavailable = [&] { return capture->Find("stream deletion listener unavailable").size(); };
  // The first attempt happens on the listener's thread, so its report has to be waited for.
  ASSERT_TRUE(Eventually([&] { return unavailable() >= 1; }));
  auto first = capture->Find("stream deletion listener unavailable")[0];
  EXPECT_EQ(first.level, logging::kLevelWarn);
  EXPECT_EQ(first.Text("reason"), "delete event subscription could not be created");
  EXPECT_EQ(first.Text("action"), "subscription is retried on the ping cadence");
  // The pinger and the listener's retry wait both sleep one interval.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  // One step releases both sleepers: the listener subscribes a second time and the pinger
  // publishes its second ping, and both fail again.
  clock.Advance(5s);
  EXPECT_TRUE(Eventually([&] { return unavailable() >= 2; }));
  EXPECT_TRUE(Eventually([&] { return capture->Find("stream ping publish failed").size() >= 2; }));

  // Close returns the socket's own close error, so the undelivered delete request shows up in the
  // log and not in the result.
  EXPECT_FALSE((*w)->Close());
  auto undelivered = capture->Find("stream controller cleanup notification not delivered");
  ASSERT_EQ(undelivered.size(), 1u);
  EXPECT_EQ(undelivered[0].Text("reason"), "stream delete request failed");
  EXPECT_EQ(undelivered[0].Text("action"),
            "monitor controller cleanup through the ping timeout path");
  // The detail text is logged as a line of its own, separate from the degradation message found
  // above.
  EXPECT_EQ(capture->Find("failed to send stream delete request").size(), 1u);
  // Drops the last reference, which joins the wrapper's threads while the bus is still open.
  w->reset();
  (void)bus->Close();
}

}  // namespace
}  // namespace kelmoria::streamutil
