/*
 * Tests the name rules, the envelope encoding and the published frame against fixed expectations.
 * The hand-written encoder is held to protobuf itself: ProtobufEncoding builds the same message
 * with the generated class, and the bytes must match, or, where map order is free, what protobuf
 * reads from them. Round trips through DecodeEnvelope and ParseFrame cover the way back, and the
 * last tests feed in malformed bytes and text that is not UTF-8.
 */
#include "bus/v1/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/v1/bus.pb.h"

namespace kelmoria::bus::v1 {
namespace {

// The texts are spelled out again here, so a change to the wording of a failure shows up as a
// failed test.
const char kExchangeHint[] = ". Must be <NAMESPACE>[.<NAMESPACE>...].v<N>.<SUFFIX>";
const char kTopicHint[] = ". Must contain only alphanumeric, dot, underscore, hyphen";
const char kMethodHint[] =
    ". Must contain only alphanumeric, dot, underscore, hyphen, or forward slash";

TEST(NameRulesTest, EachRuleAcceptsAndRefusesWithItsText) {
  struct Case {
    std::string s;
    bool exchange, topic, method;
  };
  // The flags say which rules accept the string. Only the part before the last has to be a
  // version, so "plugin.v1.v2.x" passes while "plugin.v1.control.extra" fails as an exchange and
  // is still a fine topic. The slash is what separates a method from a topic.
  const std::vector<Case> cases = {
      {"plugin.v1.control", true, true, true},
      {"plugin.lifecycle.v1.command", true, true, true},
      {"agent-health.v1.event", true, true, true},
      {"a_b.v12.c-d", true, true, true},
      {"plugin.v1.v2.x", true, true, true},
      {"scheduler.v1", false, true, true},
      {"v1.control", false, true, true},
      {"plugin.v1.control.extra", false, true, true},
      {"plugin.V1.control", false, true, true},
      {"plugin.v.control", false, true, true},
      {"plugin..v1.control", false, true, true},
      {".plugin.v1.control", false, true, true},
      {"plugin.v1.control.", false, true, true},
      {"plugin.v1x.control", false, true, true},
      {"ready.database", false, true, true},
      {"plugin.v1.control\n", false, false, false},
      {"", false, false, false},
      {"/kelmoria.v1.SignalService/Relay", false, false, true},
      {"get config", false, false, false},
      {"plügin.v1.control", false, false, false},
      {"a:b", false, false, false},
  };
  for (const auto& c : cases) {
    // The quotes make the empty string and the trailing newline visible in a failure.
    SCOPED_TRACE("'" + c.s + "'");
    core::Error e = ValidateExchangeName(c.s);
    core::Error t = ValidateTopic(c.s);
    core::Error m = ValidateMethod(c.s);
    // An Error is true when it holds a failure, so !e means the name was accepted.
    EXPECT_EQ(!e, c.exchange);
    EXPECT_EQ(!t, c.topic);
    EXPECT_EQ(!m, c.method);
    if (e) {
      EXPECT_EQ(e.Message(), "invalid exchange name format: '" + c.s + "'" + kExchangeHint);
    }
    if (t) {
      EXPECT_EQ(t.Message(), "invalid topic format: '" + c.s + "'" + kTopicHint);
    }
    if (m) {
      EXPECT_EQ(m.Message(), "invalid method topic format for request '" + c.s + "'" + kMethodHint);
    }
  }
}

// The expected encoding, made by protobuf itself. With at most one map
// entry protobuf's output is fixed, so bytes can be compared.
std::string ProtobufEncoding(const std::string& source, uint64_t ts, const core::Metadata& md,
                             const std::string& payload) {
  ::bus::v1::BusMessageEnvelope pb;
  // Fields are set even when they hold defaults; protobuf leaves those out when it serializes, and
  // the encoder has to do the same.
  pb.set_source(source);
  pb.set_timestamp(ts);
  for (const auto& [k, v] : md) (*pb.mutable_metadata())[k] = v;
  pb.set_payload(payload);
  return pb.SerializeAsString();
}

TEST(EnvelopeTest, EncodingIsProtobufsOwnAcrossLengthBoundaries) {
  // Payload lengths around the one-, two- and three-byte length prefixes;
  // default values (left out) and map entries with empty key or value
  // (written whole).
  const std::vector<size_t> sizes = {0, 1, 127, 128, 16383, 16384, 70000};
  // The second head leaves out both source and timestamp, and the third needs a two-byte length
  // for its 200-byte source.
  const std::vector<std::pair<std::string, uint64_t>> heads = {
      {"agent-core:plugin-runtime", 1700000000123}, {"", 0}, {std::string(200, 's'), 1}};
  const std::vector<core::Metadata> metadatas = {{}, {{"k", "v\nw"}}, {{"", ""}}, {{"k", ""}}};
  for (size_t n : sizes) {
    std::string payload(n, 'p');
    // Mixes in bytes that are not text: a NUL at index 0 and, in the longer payloads, values above
    // 0x7F from index 133 on.
    for (size_t i = 0; i < n; i += 7) payload[i] = static_cast<char>(i % 251);
    for (const auto& [source, ts] : heads) {
      for (const auto& md : metadatas) {
        SCOPED_TRACE(::testing::Message() << n << " bytes, source " << source.size() << ", ts "
                                          << ts << ", entries " << md.size());
        Envelope env{source, ts, md, payload};
        auto got = MarshalEnvelope(env);
        // Has to be an ASSERT, since the lines below dereference got.
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, ProtobufEncoding(source, ts, md, payload));
        auto back = DecodeEnvelope(*got);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->source, source);
        EXPECT_EQ(back->timestamp, ts);
        EXPECT_EQ(back->payload, payload);
        EXPECT_EQ(back->metadata, md);
      }
    }
  }
  // Several entries: their order is free, so compare what protobuf reads.
  core::Metadata many;
  // The value lengths run from 0 for "key0" to 343 for "key49", so entries with one-byte and
  // two-byte lengths both occur.
  for (int i = 0; i < 50; ++i) many["key" + std::to_string(i)] = std::string(i * 7, 'v');
  auto got = MarshalEnvelope({"s", 9, many, "p"});
  ASSERT_TRUE(got.has_value());
  ::bus::v1::BusMessageEnvelope pb;
  ASSERT_TRUE(pb.ParseFromString(*got));
  EXPECT_EQ(pb.metadata_size(), 50);
  EXPECT_EQ(pb.metadata().at("key49"), std::string(49 * 7, 'v'));
  // The order of the entries does not change the total size, so this still catches a field written
  // in a longer form than protobuf's.
  EXPECT_EQ(got->size(), pb.ByteSizeLong());
}

TEST(EnvelopeTest, PublishedFrameIsTopicNewlineEnvelope) {
  // 0.9999 s past a whole second: the timestamp truncates.
  core::FakeClock clock(core::Clock::WallTime(std::chrono::milliseconds(1700000000999)) +
                        std::chrono::microseconds(900));
  // Newlines in the metadata and the payload show that only the first one in the frame separates
  // the topic.
  const core::Metadata md{{"reason", "line one\nline two"}};
  const std::string payload = "body\nwith\nnewlines";

  auto frame = FormatPublishMessage("shutdown", "core", md, payload, clock);

  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, "shutdown\n" + ProtobufEncoding("core", 1700000000999, md, payload));
  auto parsed = ParseFrame(*frame);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->topic, "shutdown");
  EXPECT_EQ(parsed->envelope.source, "core");
  EXPECT_EQ(parsed->envelope.timestamp, 1700000000999u);
  EXPECT_EQ(parsed->envelope.metadata, md);
  EXPECT_EQ(parsed->envelope.payload, payload);

  auto request = CreateAndMarshalEnvelope("core", md, payload, clock);
  ASSERT_TRUE(request.has_value());
  // Both calls stamp from the same clock, so the request must equal the frame without its topic
  // line, byte for byte.
  EXPECT_EQ(*request, frame->substr(std::string("shutdown\n").size()));
}

TEST(EnvelopeTest, DecodingToleratesAbsenceAndUnknownFieldsAndRefusesGarbage) {
  // Zero bytes are a valid proto3 message in which each field has its default.
  auto empty = DecodeEnvelope("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->source, "");
  EXPECT_EQ(empty->timestamp, 0u);
  EXPECT_TRUE(empty->metadata.empty());
  EXPECT_EQ(empty->payload, "");

  // Field 9, varint 1, after a valid encoding.
  std::string with_unknown = ProtobufEncoding("s", 5, {}, "p") + std::string("\x48\x01", 2);
  auto unknown = DecodeEnvelope(with_unknown);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->source, "s");
  EXPECT_EQ(unknown->payload, "p");

  // The first input is a varint that never ends; the second announces a five-byte source but holds
  // only "ab". The literal is split because in "\x05ab" the letters would be read as part of the
  // hex escape.
  for (const std::string& bad : {std::string("\xff\xff\xff"), std::string("\x0a\x05"
                                                                          "ab",
                                                                          4)}) {
    auto got = DecodeEnvelope(bad);
    ASSERT_FALSE(got.has_value());
    // rfind with position 0 tests for a prefix, so the detail after it may change.
    EXPECT_EQ(got.error().Message().rfind("failed to unmarshal message envelope: ", 0), 0u);
  }
  // Without a newline there is no topic to cut off, and the bytes are not tried as an envelope.
  EXPECT_FALSE(ParseFrame("no separator").has_value());
}

TEST(EnvelopeTest, InvalidUtf8TextFailsToMarshal) {
  // Protobuf would write these, but no reader could decode them.
  const std::vector<Envelope> cases = {
      {"bad\xff", 1, {}, ""},
      {"ok", 1, {{"key\xc3", "v"}}, ""},
      {"ok", 1, {{"k", "\xed\xa0\x80"}}, ""},  // a surrogate
      {"ok", 1, {{"k", "\xc0\xaf"}}, ""},      // overlong
  };
  // The cases reach the source, a metadata key and metadata values in turn. 0xFF can never start a
  // character, and 0xC3 at the end of the key lacks the byte that should follow it.
  for (const auto& env : cases) {
    auto got = MarshalEnvelope(env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().rfind("failed to marshal bus message envelope: ", 0), 0u);
  }
  // Bytes in the payload are free.
  EXPECT_TRUE(MarshalEnvelope({"ok", 1, {{"k", "häé€𝄞"}}, "\xff\xfe"}).has_value());
}

}  // namespace
}  // namespace kelmoria::bus::v1
