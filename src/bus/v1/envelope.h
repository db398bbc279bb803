// What every party on the bus shares at the level of bytes and names: the
// envelope, the published frame ("<topic>\n<encoded envelope>"), and the
// name rules for exchanges, topics and request methods with their failure
// texts. Pure functions; safe from any thread.
#ifndef KELMORIA_BUS_V1_ENVELOPE_H_
#define KELMORIA_BUS_V1_ENVELOPE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bus_types.h"
#include "core/clock.h"
#include "core/error.h"

namespace kelmoria::bus::v1 {

// The source of every reply the serving side builds.
inline constexpr char kReplySource[] = "agent-bus";

// A decoded envelope. Absent fields read as empty / 0.
struct Envelope {
  std::string source;
  uint64_t timestamp = 0;  // Unix milliseconds
  core::Metadata metadata;
  std::string payload;
};

// `clock`'s wall time in whole milliseconds since the Unix epoch, truncated.
uint64_t UnixMillis(const core::Clock& clock);

// Each returns no error or the rule's failure text with `s` in it.
core::Error ValidateExchangeName(std::string_view s);
core::Error ValidateTopic(std::string_view s);
core::Error ValidateMethod(std::string_view s);

// Encodes an envelope in the standard form (not deterministic). Strings
// that are not valid UTF-8 fail, as a peer could not decode them:
// "failed to marshal bus message envelope: ...".
core::Result<std::string> MarshalEnvelope(const Envelope& envelope);
// An envelope stamped with `clock`'s wall time (whole milliseconds), encoded.
core::Result<std::string> CreateAndMarshalEnvelope(std::string_view source,
                                                   const core::Metadata& metadata,
                                                   std::string_view payload,
                                                   const core::Clock& clock = core::RealClock());
// "failed to unmarshal message envelope: ..." for bytes that do not decode.
// Unknown fields are skipped.
core::Result<Envelope> DecodeEnvelope(std::string_view bytes);

// Encodes "<topic>\n<envelope>" (no topic: the envelope alone) into one
// buffer that `alloc` hands out for the exact size, so the payload is
// copied once. `alloc` returns nullptr to refuse; that fails the call.
core::Error EncodeFrameInto(std::string_view topic, std::string_view source, uint64_t timestamp,
                            const core::Metadata& metadata, std::string_view payload,
                            const std::function<char*(size_t)>& alloc);

// The published frame: topic, one newline byte, the encoded envelope.
core::Result<std::string> FormatPublishMessage(std::string_view topic, std::string_view source,
                                               const core::Metadata& metadata,
                                               std::string_view payload,
                                               const core::Clock& clock = core::RealClock());

// A frame split at its first newline; nullopt when it holds none. The
// views point into `frame`.
struct FrameParts {
  std::string_view topic;
  std::string_view envelope;
};
std::optional<FrameParts> SplitFrame(std::string_view frame);

// A decoded published message.
struct Published {
  std::string topic;
  Envelope envelope;
};
// "malformed bus frame: no topic separator" without a newline; the
// envelope's decode error otherwise.
core::Result<Published> ParseFrame(std::string_view frame);

}  // namespace kelmoria::bus::v1

#endif  // KELMORIA_BUS_V1_ENVELOPE_H_
