#include "bus/v1/envelope.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "bus/v1/bus.pb.h"

namespace kelmoria::bus::v1 {

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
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
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!IsNameChar(c)) return false;
    }
    parts.push_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 3) return false;
  std::string_view version = parts[parts.size() - 2];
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
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

core::Error MarshalFailure(std::string_view why) {
  return core::Errorf("failed to marshal bus message envelope: {}", why);
}

core::Error CheckStrings(std::string_view source, const core::Metadata& metadata) {
  if (!ValidUtf8(source)) return MarshalFailure("field source holds invalid UTF-8");
  for (const auto& [k, v] : metadata) {
    if (!ValidUtf8(k) || !ValidUtf8(v)) return MarshalFailure("field metadata holds invalid UTF-8");
  }
  return core::Error();
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// The tag of field 4 (`payload`, length-delimited).
constexpr char kPayloadTag = (4 << 3) | 2;

}  // namespace

core::Error EncodeFrameInto(std::string_view topic, std::string_view source, uint64_t timestamp,
                            const core::Metadata& metadata, std::string_view payload,
                            const std::function<char*(size_t)>& alloc) {
  if (auto err = CheckStrings(source, metadata)) return err;
  // protobuf counts sizes in int.
  if (payload.size() > static_cast<size_t>(INT32_MAX) - (1 << 20)) return MarshalFailure("message too large");
  // Fields 1 to 3 go through protobuf; the payload, the last field in
  // number order, is appended by hand exactly as protobuf would write it,
  // so it is copied once, straight into the caller's buffer.
  ::bus::v1::BusMessageEnvelope head;
  head.set_source(std::string(source));
  head.set_timestamp(timestamp);
  auto* m = head.mutable_metadata();
  for (const auto& [k, v] : metadata) (*m)[k] = v;
  size_t head_size = head.ByteSizeLong();
  size_t payload_size = payload.empty() ? 0 : 1 + VarintSize(payload.size()) + payload.size();
  size_t prefix_size = topic.empty() ? 0 : topic.size() + 1;
  size_t total = prefix_size + head_size + payload_size;
  if (total > static_cast<size_t>(INT32_MAX)) return MarshalFailure("message too large");
  char* out = alloc(total);
  if (out == nullptr) return MarshalFailure("no buffer for the encoding");
  char* p = out;
  if (!topic.empty()) {
    p = std::copy(topic.begin(), topic.end(), p);
    *p++ = '\n';
  }
  if (!head.SerializeToArray(p, static_cast<int>(head_size))) return MarshalFailure("encoding failed");
  p += head_size;
  if (!payload.empty()) {
    *p++ = kPayloadTag;
    p = PutVarint(p, payload.size());
    std::copy(payload.begin(), payload.end(), p);
  }
  return core::Error();
}

core::Error ValidateExchangeName(std::string_view s) {
  if (MatchesExchangeRule(s)) return core::Error();
  return core::Errorf("invalid exchange name format: '{}'. Must be <NAMESPACE>[.<NAMESPACE>...].v<N>.<SUFFIX>", s);
}

core::Error ValidateTopic(std::string_view s) {
  if (AllOf(s, IsTopicChar)) return core::Error();
  return core::Errorf("invalid topic format: '{}'. Must contain only alphanumeric, dot, underscore, hyphen", s);
}

core::Error ValidateMethod(std::string_view s) {
  if (AllOf(s, IsMethodChar)) return core::Error();
  return core::Errorf(
      "invalid method topic format for request '{}'. Must contain only alphanumeric, dot, underscore, hyphen, or "
      "forward slash",
      s);
}

namespace {

core::Result<std::string> EncodeToString(std::string_view topic, std::string_view source, uint64_t timestamp,
                                         const core::Metadata& metadata, std::string_view payload) {
  std::string out;
  core::Error err = EncodeFrameInto(topic, source, timestamp, metadata, payload, [&](size_t n) {
    out.resize(n);
    return out.data();
  });
  if (err) return core::Unexpected(err);
  return out;
}

}  // namespace

uint64_t UnixMillis(const core::Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

core::Result<std::string> MarshalEnvelope(const Envelope& envelope) {
  return EncodeToString({}, envelope.source, envelope.timestamp, envelope.metadata, envelope.payload);
}

core::Result<std::string> CreateAndMarshalEnvelope(std::string_view source, const core::Metadata& metadata,
                                                   std::string_view payload, const core::Clock& clock) {
  return EncodeToString({}, source, UnixMillis(clock), metadata, payload);
}

core::Result<std::string> FormatPublishMessage(std::string_view topic, std::string_view source,
                                               const core::Metadata& metadata, std::string_view payload,
                                               const core::Clock& clock) {
  return EncodeToString(topic, source, UnixMillis(clock), metadata, payload);
}

core::Result<Envelope> DecodeEnvelope(std::string_view bytes) {
  ::bus::v1::BusMessageEnvelope pb;
  if (bytes.size() > static_cast<size_t>(INT32_MAX) || !pb.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return core::Unexpected(core::Error("failed to unmarshal message envelope: cannot parse envelope bytes"));
  }
  Envelope out;
  out.source = std::move(*pb.mutable_source());
  out.timestamp = pb.timestamp();
  for (auto& [k, v] : *pb.mutable_metadata()) out.metadata.emplace(k, std::move(v));
  out.payload = std::move(*pb.mutable_payload());
  return out;
}

std::optional<FrameParts> SplitFrame(std::string_view frame) {
  size_t nl = frame.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return FrameParts{frame.substr(0, nl), frame.substr(nl + 1)};
}

core::Result<Published> ParseFrame(std::string_view frame) {
  auto parts = SplitFrame(frame);
  if (!parts) return core::Unexpected(core::Error("malformed bus frame: no topic separator"));
  auto env = DecodeEnvelope(parts->envelope);
  if (!env) return core::Unexpected(env.error());
  return Published{std::string(parts->topic), std::move(*env)};
}

}  // namespace kelmoria::bus::v1
