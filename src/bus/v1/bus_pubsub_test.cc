// Exchanges, publish, subscribe, pair and the bus's life, on real sockets.
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pubsub0/sub.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "bus/v1/bus.pb.h"
#include "bus/v1/envelope.h"
#include "bus/v1/socket.h"

namespace kelmoria::bus::v1 {
namespace {

using namespace std::chrono_literals;
using testing::ScopedLogCapture;
using testing::StaticConfig;

// Tail of the name-rule error, appended after the quoted name. A name such as 'scheduler.v1'
// breaks the rule because no suffix follows its version part.
const char kExchangeNameHint[] = ". Must be <NAMESPACE>[.<NAMESPACE>...].v<N>.<SUFFIX>";

// Fixture for tests on real nng sockets inside one process. It keeps a reference to the buses put
// in buses_, so they outlive the test body and can be closed in TearDown even when an ASSERT ends
// the test early.
class BusTest : public ::testing::Test {
 protected:
  std::shared_ptr<Bus> NewTestBus(Bus::Options options = {}) {
    if (options.address_prefix == "inproc://") options.address_prefix = testing::UniquePrefix();
    StaticConfig config(10);
    auto bus = Bus::NewBus(&config, std::move(options));
    // EXPECT is used because gtest's ASSERT macros need a function that returns void, and this one
    // returns the bus.
    EXPECT_TRUE(bus.has_value());
    buses_.push_back(*bus);
    return *bus;
  }
  // Tests may have closed their bus already. That is fine, since a second Close returns no error
  // and does nothing more.
  void TearDown() override {
    for (auto& b : buses_) (void)b->Close();
  }

  // The deadline turns a lost frame into a failed test instead of a hang. A failure to set the
  // deadline comes back in the same result as a failed receive.
  static core::Result<std::string> RecvWithin(core::BusSocket& s, std::chrono::nanoseconds d = 2s) {
    // A core::Error converts to true when it holds a failure, which is why ASSERT_FALSE around a
    // bus call in these tests means that the call succeeded.
    if (auto err = s.SetRecvDeadline(d)) return core::Unexpected(err);
    return s.Recv();
  }

  // Declared before buses_, so it is destroyed after them: members go in reverse order, and what a
  // bus logs while being destroyed still finds the capture in place.
  ScopedLogCapture logs_;
  std::vector<std::shared_ptr<Bus>> buses_;
};

TEST_F(BusTest, NewBusReadsTheDefaultTimeoutOnce) {
  struct Case {
    int configured;
    std::chrono::nanoseconds want;
    bool warns;
  };
  // Zero and negative values both become 10 s with one warning. Positive values pass unchanged,
  // and 3620 shows that a timeout of more than an hour is not cut down.
  for (const Case& c :
       {Case{5, 5s, false}, Case{0, 10s, true}, Case{-3, 10s, true}, Case{3620, 3620s, false}}) {
    SCOPED_TRACE(c.configured);
    // A capture per case starts the counts from zero; the checks below expect exactly one start-up
    // line per bus.
    ScopedLogCapture logs;
    StaticConfig config(c.configured);
    // This bus is not added to buses_, so it is closed and destroyed at the end of each round.
    auto bus = Bus::NewBus(&config, {.address_prefix = testing::UniquePrefix()});
    ASSERT_TRUE(bus.has_value());
    EXPECT_EQ((*bus)->DefaultTimeout(), c.want);
    auto warn = logs->Find("communication timeout not configured, using default");
    // ASSERT rather than EXPECT, because warn[0] is read next and must exist.
    ASSERT_EQ(warn.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warn[0].level, logging::kLevelWarn);
      EXPECT_EQ(warn[0].Text("reason"), "configured rpc timeout is missing or non-positive");
      EXPECT_EQ(warn[0].Text("action"), "safe default applied; configure a positive rpc timeout");
      EXPECT_EQ(warn[0].Text("default_timeout_seconds"), "10");
      EXPECT_EQ(warn[0].Text("component"), "agent-core:message-bus");
    }
    EXPECT_EQ(logs->Find("message bus v1 initialized").size(), 1u);
  }
  auto none = Bus::NewBus(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "agent config cannot be nil for NewBus");
}

TEST_F(BusTest, PublishedFrameOnTheWireIsTopicNewlineEnvelope) {
  // A fixed clock makes the envelope's timestamp predictable: the 1700000000123 ms set here is the
  // number expected in the envelope below.
  core::FakeClock clock(core::Clock::WallTime(std::chrono::milliseconds(1700000000123)));
  auto bus = NewTestBus({.clock = &clock});
  // The subscription has to come before the publish, as pub/sub keeps nothing for later
  // subscribers. The empty topic list selects all frames.
  auto sub = bus->Subscribe("agent.v1.internal", {});
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();

  // One entry only: protobuf promises no order for map fields, so a second key could break the
  // byte-for-byte comparison below. The newline inside the value must arrive unescaped.
  const core::Metadata md{{"why", "a\nb"}};
  ASSERT_FALSE(bus->Publish("agent.v1.internal", "shutdown", "core", md, "pay\nload"));

  auto frame = RecvWithin(**sub);
  ASSERT_TRUE(frame.has_value()) << frame.error().Message();
  ::bus::v1::BusMessageEnvelope want;
  want.set_source("core");
  want.set_timestamp(1700000000123);
  (*want.mutable_metadata())["why"] = "a\nb";
  want.set_payload("pay\nload");
  // Comparing the raw frame, not a parsed one, pins the wire format: the topic, one newline, then
  // the serialized envelope.
  EXPECT_EQ(*frame, "shutdown\n" + want.SerializeAsString());
  EXPECT_EQ(bus->PublishStats().publish_total, 1u);
  EXPECT_EQ(bus->PublishStats().publish_errors, 0u);
}

// Selection compares raw bytes from the start of the frame, and the frame starts with the topic.
// So "shutdown" also selects "shutdownx", while "shutdown\n" takes in the separator and matches
// that one topic exactly.
TEST_F(BusTest, SubscriptionsSelectByBytePrefixOfTheFrame) {
  auto bus = NewTestBus();
  const std::string ex = "plugin.v1.event";
  struct Case {
    std::vector<std::string> topics;
    std::set<std::string> want;
  };
  const std::vector<std::string> published = {"shutdown",       "shutdownx",
                                              "ready.database", "ready.database.ab12CD34",
                                              "ready.db",       "heartbeat.auditor.x"};
  // An empty list and a list holding one empty prefix give the same result, everything.
  // "ready.database" does not select "ready.db", as the two differ after "ready.d".
  const std::vector<Case> cases = {
      {{},
       {"shutdown", "shutdownx", "ready.database", "ready.database.ab12CD34", "ready.db",
        "heartbeat.auditor.x"}},
      {{""},
       {"shutdown", "shutdownx", "ready.database", "ready.database.ab12CD34", "ready.db",
        "heartbeat.auditor.x"}},
      {{"shutdown"}, {"shutdown", "shutdownx"}},
      {{"shutdown\n"}, {"shutdown"}},
      {{"ready.database"}, {"ready.database", "ready.database.ab12CD34"}},
      {{"ready.database", "heartbeat."},
       {"ready.database", "ready.database.ab12CD34", "heartbeat.auditor.x"}},
      {{"nothing"}, {}},
  };
  std::vector<core::BusSocketPtr> subs;
  // All sockets are attached before the first publish, so each case is offered the same frames.
  for (const auto& c : cases) {
    auto s = bus->Subscribe(ex, c.topics);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // An end marker every socket selects, added through the bus.
    ASSERT_FALSE(bus->AddSubscription(**s, {"zend\n"}));
    subs.push_back(*s);
  }
  // The topic doubles as the payload, so the loop below can tell if a frame's two parts were mixed
  // up.
  for (const auto& topic : published) ASSERT_FALSE(bus->Publish(ex, topic, "core", {}, topic));
  // Published last. Frames reach a socket in the order sent, so once the marker arrives all
  // earlier matches have been read. The "nothing" case can thus prove an empty result without
  // waiting for a timeout.
  ASSERT_FALSE(bus->Publish(ex, "zend", "core", {}, ""));

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::set<std::string> got;
    while (true) {
      auto frame = RecvWithin(*subs[i]);
      ASSERT_TRUE(frame.has_value()) << frame.error().Message();
      auto parsed = ParseFrame(*frame);
      ASSERT_TRUE(parsed.has_value());
      if (parsed->topic == "zend") break;
      EXPECT_EQ(parsed->envelope.payload, parsed->topic);
      got.insert(parsed->topic);
    }
    EXPECT_EQ(got, cases[i].want);
  }
}

TEST_F(BusTest, PrefixesChangeOnALiveSocket) {
  auto bus = NewTestBus();
  const std::string ex = "config.v1.sync";
  auto sub = bus->Subscribe(ex, {"a"});
  ASSERT_TRUE(sub.has_value());
  // Adding the same prefix twice leaves a single entry, so one removal is enough to drop it.
  ASSERT_FALSE(bus->AddSubscription(**sub, {"b", "b"}));  // twice is once
  ASSERT_FALSE(bus->RemoveSubscription(**sub, {"a"}));
  // "a1" goes out first. If the removed prefix still matched, it would be the first frame received
  // and the check for "b1" would fail.
  for (const char* t : {"a1", "b1", "b2"}) ASSERT_FALSE(bus->Publish(ex, t, "s", {}, ""));
  for (const char* want : {"b1", "b2"}) {
    auto frame = RecvWithin(**sub);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(SplitFrame(*frame)->topic, want);
  }

  // Prefixes are removed in list order and the call stops with an error at the unknown one. "b" is
  // already gone by then; nothing is rolled back.
  core::Error missing = bus->RemoveSubscription(**sub, {"b", "never"});
  EXPECT_EQ(missing.Message(), "failed to remove subscription for prefix 'never': Entry not found");
  // The nng code stays reachable through the added text, so callers can test for it instead of
  // comparing messages.
  EXPECT_TRUE(missing.Is(NngError(NNG_ENOENT)));
  EXPECT_FALSE(bus->AddSubscription(**sub, {}));
  // Two lines for the list {"b", "b"}: the repeated prefix is logged again although it changes
  // nothing. The "a" given to Subscribe is not logged under this text.
  EXPECT_EQ(logs_->Find("message bus: added subscription to prefix on existing sub socket").size(),
            2u);
  // One line for "a" and one for "b"; the failed removal of "never" leaves none.
  EXPECT_EQ(
      logs_->Find("message bus: removed subscription to prefix from existing sub socket").size(),
      2u);

  // Only sockets of this package carry prefixes.
  class Foreign : public core::BusSocket {
    core::Result<std::string> Recv() override { return std::string(); }
    core::Error Send(std::string_view) override { return {}; }
    core::Error SetRecvDeadline(std::chrono::nanoseconds) override { return {}; }
    core::Error SetSendDeadline(std::chrono::nanoseconds) override { return {}; }
    core::Error Close() override { return {}; }
  } foreign;
  EXPECT_EQ(bus->AddSubscription(foreign, {"x"}).Message(), "subscription socket cannot be nil");
  EXPECT_EQ(bus->RemoveSubscription(foreign, {"x"}).Message(), "subscription socket cannot be nil");
}

TEST_F(BusTest, FrameRightAfterSubscribeIsNeverLost) {
  // nng_dial returns before the publishing side attached the pipe; without
  // the attach wait a few percent of these first frames are lost.
  auto bus = NewTestBus();
  // Many rounds are needed to expose a rare loss. If 2 frames in 100 were lost, all 300 rounds
  // would pass with a chance of only about 0.2 percent.
  for (int i = 0; i < 300; ++i) {
    auto sub = bus->Subscribe("plugin.v1.event", {"ready."});
    ASSERT_TRUE(sub.has_value());
    // The round number as payload shows that the frame received belongs to this round.
    ASSERT_FALSE(bus->Publish("plugin.v1.event", "ready.x", "core", {}, std::to_string(i)));
    auto frame = RecvWithin(**sub);
    ASSERT_TRUE(frame.has_value()) << "first frame lost at round " << i;
    EXPECT_EQ(ParseFrame(*frame)->envelope.payload, std::to_string(i));
    (void)(*sub)->Close();
  }
}

TEST_F(BusTest, EachSubscriptionSocketKeepsTheNewestOfA128FrameQueue) {
  auto bus = NewTestBus();
  auto sub = bus->Subscribe("plugin.v1.event", {});
  ASSERT_TRUE(sub.has_value());
  // The BusSocket interface exposes no nng options, so the test needs the concrete type to reach
  // the raw socket.
  auto* socket = dynamic_cast<NngSocket*>(sub->get());
  ASSERT_NE(socket, nullptr);
  int queue = 0;
  bool prefer_new = false;
  ASSERT_EQ(nng_socket_get_int(socket->raw(), NNG_OPT_RECVBUF, &queue), 0);
  // With this option on, a full queue drops its oldest frame to make room for the new one, so a
  // slow reader loses old frames, not recent ones.
  ASSERT_EQ(nng_socket_get_bool(socket->raw(), NNG_OPT_SUB_PREFNEW, &prefer_new), 0);
  EXPECT_EQ(queue, 128);
  EXPECT_TRUE(prefer_new);
}

TEST_F(BusTest, PublishCountsOnlyFramesHandedToTheSocket) {
  auto bus = NewTestBus();
  // Publishing with no subscriber is a success and is counted: the frame was handed to the socket,
  // even though nobody received it.
  EXPECT_FALSE(bus->Publish("plugin.v1.event", "nobody.listens", "core", {}, "x"));
  EXPECT_EQ(
      bus->Publish("plugin.v1.event", "bad topic", "core", {}, "x").Message(),
      "invalid topic format: 'bad topic'. Must contain only alphanumeric, dot, underscore, hyphen");
  EXPECT_EQ(
      bus->Publish("plugin.v1.event", "/a/b", "core", {}, "x").Message(),
      "invalid topic format: '/a/b'. Must contain only alphanumeric, dot, underscore, hyphen");
  // The byte 0xff cannot occur in valid UTF-8, so building the envelope fails before anything is
  // sent.
  EXPECT_EQ(bus->Publish("plugin.v1.event", "t", "core", {{"k", "\xff"}}, "x").Message(),
            "failed to format message: failed to marshal bus message envelope: field metadata "
            "holds invalid UTF-8");
  // Four calls, but only the first reached the socket. The two bad topics and the bad metadata
  // count neither as published nor as send errors.
  EXPECT_EQ(bus->PublishStats().publish_total, 1u);
  EXPECT_EQ(bus->PublishStats().publish_errors, 0u);
}

TEST_F(BusTest, MessagesCarryPluginSizedPayloadsWithoutALimitOfTheBus) {
  // Plugins may send 4 MiB messages; the bus adds no ceiling below that.
  auto bus = NewTestBus();
  // 5 << 20 is 5,242,880 bytes, 1 MiB above the plugin size.
  const std::string big(5 << 20, 'b');
  auto sub = bus->Subscribe("plugin.v1.event", {});
  ASSERT_TRUE(sub.has_value());
  ASSERT_FALSE(bus->Publish("plugin.v1.event", "big", "s", {}, big));
  auto frame = RecvWithin(**sub);
  ASSERT_TRUE(frame.has_value()) << frame.error().Message();
  EXPECT_EQ(ParseFrame(*frame)->envelope.payload, big);

  ASSERT_FALSE(bus->Serve("api.v1.rpc", [](const core::RpcRequest& r) {
    return core::RpcResult::Ok(r.payload + "!");
  }));
  auto reply = bus->Request("api.v1.rpc", "echo", "s", {}, big, 5s);
  ASSERT_FALSE(reply.error) << reply.error.Message();
  // The handler's extra "!" makes the reply 5,242,881 bytes, so this checks the large size in both
  // directions of a request.
  EXPECT_EQ(reply.payload.size(), big.size() + 1);
}

TEST_F(BusTest, NameRuleAppliesToEveryOperation) {
  auto bus = NewTestBus();
  const std::string rule =
      "invalid exchange name format: 'scheduler.v1'" + std::string(kExchangeNameHint);
  // Publish and Request put their own text before the rule; Subscribe, Serve and ConnectPair
  // return it bare.
  EXPECT_EQ(bus->Publish("scheduler.v1", "t", "s", {}, "").Message(),
            "failed to access exchange: " + rule);
  EXPECT_EQ(bus->Subscribe("scheduler.v1", {}).error().Message(), rule);
  EXPECT_EQ(bus->Request("scheduler.v1", "m", "s", {}, "", 1s).error.Message(),
            "failed to access exchange: " + rule);
  EXPECT_EQ(
      bus->Serve("scheduler.v1", [](const core::RpcRequest&) { return core::RpcResult::Ok(""); })
          .Message(),
      rule);
  EXPECT_EQ(bus->ConnectPair("scheduler.v1").error().Message(), rule);
  // This call only looks up existing exchanges, so a malformed name is reported as not found, not
  // as a format error.
  EXPECT_EQ(bus->GetExchangeAddress("scheduler.v1").error().Message(),
            "exchange 'scheduler.v1' not found or not yet created");
}

TEST_F(BusTest, PatternIsFixedByFirstUse) {
  auto bus = NewTestBus();
  auto handler = [](const core::RpcRequest&) { return core::RpcResult::Ok("pong"); };
  // A publish that nobody listens to is enough to create the exchange and fix its pattern.
  ASSERT_FALSE(bus->Publish("plugin.v1.event", "t", "s", {}, ""));
  ASSERT_FALSE(bus->Serve("plugin.v1.control", handler));
  ASSERT_TRUE(bus->ConnectPair("data.v1.pipe").has_value());

  auto conflict = [](const char* required, const char* ex, const char* recorded) {
    return fmt::format(
        "operation requires pattern '{}', but exchange '{}' is already determined as '{}'",
        required, ex, recorded);
  };
  EXPECT_EQ(bus->Serve("plugin.v1.event", handler).Message(),
            conflict("reqrep", "plugin.v1.event", "pubsub"));
  EXPECT_EQ(bus->Request("plugin.v1.event", "m", "s", {}, "", 1s).error.Message(),
            "failed to access exchange: " + conflict("reqrep", "plugin.v1.event", "pubsub"));
  EXPECT_EQ(bus->Publish("plugin.v1.control", "t", "s", {}, "").Message(),
            "failed to access exchange: " + conflict("pubsub", "plugin.v1.control", "reqrep"));
  EXPECT_EQ(bus->Subscribe("data.v1.pipe", {}).error().Message(),
            conflict("pubsub", "data.v1.pipe", "pair"));
  // Unlike the bare name-rule error, a pattern conflict in ConnectPair carries the PAIR text in
  // front.
  EXPECT_EQ(bus->ConnectPair("plugin.v1.event").error().Message(),
            "failed to access PAIR exchange: " + conflict("pair", "plugin.v1.event", "pubsub"));

  // The exchanges keep working in their own pattern.
  auto sub = bus->Subscribe("plugin.v1.event", {});
  ASSERT_TRUE(sub.has_value());
  ASSERT_FALSE(bus->Publish("plugin.v1.event", "still", "s", {}, ""));
  EXPECT_TRUE(RecvWithin(**sub).has_value());
  EXPECT_EQ(bus->Request("plugin.v1.control", "ping", "s", {}, "", 2s).payload, "pong");
}

TEST_F(BusTest, ExchangeAddressesAreFormedOnCreationAndNeverCreateOne) {
  // The production prefix, once, on a bus closed at the end of the test.
  StaticConfig config(10);
  // Built directly because NewTestBus would replace the default prefix. Adding it to buses_ lets
  // TearDown close it and free the process-wide names.
  auto bus = Bus::NewBus(&config);
  ASSERT_TRUE(bus.has_value());
  buses_.push_back(*bus);
  EXPECT_EQ((*bus)->GetExchangeAddress("plugin.v1.control").error().Message(),
            "exchange 'plugin.v1.control' not found or not yet created");
  // Asked twice on purpose: had the first look-up created the exchange, this one would find it.
  EXPECT_EQ((*bus)->GetExchangeAddress("plugin.v1.control").error().Message(),
            "exchange 'plugin.v1.control' not found or not yet created");
  ASSERT_FALSE((*bus)->Serve("plugin.v1.control",
                             [](const core::RpcRequest&) { return core::RpcResult::Ok(""); }));
  ASSERT_FALSE((*bus)->Publish("plugin.v1.event", "t", "s", {}, ""));
  ASSERT_TRUE((*bus)->ConnectPair("data.v1.pipe").has_value());
  EXPECT_EQ((*bus)->GetExchangeAddress("plugin.v1.control").value(), "inproc://plugin.v1.control");
  EXPECT_EQ((*bus)->GetExchangeAddress("plugin.v1.event").value(), "inproc://plugin.v1.event");
  EXPECT_EQ((*bus)->GetExchangeAddress("data.v1.pipe").value(), "inproc://data.v1.pipe");
}

TEST_F(BusTest, InprocNamesAreProcessWideSoOnlyDistinctPrefixesCoexist) {
  auto first = NewTestBus({.address_prefix = "inproc://shared-prefix/"});
  auto same = NewTestBus({.address_prefix = "inproc://shared-prefix/"});
  auto other = NewTestBus({.address_prefix = "inproc://other-prefix/"});
  // The returned handler keeps only the pointer, so the text must outlive the bus; the string
  // literals passed here do.
  auto handler = [](const char* who) {
    return [who](const core::RpcRequest&) { return core::RpcResult::Ok(who); };
  };
  ASSERT_FALSE(first->Serve("plugin.v1.control", handler("first")));
  EXPECT_EQ(same->Serve("plugin.v1.control", handler("same")).Message(),
            "failed to listen on REP 'plugin.v1.control' socket at "
            "inproc://shared-prefix/plugin.v1.control: "
            "Address in use");
  ASSERT_FALSE(other->Serve("plugin.v1.control", handler("other")));
  EXPECT_EQ(first->Request("plugin.v1.control", "who", "t", {}, "", 2s).payload, "first");
  EXPECT_EQ(other->Request("plugin.v1.control", "who", "t", {}, "", 2s).payload, "other");
  // A failed creation records nothing; the next use tries again.
  EXPECT_FALSE(same->GetExchangeAddress("plugin.v1.control").has_value());
  (void)first->Close();
  // Works only because Close has released the inproc address by the time it returns, and because
  // the earlier failure left no record on this bus.
  ASSERT_FALSE(same->Serve("plugin.v1.control", handler("same")));
  EXPECT_EQ(same->Request("plugin.v1.control", "who", "t", {}, "", 2s).payload, "same");
}

TEST_F(BusTest, PairExchangeAcceptsAPeer) {
  auto bus = NewTestBus();
  auto pair = bus->ConnectPair("data.v1.pipe");
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(logs_->Find("message bus: new pair socket dialed for exchange").size(), 1u);
  // The caller's pair socket queues 128 messages towards the exchange.
  auto* socket = dynamic_cast<NngSocket*>(pair->get());
  ASSERT_NE(socket, nullptr);
  int sendbuf = 0, recvbuf = 0;
  ASSERT_EQ(nng_socket_get_int(socket->raw(), NNG_OPT_SENDBUF, &sendbuf), 0);
  ASSERT_EQ(nng_socket_get_int(socket->raw(), NNG_OPT_RECVBUF, &recvbuf), 0);
  EXPECT_EQ(sendbuf, 128);
  EXPECT_EQ(recvbuf, 128);
  // The deadline keeps the test from hanging if the message cannot be queued. A successful Send
  // means the socket accepted the message, not that someone has read it.
  ASSERT_FALSE((*pair)->SetSendDeadline(1s));
  EXPECT_FALSE((*pair)->Send("hello"));
}

TEST_F(BusTest, CloseEndsTheBusOnceAndLeavesHandedOutSocketsToTheirOwners) {
  auto bus = NewTestBus();
  auto sub = bus->Subscribe("agent.v1.internal", {"shutdown"});
  ASSERT_TRUE(sub.has_value());
  ASSERT_FALSE(bus->Serve("agent.v1.control",
                          [](const core::RpcRequest&) { return core::RpcResult::Ok(""); }));

  // A listener with no deadline waits through the bus's close.
  core::Result<std::string> got = std::string("unset");
  testing::Counter entering;
  std::jthread listener([&] {
    // Counted just before Recv, since a thread cannot report from inside the blocking call.
    entering.Add();
    got = (*sub)->Recv();
  });
  ASSERT_TRUE(entering.WaitFor(1));

  EXPECT_FALSE(bus->Close());
  EXPECT_EQ(logs_->Find("message bus shutdown complete").size(), 1u);

  // The bus does not close what it handed out: the owner's Close ends the wait.
  (void)(*sub)->Close();
  // The join must come before got is read, because the listener thread writes it without a lock.
  listener.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(core::ErrSocketClosed()));
  EXPECT_EQ(got.error().Message(), "object closed");

  EXPECT_EQ(bus->Publish("agent.v1.internal", "t", "s", {}, "").Message(),
            "failed to access exchange: bus is closed");
  // Subscribe reports the bus's cancelled context rather than the "bus is closed" of the other
  // calls, so callers can also recognise it with Is(ErrCanceled()).
  EXPECT_EQ(bus->Subscribe("agent.v1.internal", {}).error().Message(),
            "bus is closing, cannot subscribe to 'agent.v1.internal': context canceled");
  EXPECT_TRUE(bus->Subscribe("agent.v1.internal", {}).error().Is(core::ErrCanceled()));
  EXPECT_EQ(bus->Request("agent.v1.control", "m", "s", {}, "", 1s).error.Message(),
            "failed to access exchange: bus is closed");
  EXPECT_EQ(bus->Serve("agent.v1.control",
                       [](const core::RpcRequest&) { return core::RpcResult::Ok(""); })
                .Message(),
            "bus is closed");
  EXPECT_EQ(bus->ConnectPair("data.v1.pipe").error().Message(),
            "failed to access PAIR exchange: bus is closed");
  EXPECT_FALSE(bus->GetExchangeAddress("agent.v1.control").has_value());

  // A repeated Close must add no log line and return no error.
  size_t before = logs_->Count();
  EXPECT_FALSE(bus->Close());
  EXPECT_EQ(logs_->Count(), before);
}

TEST_F(BusTest, ASubscriptionOutlivesTheBusAndOnlyTimesOut) {
  auto bus = NewTestBus();
  auto sub = bus->Subscribe("agent.v1.internal", {});
  ASSERT_TRUE(sub.has_value());
  ASSERT_FALSE(bus->Close());
  // A subscriber gets no error when its publisher goes away; it just receives nothing. Without a
  // deadline this call would block until the owner closed the socket, so 5 ms keeps the test
  // short.
  auto got = RecvWithin(**sub, 5ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(core::ErrRecvTimeout()));
}

}  // namespace
}  // namespace kelmoria::bus::v1
