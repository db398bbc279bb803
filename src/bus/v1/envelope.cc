/*
 * Checks bus names against their character and shape rules, and turns envelopes and published
 * frames into bytes and back. Encoding has one path: the marshalling functions call
 * EncodeToString, which lends a std::string as the buffer to EncodeFrameInto, and that measures
 * the output, asks once for the memory and writes the protobuf bytes by hand. Decoding goes the
 * other way through the generated protobuf class, with ParseFrame first cutting the topic off at
 * the newline. The size helpers and the Put helpers mirror each other, so a change to one side
 * needs the same change to the other.
 */
#include "bus/v1/envelope.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "bus/v1/bus.pb.h"

namespace kelmoria::bus::v1 {

namespace {

// Explicit ranges keep the answer independent of the locale, and a byte of 0x80 or above matches
// none of them, whether char is signed or not.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The exchange rule "^[a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)*\.v[0-9]+\.[a-zA-Z0-9_-]+$":
// three or more non-empty dot-separated parts of name characters, the one
// before the last being "v" and digits.
bool MatchesExchangeRule(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // One check refuses the empty name, a leading dot, a doubled dot and a trailing dot. After
    // "a." start equals the size, where substr still returns an empty view.
    if (part.empty()) return false;
    for (char c : part) {
      if (!IsNameChar(c)) return false;
    }
    parts.push_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Must come before the index below, as size() - 2 would wrap around for a single part.
  if (parts.size() < 3) return false;
  std::string_view version = parts[parts.size() - 2];
  // A bare "v" is refused here; without the length check the digit loop would run over nothing and
  // accept it.
  if (version.size() < 2 || version[0] != 'v') return false;
  for (char c : version.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool AllOf(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool IsTopicChar(char c) { return IsNameChar(c) || c == '.'; }
bool IsMethodChar(char c) { return IsTopicChar(c) || c == '/'; }

// Proto3 string fields must hold valid UTF-8 or the reader refuses the
// whole message, so the writer checks first.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte with no lead before it (0x80 to 0xBF) ends up here, as does 0xF8 and
      // above.
      return false;
    }
    // A sequence cut short by the end of the text is invalid; this also keeps s[i + k] in range.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For C3 A9 cp starts as 0x03 and becomes 0x03 << 6 |
      // 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // C0 AF decodes to 0x2F, which fits one byte, so its two-byte form is overlong; ED A0 80
      // decodes to the surrogate 0xD800.
      return false;
    }
    i += len;
  }
  return true;
}

core::Error MarshalFailure(std::string_view why) {
  return core::Errorf("failed to marshal bus message envelope: {}", why);
}

// The payload is left out on purpose of the check: it may hold arbitrary bytes.
core::Error CheckStrings(std::string_view source, const core::Metadata& metadata) {
  if (!ValidUtf8(source)) return MarshalFailure("field source holds invalid UTF-8");
  for (const auto& [k, v] : metadata) {
    if (!ValidUtf8(k) || !ValidUtf8(v)) return MarshalFailure("field metadata holds invalid UTF-8");
  }
  return core::Error();
}

// Seven bits go into each byte: 127 takes one byte, 128 two, 16384 three, and the largest uint64_t
// ten. PutVarint must write exactly this many.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits first, with the high bit set on each byte but the last: 300 becomes AC 02.
// Returns the position after the last byte written.
char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Tags of the envelope's fields (field number << 3 | wire type) and of a
// metadata entry's key and value.
constexpr char kSourceTag = (1 << 3) | 2;
// Wire type 0 is a varint, 2 a length followed by that many bytes. Field numbers below 16 keep a
// tag to one byte, which the size sums count on.
constexpr char kTimestampTag = (2 << 3) | 0;
constexpr char kMetadataTag = (3 << 3) | 2;
constexpr char kPayloadTag = (4 << 3) | 2;
constexpr char kEntryKeyTag = (1 << 3) | 2;
constexpr char kEntryValueTag = (2 << 3) | 2;

// Tag, length prefix, content: 200 bytes take 1 + 2 + 200 = 203.
size_t BytesFieldSize(size_t n) { return 1 + VarintSize(n) + n; }

char* PutBytesField(char* p, char tag, std::string_view bytes) {
  *p++ = tag;
  p = PutVarint(p, bytes.size());
  return std::copy(bytes.begin(), bytes.end(), p);
}

// Counts key and value even when empty, so {"k", ""} takes 3 + 2 = 5 bytes. The entry's own tag
// and length are not included.
size_t EntrySize(const std::string& key, const std::string& value) {
  return BytesFieldSize(key.size()) + BytesFieldSize(value.size());
}

}  // namespace

core::Error ValidateExchangeName(std::string_view s) {
  if (MatchesExchangeRule(s)) return core::Error();
  return core::Errorf(
      "invalid exchange name format: '{}'. Must be <NAMESPACE>[.<NAMESPACE>...].v<N>.<SUFFIX>", s);
}

core::Error ValidateTopic(std::string_view s) {
  if (AllOf(s, IsTopicChar)) return core::Error();
  return core::Errorf(
      "invalid topic format: '{}'. Must contain only alphanumeric, dot, underscore, hyphen", s);
}

core::Error ValidateMethod(std::string_view s) {
  if (AllOf(s, IsMethodChar)) return core::Error();
  return core::Errorf(
      "invalid method topic format for request '{}'. Must contain only alphanumeric, dot, "
      "underscore, hyphen, or "
      "forward slash",
      s);
}

core::Error EncodeFrameInto(std::string_view topic, std::string_view source, uint64_t timestamp,
                            const core::Metadata& metadata, std::string_view payload,
                            const std::function<char*(size_t)>& alloc) {
  if (auto err = CheckStrings(source, metadata)) return err;
  // The standard proto3 encoding written directly, field by field, the way
  // protobuf writes it: fields in number order, default values left out,
  // each map entry with both its key and its value. Skipping the generated
  // message saves its allocations on every publish, and the payload is
  // copied once, straight into the caller's buffer.
  size_t total = topic.empty() ? 0 : topic.size() + 1;
  if (!source.empty()) total += BytesFieldSize(source.size());
  if (timestamp != 0) total += 1 + VarintSize(timestamp);
  // An entry is a nested message, hence the second wrapping: the 5 bytes of {"k", ""} add 7 to the
  // total.
  for (const auto& [k, v] : metadata) total += BytesFieldSize(EntrySize(k, v));
  if (!payload.empty()) total += BytesFieldSize(payload.size());
  // Readers count sizes in int.
  if (total > static_cast<size_t>(INT32_MAX)) return MarshalFailure("message too large");

  // The writes below do no bounds checks. They rely on alloc giving at least total bytes and on
  // the same conditions as the sums above.
  char* p = alloc(total);
  if (p == nullptr) return MarshalFailure("no buffer for the encoding");
  if (!topic.empty()) {
    p = std::copy(topic.begin(), topic.end(), p);
    *p++ = '\n';
  }
  if (!source.empty()) p = PutBytesField(p, kSourceTag, source);
  if (timestamp != 0) {
    *p++ = kTimestampTag;
    p = PutVarint(p, timestamp);
  }
  for (const auto& [k, v] : metadata) {
    *p++ = kMetadataTag;
    p = PutVarint(p, EntrySize(k, v));
    p = PutBytesField(p, kEntryKeyTag, k);
    p = PutBytesField(p, kEntryValueTag, v);
  }
  // The payload comes last, so the returned position is not needed.
  if (!payload.empty()) PutBytesField(p, kPayloadTag, payload);
  return core::Error();
}

namespace {

core::Result<std::string> EncodeToString(std::string_view topic, std::string_view source,
                                         uint64_t timestamp, const core::Metadata& metadata,
                                         std::string_view payload) {
  std::string out;
  // The pointer stays good because out is not touched again until the encoding is done. For an
  // envelope with nothing but defaults n is 0, and data() is still non-null, so that is not taken
  // for a refusal.
  core::Error err = EncodeFrameInto(topic, source, timestamp, metadata, payload, [&](size_t n) {
    out.resize(n);
    return out.data();
  });
  if (err) return core::Unexpected(err);
  return out;
}

}  // namespace

uint64_t UnixMillis(const core::Clock& clock) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  // A clock before 1970 gives 0, where a plain cast would give a huge number. The encoder then
  // leaves the field out, and it reads back as 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

core::Result<std::string> MarshalEnvelope(const Envelope& envelope) {
  // The empty topic drops the newline too, so the result is the envelope alone.
  return EncodeToString({}, envelope.source, envelope.timestamp, envelope.metadata,
                        envelope.payload);
}

core::Result<std::string> CreateAndMarshalEnvelope(std::string_view source,
                                                   const core::Metadata& metadata,
                                                   std::string_view payload,
                                                   const core::Clock& clock) {
  return EncodeToString({}, source, UnixMillis(clock), metadata, payload);
}

core::Result<std::string> FormatPublishMessage(std::string_view topic, std::string_view source,
                                               const core::Metadata& metadata,
                                               std::string_view payload, const core::Clock& clock) {
  return EncodeToString(topic, source, UnixMillis(clock), metadata, payload);
}

core::Result<Envelope> DecodeEnvelope(std::string_view bytes) {
  ::bus::v1::BusMessageEnvelope pb;
  // The size is checked first because ParseFromArray takes an int, and the cast must not change
  // the value.
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !pb.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return core::Unexpected(
        core::Error("failed to unmarshal message envelope: cannot parse envelope bytes"));
  }
  Envelope out;
  out.source = std::move(*pb.mutable_source());
  out.timestamp = pb.timestamp();
  // Map keys are const and have to be copied; the values can be moved, as pb is dropped on return.
  for (auto& [k, v] : *pb.mutable_metadata()) out.metadata.emplace(k, std::move(v));
  out.payload = std::move(*pb.mutable_payload());
  return out;
}

std::optional<FrameParts> SplitFrame(std::string_view frame) {
  size_t nl = frame.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  // Later newlines belong to the envelope, whose bytes may well contain 0x0A: "a\nb\nc" splits
  // into "a" and "b\nc". A frame that starts with a newline has an empty topic.
  return FrameParts{frame.substr(0, nl), frame.substr(nl + 1)};
}

core::Result<Published> ParseFrame(std::string_view frame) {
  auto parts = SplitFrame(frame);
  if (!parts) return core::Unexpected(core::Error("malformed bus frame: no topic separator"));
  auto env = DecodeEnvelope(parts->envelope);
  if (!env) return core::Unexpected(env.error());
  // The topic is copied into its own string, so the result does not depend on the frame's memory.
  return Published{std::string(parts->topic), std::move(*env)};
}

}  // namespace kelmoria::bus::v1
